// The delta update of one year's client: when an older version's client
// folder and its install manifest are there, the new archive is read by byte
// ranges instead of downloaded whole. The tail of the archive brings its end
// record and directory (a second range the rest of a longer directory),
// which are checked as any archive's are. The files the old version holds
// unchanged (same path, size and CRC-32 by its manifest, and the old file,
// reached through plain folders only, still of the size and time recorded)
// are candidates: each one's bytes are checked against the new directory's
// CRC-32 while the rest is fetched, and one that differs is fetched too. The
// entries of everything else are fetched by byte ranges, several in a
// request where the server answers them, planned by time (install/
// delta_fetch.h), and extracted by the usual extraction, which checks their
// CRCs and sizes. While the old version's client runs, its files are
// copied; else they are moved in last, when only renames are left, under a
// journal (delta_moves.h), and the staging folder, which then holds exactly
// what the whole archive would give, is put in place.
//
// On any doubt the delta gives way to the whole download, with one line in
// the log file that says why: a reply that is not a 206 with the range asked
// for (one of several ranges only lets the rest come singly); the archive's
// length or validator (ETag, else Last-Modified, sent as If-Range) changed
// between the requests; a directory the reader refuses, or one larger than
// maxDeltaDirectoryBytes or than its count of entries can take; an archive
// claimed larger than maxDeltaArchiveBytes; a plan whose time is not clearly
// below the whole download's; a move that failed (the moved files go back
// first); a build with an update key (its signature covers the whole
// archive). Nothing of it is then left behind: no staging folder and no
// image of the archive.
//
// What the user sees: "Downloading <year> client..." while the bar fills by
// the bytes of the new client (checked and fetched) up to 0.7, then
// "Extracting <year> client..." at 0.7; the caller reports it installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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
  // The new client is in place, complete, on the disk, its manifest
  // written.
  bool placed = false;
  // The highest fraction reported (the whole download that follows a
  // failed delta starts its bar there, never lower).
  float shown = 0;
  // The run ends with it, no whole download after: the update was
  // cancelled, or files it moved could not all be moved back (its journal
  // and staging folder stay for the next run).
  std::optional<Error> error;
};

// Tries the delta update of `year`'s client of `version` through its staging
// folder (clientStagingDir) into place. `clientExe` names the client
// executable, for the check whether the old version's client runs.
DeltaResult deltaUpdate(const SetupServer& server, const std::filesystem::path& appDir, std::string_view version,
                        std::string_view year, std::string_view lane, std::string_view clientExe,
                        const ProgressCallback& report);

}  // namespace quastel
