/*
 * Fetches chosen byte ranges of an archive over HTTP, in as few seconds as the measured link
 * allows. RangeFetcher::get goes first: its replies set the length, the validator and the link
 * estimate that later calls rely on. plan then turns the wanted spans into merged ranges with a
 * time estimate, using planFetch, and fetch carries that out with multi-range requests. Should the
 * server not handle those, singleOnly_ is set, the remaining ranges are planned anew and
 * fetchSingly shares them out over several connections. Received bytes go to write_ with their
 * offset in the archive, so they may arrive in any order.
 */
#include "install/delta_fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "core/format.h"
#include "core/workers.h"
#include "net/byteranges.h"

namespace quastel {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// snprintf cuts off text that would overrun the buffer; 3.14159 with one digit gives "3.1".
std::string decimal(double value, int digits) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// "a-b," of a range in the Range header.
size_t rangeTextSize(const DeltaRange& r) { return sformat("%d-%d,", r.first, r.end - 1).size(); }

}  // namespace

// Merges spans whose gap is cheaper to download than to skip, then estimates the time for the
// result and for the whole archive. The carrier says how many ranges share one round trip, so the
// same spans can merge differently for different carriers.
FetchPlan planFetch(std::vector<DeltaRange> spans, const LinkEstimate& link, const RangeCarrier& carrier,
                    uint64_t wholeBytes) {
  // Merging compares a span with the last range only, which works because the spans come in order
  // of their first byte.
  std::sort(spans.begin(), spans.end(), [](const DeltaRange& a, const DeltaRange& b) { return a.first < b.first; });
  const double perRange = std::max(carrier.rangesPerRoundTrip, 1.0);
  const double rate = std::max(link.bytesPerSecond, 1.0);
  // A range of its own costs its share of a round trip; the bytes between
  // neighbours cost their time on the line.
  const double mergeBelow = link.roundTrip / perRange * rate;
  FetchPlan plan;
  for (const DeltaRange& s : spans) {
    // Overlapping or touching spans are caught first, so the unsigned subtraction after it cannot
    // wrap. The larger end is kept because a span may lie wholly inside the range before it.
    if (!plan.ranges.empty() && (s.first <= plan.ranges.back().end ||
                                 static_cast<double>(s.first - plan.ranges.back().end) < mergeBelow))
      plan.ranges.back().end = std::max(plan.ranges.back().end, s.end);
    else
      plan.ranges.push_back(s);
  }
  // Counts the gaps taken in by merging too, as they also cross the line.
  for (const DeltaRange& r : plan.ranges) plan.bytes += r.end - r.first;
  if (!plan.ranges.empty()) {
    // 250 ranges at 100 per round trip take 3 round trips, plus the carrier's setup.
    const double roundTrips = std::ceil(static_cast<double>(plan.ranges.size()) / perRange) + carrier.setupRoundTrips;
    plan.seconds = roundTrips * link.roundTrip + static_cast<double>(plan.bytes) / rate;
  }
  plan.wholeSeconds = link.roundTrip + static_cast<double>(wholeBytes) / rate;
  plan.wholeBytes = wholeBytes;
  plan.roundTrip = link.roundTrip;
  return plan;
}

// Gives the reason for turning a plan down: its size if time was no obstacle, otherwise the two
// estimated times.
std::string FetchPlan::why() const {
  if (quickEnough())
    return sformat("%s of the archive's %s MB changed, more than half", decimal(static_cast<double>(bytes) / (1 << 20), 1),
                   decimal(static_cast<double>(wholeBytes) / (1 << 20), 1));
  return sformat("fetching %s MB in %d ranges would take about %s s, the whole archive %s s",
                 decimal(static_cast<double>(bytes) / (1 << 20), 1), ranges.size(), decimal(seconds, 1),
                 decimal(wholeSeconds, 1));
}

std::string RangeFetcher::summary() const {
  return sformat("%s; round trip %s ms, %s MB/s", summary_, decimal(link_.roundTrip * 1000, 1),
                 decimal(link_.bytesPerSecond / 1e6, 0));
}

// Splits the ranges into requests, starting a new one when the current one is full by count or by
// header length. The order is kept, and getSeveral needs it for its binary search.
std::vector<std::vector<DeltaRange>> rangeRequests(const std::vector<DeltaRange>& ranges) {
  std::vector<std::vector<DeltaRange>> out;
  size_t header = 0;
  for (const DeltaRange& r : ranges) {
    const size_t text = rangeTextSize(r);
    // The last range's comma is counted though not needed, so the estimate errs by one byte on the
    // long side.
    if (out.empty() || out.back().size() == maxRangesPerRequest || header + text > maxRangeHeaderBytes) {
      out.emplace_back();
      header = std::string_view("bytes=").size();
    }
    out.back().push_back(r);
    header += text;
  }
  return out;
}

RangeFetcher::RangeFetcher(HttpClient& http, std::string url, Write write)
    : http_(http), url_(std::move(url)), write_(std::move(write)) {}

// Checks a reply's head against what earlier replies established, so that pieces of two different
// archives are not mixed. It changes no state; get records the validator and length once a reply
// is accepted. With several set, the Content-Range checks are left out, since each part of a
// multipart reply brings its own.
Status RangeFetcher::judge(const HttpResponse& r, bool several) {
  if (r.status != 206) return Error(sformat("a range request was answered %s", r.statusText));
  // Rejecting last < first here keeps the later last - first + 1 from wrapping.
  if (!several && (!r.contentRange || !r.contentRange->total || r.contentRange->last < r.contentRange->first))
    return Error("a range reply has no sound Content-Range");
  const std::string validator = rangeValidator(r);
  if (validator.empty()) return Error("the archive's replies carry no validator (ETag or Last-Modified)");
  // An empty validator_, like a total_ of 0 below, means nothing is known yet, so the first reply
  // passes and sets the standard.
  if (!validator_.empty() && validator != validator_)
    return Error("the archive changed between requests (another validator)");
  if (!several && total_ != 0 && *r.contentRange->total != total_)
    return Error("the archive changed between requests (another length)");
  return {};
}

// Fetches one range and measures the link while doing so. The accept callback decides whether the
// range that came will do, and the bytes are counted against that range rather than the one asked
// for.
Status RangeFetcher::get(const ByteRange& range, const std::function<Status(const ContentRange&)>& accept) {
  std::optional<Error> doubt;
  ContentRange got;
  uint64_t received = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point head = start;
  HttpHandler handler;
  handler.onResponse = [&](const HttpResponse& r) {
    head = Clock::now();
    Status s = judge(r, false);
    if (s) s = accept(*r.contentRange);
    if (!s) {
      doubt = s.error();
      return false;
    }
    got = *r.contentRange;
    total_ = *got.total;
    validator_ = rangeValidator(r);
    return true;
  };
  handler.onData = [&](std::string_view chunk) -> std::optional<Error> {
    // received never exceeds the range's length, because an oversized chunk is refused before it
    // is written; the subtraction therefore stays at zero or above.
    if (chunk.size() > got.last - got.first + 1 - received) return Error("a range reply holds more than its range");
    if (Status s = write_(got.first + received, chunk); !s) return s.error();
    received += chunk.size();
    wire_ += chunk.size();
    return std::nullopt;
  };
  HttpResult r = http_.get(url_, handler, HttpRequest{range, validator_});
  // Looked at before r.error because it holds the precise reason the reply was turned down.
  if (doubt) return *doubt;
  if (r.error) return errorf("a range request failed: %w", *r.error);
  if (received != got.last - got.first + 1) return Error("a range reply ended early");
  // The link: the round trip is the wait for the head (the quickest one,
  // should one have waited for the server), the throughput that of the
  // bodies.
  const double waited = secondsBetween(start, head);
  // No body bytes yet means no earlier measurement to take the minimum with. Waits of 80, 50 and
  // 120 ms leave 50 ms.
  link_.roundTrip = bodyBytes_ == 0 ? waited : std::min(link_.roundTrip, waited);
  bodyBytes_ += received;
  bodySeconds_ += secondsBetween(head, Clock::now());
  // The floor of a millisecond avoids dividing by zero when a small body arrives along with its
  // head: 20,000 bytes in no measurable time count as 20,000,000 bytes/s, subject to the cap.
  link_.bytesPerSecond =
      std::min(static_cast<double>(bodyBytes_) / std::max(bodySeconds_, 1e-3), maxEstimatedBytesPerSecond);
  return {};
}

// Fetches exactly one range on the given connection. Unlike get, it insists on the very range
// asked for and leaves link_, total_ and validator_ alone; fetchSingly runs it on several threads
// at once.
Status RangeFetcher::getOne(HttpClient& http, const DeltaRange& range, const std::function<void()>& progress) {
  std::optional<Error> doubt;
  uint64_t received = 0;
  const uint64_t length = range.end - range.first;
  HttpHandler handler;
  handler.onResponse = [&](const HttpResponse& r) {
    Status s = judge(r, false);
    if (s && (r.contentRange->first != range.first || r.contentRange->last != range.end - 1))
      s = Error(sformat("a request for bytes %d-%d was answered with bytes %d-%d", range.first, range.end - 1,
                        r.contentRange->first, r.contentRange->last));
    if (!s) doubt = s.error();
    return !doubt;
  };
  handler.onData = [&](std::string_view chunk) -> std::optional<Error> {
    if (chunk.size() > length - received) return Error("a range reply holds more than its range");
    if (Status s = write_(range.first + received, chunk); !s) return s.error();
    received += chunk.size();
    wire_ += chunk.size();
    fetched_ += chunk.size();
    if (progress) progress();
    return std::nullopt;
  };
  HttpResult r = http.get(url_, handler, HttpRequest{ByteRange{range.first, range.end - 1}, validator_});
  if (doubt) return *doubt;
  if (r.error) return errorf("a range request failed: %w", *r.error);
  if (received != length) return Error("a range reply ended early");
  return {};
}

// Fetches many ranges with one request. The result is true when the transfer ended without error,
// false when the server's answer calls for single ranges, and an error when fetching has to stop.
// done marks the ranges that arrived in full, so that the caller repeats only the others.
Result<bool> RangeFetcher::getSeveral(HttpClient& http, const std::vector<DeltaRange>& ranges,
                                      std::vector<bool>& done, const std::function<void()>& progress) {
  HttpRequest request;
  request.ifRange = validator_;
  for (const DeltaRange& r : ranges) request.ranges.push_back({r.first, r.end - 1});
  std::vector<uint64_t> received(ranges.size(), 0);
  done.assign(ranges.size(), false);
  std::optional<Error> doubt;
  std::string refused;
  HttpHandler handler;
  handler.onResponse = [&](const HttpResponse& r) {
    // A refusal is kept apart from doubt: it leads to single ranges, while doubt ends the fetch. A
    // plain 200 also lands here, and if the archive has changed, the single requests that follow
    // find out through judge.
    if (r.status != 206 || byterangesBoundary(r.contentType).empty()) {
      refused = r.status == 206 ? "answered with one range" : sformat("answered %s", r.statusText);
      return false;
    }
    if (Status s = judge(r, true); !s) doubt = s.error();
    return !doubt;
  };
  handler.onRangeData = [&](const ContentRange& part, uint64_t offset, std::string_view bytes) -> std::optional<Error> {
    // A part that states no total differs from total_ as well and is turned down.
    if (part.total != total_) {
      doubt = Error("the archive changed between requests (another length)");
      return doubt;
    }
    // The part is one of those asked for: find it by its first byte.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), part.first,
                               [](const DeltaRange& r, uint64_t first) { return r.first < first; });
    const size_t i = static_cast<size_t>(it - ranges.begin());
    if (Status s = write_(offset, bytes); !s) return s.error();
    received[i] += bytes.size();
    done[i] = received[i] == ranges[i].end - ranges[i].first;
    wire_ += bytes.size();
    fetched_ += bytes.size();
    if (progress) progress();
    return std::nullopt;
  };
  HttpResult r = http.get(url_, handler, request);
  if (doubt) return *doubt;
  auto singleOnly = [&](std::string why) {
    singleOnly_ = true;
    // Left open at the end: fetchSingly appends its own account, or fetch appends the reason for
    // giving up.
    summary_ = sformat("a request of %d ranges was %s, then single ranges: ", ranges.size(), why);
    for (size_t i = 0; i < ranges.size(); ++i)
      if (!done[i]) fetched_ -= received[i];  // fetched again
    return false;
  };
  if (!refused.empty()) return singleOnly(refused);
  if (r.error) {
    // A malformed reply body is put down to the server's multipart handling and leads to single
    // ranges; other errors are passed on.
    if (r.error->code() == std::make_error_code(std::errc::bad_message)) return singleOnly(r.error->message());
    return errorf("a range request failed: %w", *r.error);
  }
  return true;
}

FetchPlan RangeFetcher::plan(const std::vector<DeltaRange>& spans) const {
  if (!singleOnly_)
    return planFetch(spans, link_, {static_cast<double>(maxRangesPerRequest), 0}, total_);
  // Single ranges, side by side on as many connections as there are ranges
  // to share (up to the most), the extra ones' handshakes counted.
  FetchPlan best;
  // The merge limit depends on the connection count, so the spans are planned afresh for each. Ten
  // ranges on 4 connections take 3 round trips plus the handshakes, against 10 on one. A tie keeps
  // the smaller count.
  for (unsigned connections = 1; connections <= maxDeltaConnections; ++connections) {
    FetchPlan p = planFetch(spans, link_, {static_cast<double>(connections), connections > 1 ? connectRoundTrips : 0},
                            total_);
    p.connections = connections;
    if (connections == 1 || p.seconds < best.seconds) best = std::move(p);
  }
  return best;
}

// Carries out a plan, asking stopped before each request. Once singleOnly_ is set, later calls go
// straight to single ranges.
Status RangeFetcher::fetch(const FetchPlan& planned, const std::function<void()>& progress,
                           const std::function<std::optional<Error>()>& stopped) {
  if (singleOnly_) return fetchSingly(planned, progress, stopped);
  const std::vector<std::vector<DeltaRange>> requests = rangeRequests(planned.ranges);
  for (size_t k = 0; k < requests.size(); ++k) {
    if (std::optional<Error> e = stopped()) return *e;
    const std::vector<DeltaRange>& ranges = requests[k];
    if (ranges.size() == 1) {
      if (Status s = getOne(http_, ranges[0], progress); !s) return s;
      continue;
    }
    std::vector<bool> done;
    Result<bool> whole = getSeveral(http_, ranges, done, progress);
    if (!whole) return whole.takeError();
    if (*whole) continue;
    // The rest again, planned for single ranges.
    std::vector<DeltaRange> left;
    // Ranges received only in part are fetched again from their first byte.
    for (size_t i = 0; i < ranges.size(); ++i)
      if (!done[i]) left.push_back(ranges[i]);
    for (size_t j = k + 1; j < requests.size(); ++j) left.insert(left.end(), requests[j].begin(), requests[j].end());
    // What is spent is spent: the rest goes on while it is quicker than the
    // whole download from here, on a new connection (the refused reply took
    // this one with it).
    FetchPlan again = plan(left);
    again.wholeSeconds += connectRoundTrips * link_.roundTrip;
    if (again.seconds > again.wholeSeconds) return Error(summary_ + again.why());
    return fetchSingly(again, progress, stopped);
  }
  summary_ = sformat("%d requests of up to %d ranges", requests.size(), maxRangesPerRequest);
  return {};
}

// Shares the ranges out over this connection and up to planned.connections - 1 others. With
// several connections write_ is called from several threads at once, so it has to cope with that.
Status RangeFetcher::fetchSingly(const FetchPlan& planned, const std::function<void()>& progress,
                                 const std::function<std::optional<Error>()>& stopped) {
  const std::vector<DeltaRange>& ranges = planned.ranges;
  std::vector<std::shared_ptr<HttpClient>> others;
  for (unsigned c = 1; c < planned.connections && c < ranges.size(); ++c) {
    Result<std::shared_ptr<HttpClient>> another = http_.another();
    if (!another) break;  // fewer side by side
    others.push_back(std::move(*another));
  }

  std::atomic<size_t> next{0}, finished{0};
  FirstError failure;
  auto work = [&](HttpClient& http, const std::function<void()>& onBytes) {
    while (!failure.stopped()) {
      // The atomic increment hands each index to one worker only; a faster connection simply takes
      // more ranges.
      const size_t i = next++;
      if (i >= ranges.size()) break;
      if (Status s = getOne(http, ranges[i], onBytes); !s) {
        failure.set(s.error());
        break;
      }
    }
    // Reached after a failure too, otherwise the waiting loop below would never end.
    ++finished;
  };
  std::vector<std::thread> threads = startThreads(
      static_cast<unsigned>(others.size()), [&](unsigned c) { work(*others[c], std::function<void()>()); });
  // This thread works a connection too, and alone reports and asks
  // whether to stop.
  auto reportAndAsk = [&] {
    // A stop is recorded as a failure, which the workers look at between ranges, so a range
    // already under way is not cut off by it.
    progress();
    if (std::optional<Error> e = stopped()) failure.set(*e);
  };
  work(http_, reportAndAsk);
  // Keeps progress and stop requests going while the other connections finish, after this thread
  // has run out of ranges.
  while (finished < threads.size() + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reportAndAsk();
  }
  // The threads use the locals above by reference, so they must be joined before any return.
  for (auto& t : threads) t.join();
  if (std::optional<Error> e = failure.get()) return *e;
  summary_ += sformat("%d requests of one range on %d connections", ranges.size(), threads.size() + 1);
  return {};
}

}  // namespace quastel
