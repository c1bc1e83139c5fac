/*
 * Checks the planning half of the delta fetch by calculation alone, with no server or file. The
 * first test runs a table of spans, link estimates and carriers through planFetch and compares the
 * merged ranges, their bytes and the verdict, then pins the time formula on one case. The second
 * splits 200 ranges with rangeRequests and checks the limits on each request and that the ranges
 * come back whole and in order.
 */
#include "install/delta_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format.h"

namespace quastel {
namespace {

TEST(DeltaPlan, NeighboursMergeWhileTheBytesBetweenThemCostLessThanARangeOfTheirOwn) {
  constexpr uint64_t MB = 1000000;
  struct Case {
    const char* name;
    LinkEstimate link;
    RangeCarrier carrier;
    std::vector<DeltaRange> spans;
    uint64_t whole;
    std::vector<DeltaRange> ranges;
    bool worthIt;
  };
  // 120 spans of 1 KB, 2.1 MB apart, in an archive of 252 MB.
  std::vector<DeltaRange> spread;
  // The gaps are 2,099,000 bytes, just over the 2,000,000 that a 0.2 s round trip is worth at 10
  // MB/s, so even one connection leaves the spans apart.
  for (uint64_t i = 0; i < 120; ++i) spread.push_back({i * 2100000, i * 2100000 + 1000});
  const std::vector<Case> cases = {
      {"nothing to fetch", {0.1, 10e6}, {1, 0}, {}, 100 * MB, {}, true},
      {"overlapping and touching spans are one, even on loopback",
       {0, 1e9},
       {1, 0},
       {{50, 60}, {0, 20}, {10, 30}, {30, 40}},
       100 * MB,
       {{0, 40}, {50, 60}},
       true},
      {"a gap that costs less than a round trip is fetched (0.1 s at 1 MB/s: 100 kB)",
       {0.1, 1e6},
       {1, 0},
       {{0, 10}, {99'999 + 10, 100'050}, {300'000, 300'010}},
       100 * MB,
       {{0, 100'050}, {300'000, 300'010}},
       true},
      {"several ranges a request: a range costs a 64th of the round trip",
       {0.1, 64e6},
       {64, 0},
       {{0, 10}, {10 + 99'999, 200'000}, {200'000 + 100'001, 400'000}},
       100 * MB,
       {{0, 200'000}, {300'001, 400'000}},
       true},
      {"spread single ranges on one connection at 200 ms: the whole download is quicker",
       {0.2, 10e6},
       {1, 0},
       spread,
       252 * MB,
       spread,
       false},
      {"the same on six connections side by side (their handshakes counted)",
       {0.2, 10e6},
       {6, connectRoundTrips},
       spread,
       252 * MB,
       spread,
       true},
      {"the same from a server that answers several ranges a request", {0.2, 10e6}, {64, 0}, spread, 252 * MB, spread,
       true},
      {"most of the archive, however near", {0.001, 100e6}, {64, 0}, {{0, 90 * MB}}, 100 * MB, {{0, 90 * MB}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchPlan plan = planFetch(c.spans, c.link, c.carrier, c.whole);
    EXPECT_EQ(plan.ranges, c.ranges);
    // Summed from the expected ranges, not the spans: gaps swallowed by a merge are fetched too.
    uint64_t bytes = 0;
    for (const DeltaRange& r : c.ranges) bytes += r.end - r.first;
    EXPECT_EQ(plan.bytes, bytes);
    EXPECT_EQ(plan.worthIt(), c.worthIt) << plan.seconds << " s against " << plan.wholeSeconds << " s";
  }
  // The estimate: the round trips the ranges take, then their bytes.
  FetchPlan plan = planFetch(spread, {0.2, 10e6}, {6, connectRoundTrips}, 252 * MB);
  // 120 ranges over 6 connections take 20 round trips, the handshakes 3 more: 23 * 0.2 s = 4.6 s,
  // plus 0.012 s for 120 kB.
  EXPECT_DOUBLE_EQ(plan.seconds, (20 + connectRoundTrips) * 0.2 + 120'000 / 10e6);
  EXPECT_DOUBLE_EQ(plan.wholeSeconds, 0.2 + 25.2);
}

TEST(DeltaPlan, RequestsOfSeveralRangesStayWithinWhatServersTake) {
  std::vector<DeltaRange> ranges;
  for (uint64_t i = 0; i < 200; ++i) ranges.push_back({(i + 1) * 1'000'000'000'000'000'000ull / 256, 0});
  for (auto& r : ranges) r.end = r.first + 100;
  std::vector<std::vector<DeltaRange>> requests = rangeRequests(ranges);
  // The count limit splits them here, into 64 + 64 + 64 + 8.
  ASSERT_EQ(requests.size(), 4u);
  std::vector<DeltaRange> again;
  for (const auto& request : requests) {
    EXPECT_LE(request.size(), maxRangesPerRequest);
    std::string header = "bytes=";
    // A Range header names its last byte inclusively, hence end - 1.
    for (const DeltaRange& r : request) header += sformat("%d-%d,", r.first, r.end - 1);
    // The comma after the last range is not counted.
    EXPECT_LE(header.size() - 1, maxRangeHeaderBytes);
    again.insert(again.end(), request.begin(), request.end());
  }
  EXPECT_EQ(again, ranges);
  EXPECT_EQ(requests.back().size(), 200 - 3 * maxRangesPerRequest);
}

}  // namespace
}  // namespace quastel
