// The delta update of one year's client: when an older version's client
// folder and its install manifest are there, the new archive is read by byte
// ranges instead of downloaded whole. The tail of the archive brings its end
// record and directory (a second range the rest of a longer directory),
// which are checked as any archive's are. The files the old version holds
// unchanged (same path, size and CRC-32 by its manifest, and the old file,
// reached through plain folders only, still of the size and time recorded)
// are candidates: each one's bytes are checked against the new directory's
// CRC-32 while the rest is fetched, and one that differs is fetched too. The
// entries of everything else are fetched with single-range GETs (neighbours
// less than 64 KiB apart in one request, at most maxDeltaRequests requests)
// and extracted by the usual extraction, which checks their CRCs and sizes.
// While the old version's client runs, its files are copied; else they are
// moved in last, when only renames are left, under a journal
// (delta_moves.h), and the staging folder, which then holds exactly what the
// whole archive would give, is put in place.
//
// On any doubt the delta gives way to the whole download, with one line in
// the log file that says why: a reply that is not a 206 with the range asked
// for; the archive's length or validator (ETag, else Last-Modified, sent as
// If-Range) changed between the requests; a directory the reader refuses;
// more than half the archive to fetch; a move that failed (the moved files go
// back first); a build with an update key (its signature covers the whole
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
#include "net/setup_server.h"

namespace quastel {

// Ranges this close together are fetched in one request.
inline constexpr uint64_t deltaMergeGap = 64 << 10;
// The most range requests one delta makes for the changed entries; beyond
// it the smallest gaps between them are fetched too. A request on the kept
// connection costs a round trip, about what 64 KiB take to arrive (hence
// the merge of nearer neighbours); 256 of them keep a long round trip's
// wait to seconds, while an update with 5 % of a few thousand files changed
// (one request each) fetches no unchanged bytes beyond the near ones.
inline constexpr size_t maxDeltaRequests = 256;
// The first request: the archive's last this many bytes (the end record
// with the longest comment it can have, and most directories).
inline constexpr uint64_t deltaTailBytes = 256 << 10;

// Bytes [first, end) of the archive.
struct DeltaRange {
  uint64_t first = 0, end = 0;
  friend bool operator==(const DeltaRange&, const DeltaRange&) = default;
};
// The ranges to request for the entries' spans: neighbours less than
// deltaMergeGap apart become one, then, while there are more than
// maxDeltaRequests, the smallest gaps between them are bridged (the earlier
// of equal ones first). In order of their offsets.
std::vector<DeltaRange> mergeDeltaRanges(std::vector<DeltaRange> spans);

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
