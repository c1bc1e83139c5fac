// How a delta update fetches the byte ranges of the new archive: planned by
// time, asked for several ranges a request where the server answers them,
// else one range a request on a few kept-alive connections side by side.
//
// The plan: each changed entry's bytes are one span. A span fetched on its
// own costs its share of a round trip (a request carries
// maxRangesPerRequest of them from a server that answers several ranges,
// one from any other, and the connections work side by side); the bytes
// between two neighbours cost their time on the line. Neighbours are
// merged while the bytes between them cost less than a range of its own.
// The round trip and the throughput are estimated from the replies to the
// directory's requests. When the plan's time is not clearly below the whole
// download's, the delta gives way to it.
//
// A server is taken as one that answers several ranges until it shows
// otherwise (the ranges that are left then go on by single ranges while
// they are quicker than the whole download from there): a request of several ranges answered 200 (the whole file, as
// S3 and Azure Blob answer), 400 (Cloud Storage), 416 (Varnish), 501
// (GitHub's release assets), a 206 of one range, or a multipart reply with a
// part not asked for or a part that breaks off. The reply is dropped as
// soon as its head (or the bad part) shows it, its body unread; the ranges
// its parts did not bring whole are planned again for single ranges.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/http_client.h"

namespace quastel {

// The first request: the archive's last this many bytes (the end record
// with the longest comment it can have, and most directories).
inline constexpr uint64_t deltaTailBytes = 256 << 10;
// At most this many ranges in one request, in a Range header of at most
// maxRangeHeaderBytes: common servers take them (Apache at most 200 ranges,
// Cloudflare 300; header lines of 8 KiB).
inline constexpr size_t maxRangesPerRequest = 64;
inline constexpr size_t maxRangeHeaderBytes = 4096;
// The connections that fetch single ranges side by side (browsers open six
// to one host).
inline constexpr unsigned maxDeltaConnections = 6;
// A new connection's TCP and TLS handshakes, in round trips.
inline constexpr double connectRoundTrips = 3;
// The plan is taken when it saves at least a fifth of the whole archive's
// time on the line: its time is at most a round trip and this share of that
// (the rest of a delta, copies and extraction, is not free).
inline constexpr double deltaWorthShare = 0.8;
// A 256 KiB reply tells the round trip well but the throughput only
// roughly (a server may send a reply's first bytes in a burst): the
// estimate is taken as at most 1 Gbit/s.
inline constexpr double maxEstimatedBytesPerSecond = 125e6;

// Bytes [first, end) of the archive.
struct DeltaRange {
  uint64_t first = 0, end = 0;
  friend bool operator==(const DeltaRange&, const DeltaRange&) = default;
};

// The link to the server as the first replies showed it.
struct LinkEstimate {
  double roundTrip = 0;       // seconds
  double bytesPerSecond = 0;  // > 0
};

// How the ranges travel.
struct RangeCarrier {
  double rangesPerRoundTrip = 1;  // ranges a request × connections
  double setupRoundTrips = 0;     // the extra connections' handshakes
};

struct FetchPlan {
  std::vector<DeltaRange> ranges;  // in order of their offsets
  uint64_t bytes = 0;
  double seconds = 0;       // the plan's time, estimated
  double wholeSeconds = 0;  // the whole download's
  unsigned connections = 1;  // side by side, for single ranges
  uint64_t wholeBytes = 0;
  double roundTrip = 0;
  // Clearly quicker than the whole download, and at most half its bytes
  // (what is fetched is extracted after it has come, the whole download
  // while it comes).
  bool quickEnough() const { return seconds <= roundTrip + deltaWorthShare * (wholeSeconds - roundTrip); }
  bool worthIt() const { return quickEnough() && bytes <= wholeBytes / 2; }
  // Why not: "3.1 of the archive's 4.0 MB changed, more than half", or
  // "fetching 3.1 MB in 2 ranges would take about 0.4 s, the whole archive 0.3 s"
  std::string why() const;
};

// The spans (in any order, overlapping or not) merged as the link's costs
// say, with the plan's time and the whole download's (of `wholeBytes`).
FetchPlan planFetch(std::vector<DeltaRange> spans, const LinkEstimate& link, const RangeCarrier& carrier,
                    uint64_t wholeBytes);

// The ranges in requests of several: at most maxRangesPerRequest each, the
// Range header's value at most maxRangeHeaderBytes.
std::vector<std::vector<DeltaRange>> rangeRequests(const std::vector<DeltaRange>& ranges);

// Fetches byte ranges of one file, judging every reply: a 206 of exactly
// what was asked, the file's length and validator (If-Range on every request
// after the first) unchanged. The bytes go to `write` at their offsets.
class RangeFetcher {
 public:
  using Write = std::function<Status(uint64_t offset, std::string_view bytes)>;
  RangeFetcher(HttpClient& http, std::string url, Write write);

  // One range. `accept` judges the 206's Content-Range before the body is
  // read; the first reply fixes the file's length and validator. The
  // replies of these requests give the link's estimate.
  Status get(const ByteRange& range, const std::function<Status(const ContentRange&)>& accept);

  // The spans of the changed entries, planned for the server as it is
  // known so far.
  FetchPlan plan(const std::vector<DeltaRange>& spans) const;
  // The plan's ranges fetched (planned again for single ranges when the
  // server shows it answers no others). `progress` is called on this thread
  // as bytes come (fetched() tells how many); `stopped` is asked as they
  // come whether to give up with its error. An error is a reason to
  // download the file whole.
  Status fetch(const FetchPlan& plan, const std::function<void()>& progress,
               const std::function<std::optional<Error>()>& stopped);

  uint64_t total() const { return total_; }
  uint64_t fetched() const { return fetched_; }  // bytes of fetch()
  uint64_t wireBytes() const { return wire_; }   // bytes of every reply's body
  const LinkEstimate& link() const { return link_; }
  // What fetch() did and the link's estimate, for the log.
  std::string summary() const;

 private:
  Status judge(const HttpResponse& r, bool ranges);
  // Several ranges in one request. False (no error) when the server showed
  // it answers single ranges only; `done` then tells which came whole.
  Result<bool> getSeveral(HttpClient& http, const std::vector<DeltaRange>& ranges, std::vector<bool>& done,
                          const std::function<void()>& progress);
  Status getOne(HttpClient& http, const DeltaRange& range, const std::function<void()>& progress);
  Status fetchSingly(const FetchPlan& plan, const std::function<void()>& progress,
                     const std::function<std::optional<Error>()>& stopped);

  HttpClient& http_;
  std::string url_;
  Write write_;
  uint64_t total_ = 0;
  std::string validator_;
  std::atomic<uint64_t> fetched_{0}, wire_{0};
  LinkEstimate link_;
  double bodySeconds_ = 0;
  uint64_t bodyBytes_ = 0;
  bool singleOnly_ = false;
  std::string summary_;
};

}  // namespace quastel
