// The delta update of one year's client: when an older version's client
// folder and its install manifest are there, the new archive is read by byte
// ranges instead of downloaded whole. The tail of the archive brings its end
// record and directory (a second range the rest of a longer directory),
// which are checked as any archive's are; the files the old version holds
// unchanged (same path, size and CRC-32, and the old file still of the size
// and time its manifest recorded) are moved into the staging folder when the
// old version's client is not running (the old folder goes at the end of
// the install anyway; before the first move its version file is removed, so
// it no longer counts as installed), else copied, and
// the entries of everything else are fetched by byte ranges, several in a
// request where the server answers them, planned by time (install/
// delta_fetch.h), and extracted by the usual extraction, which checks their
// CRCs and sizes. The staging folder then holds exactly what the
// whole archive would give, is put on the disk, and its manifest written.
//
// On any doubt the delta gives way to the whole download, with one line in
// the log file that says why: a reply that is not a 206 with the range asked
// for (one of several ranges only lets the rest come singly); the archive's
// length or validator (ETag, else Last-Modified, sent as If-Range) changed
// between the requests; a directory the reader refuses, or one larger than
// maxDeltaDirectoryBytes or than its count of entries can take; an archive
// claimed larger than maxDeltaArchiveBytes; a plan whose time is not clearly
// below the whole download's; a build with an update key (its signature
// covers the whole archive). Nothing of it is then left behind:
// no staging folder and no image of the archive.
//
// What the user sees: "Downloading <year> client..." while the bar fills by
// the bytes of the new client (copied and fetched) up to 0.7, then
// "Extracting <year> client..." at 0.7; the caller puts the folder in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/callbacks.h"
#include "install/delta_fetch.h"
#include "net/setup_server.h"

namespace quastel {

// The bounds of what a server may claim before anything is fetched or
// made for it: the archive's length (its image is made of that length) and
// its directory's bytes (read whole to be checked).
inline constexpr uint64_t maxDeltaArchiveBytes = uint64_t{64} << 30;
inline constexpr uint64_t maxDeltaDirectoryBytes = uint64_t{64} << 20;

// a + b, or the largest value where that overflows: sums of what an archive
// claims only grow past a bound, never wrap below it.
constexpr uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct DeltaResult {
  // The staging folder is complete, on the disk, its manifest written: it
  // only has to be put in place.
  bool staged = false;
  // The highest fraction reported (the whole download that follows a
  // failed delta starts its bar there, never lower).
  float shown = 0;
};

// Tries the delta update of `year`'s client of `version` into its staging
// folder (clientStagingDir). `clientExe` names the client executable, for
// the check whether the old version's client runs.
DeltaResult deltaUpdate(const SetupServer& server, const std::filesystem::path& appDir, std::string_view version,
                        std::string_view year, std::string_view lane, std::string_view clientExe,
                        const ProgressCallback& report);

}  // namespace quastel
