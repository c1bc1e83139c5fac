// The compact image of an archive's ranges, as a delta update makes one:
// its map against a model of the archive's bytes, and the archive's readers
// over it, which read what was fetched as the archive itself and refuse
// every byte that was not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/paths.h"
#include "install/delta_update.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"
#include "zip/unzip.h"
#include "zip/unzip_parts.h"

namespace quastel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using unzipparts::ArchiveFile;
using unzipparts::FileReader;
using unzipparts::ImageMap;

// An image written as the delta writes one: each write's bytes go to the
// end of the file and into the map.
class TestImage {
 public:
  explicit TestImage(uint64_t total) : map_(total) {
    Result<files::File> f = files::createNew(dir_.path(), "image-", ".zip", {.sharedReadWrite = true});
    EXPECT_TRUE(f) << f.error().message();
    if (f) file_ = std::move(*f);
  }
  Status write(uint64_t at, std::string_view bytes) {
    if (Status s = file_.write(bytes); !s) return s;
    const uint64_t fileAt = end_;
    end_ += bytes.size();
    return map_.place(at, bytes.size(), fileAt);
  }
  ImageMap& map() { return map_; }
  ArchiveFile archive() const { return {file_.path(), map_}; }
  uint64_t fileSize() const { return fs::file_size(file_.path()); }

 private:
  test::TempDir dir_;
  files::File file_;
  ImageMap map_;
  uint64_t end_ = 0;
};

TEST(CompactImage, EveryByteReadsAsItsLatestWriteAndNoOtherIsRead) {
  struct Write {
    uint64_t at;
    std::string bytes;
  };
  struct Case {
    const char* name;
    uint64_t total;
    std::vector<Write> writes;
    size_t extents;  // a run that goes on in the file as in the archive is one
  };
  const std::vector<Case> cases = {
      {"one write", 32, {{4, "abcd"}}, 1},
      {"adjacent, one after the other", 32, {{4, "abcd"}, {8, "efgh"}, {12, "ij"}}, 1},
      {"adjacent in the archive, the other way round in the file", 32, {{8, "efgh"}, {4, "abcd"}}, 2},
      {"apart", 32, {{0, "ab"}, {10, "cd"}}, 2},
      {"over the end of one and the start of the next", 32, {{4, "aaaa"}, {10, "bbbb"}, {6, "XXXXXX"}}, 3},
      {"inside an earlier one", 32, {{0, "aaaaaaaa"}, {3, "XY"}}, 3},
      {"over several earlier ones", 32, {{1, "a"}, {4, "b"}, {9, "c"}, {0, "XXXXXXXXXXXX"}}, 1},
      {"the same range again", 32, {{4, "abcd"}, {4, "WXYZ"}}, 1},
      {"at the very end, then the start", 32, {{28, "tail"}, {0, "head"}}, 2},
      {"the whole archive", 8, {{0, "12345678"}}, 1},
      {"no bytes, also at the very end", 32, {{5, ""}, {32, ""}}, 0},
      {"no bytes between two that go on", 32, {{4, "ab"}, {6, ""}, {6, "cd"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image(c.total);
    std::string model(c.total, '\0');
    std::vector<bool> held(c.total, false);
    for (const Write& w : c.writes) {
      ASSERT_TRUE(image.write(w.at, w.bytes));
      model.replace(w.at, w.bytes.size(), w.bytes);
      std::fill_n(held.begin() + static_cast<ptrdiff_t>(w.at), w.bytes.size(), true);
    }
    EXPECT_EQ(image.map().extents().size(), c.extents);
    FileReader in(image.archive());
    EXPECT_EQ(in.size(), c.total);
    // From every offset (and the end): exactly the bytes held from there
    // on, up to the first byte never written or the archive's end.
    for (uint64_t at = 0; at <= c.total; ++at) {
      uint64_t run = 0;
      while (at + run < c.total && held[at + run]) ++run;
      std::string got(c.total - at + 1, '?');
      const size_t n = in.readAt(at, got.data(), got.size());
      EXPECT_EQ(n, run) << "at " << at;
      EXPECT_EQ(got.substr(0, n), model.substr(at, n)) << "at " << at;
    }
  }

  // Past the archive's end: refused, the map as it was.
  TestImage image(16);
  ASSERT_TRUE(image.write(12, "abcd"));
  EXPECT_FALSE(image.map().place(13, 4, 0));
  EXPECT_FALSE(image.map().place(17, 0, 0));
  EXPECT_FALSE(image.map().place(UINT64_MAX, 2, 0));
  EXPECT_EQ(image.map().extents(), (std::vector<ImageMap::Extent>{{12, 0, 4}}));
  EXPECT_FALSE(image.write(14, "cdef"));
}

// A real archive's image: its directory and a few entries' spans, written in
// pieces and out of order, as the delta's replies bring them.
class CompactImageOfAnArchive : public testing::Test {
 protected:
  void SetUp() override {
    Result<unzipparts::Inspected> whole = unzipparts::inspect(archive, dir / "whole");
    ASSERT_TRUE(whole) << whole.error().message();
    cd = std::move(whole->cd);
    Result<unzipparts::DirectoryExtent> extent = unzipparts::directoryExtent(archive);
    ASSERT_TRUE(extent);
    directoryStart = extent->start;
    total = fs::file_size(archive);
    ASSERT_LE(tailStart(), directoryStart);
    bytes = readFile(archive);
    ASSERT_TRUE(unzipToDir(archive, dir / "whole"));
  }

  // Entry `i`'s span: its local header up to the next one's, or to the
  // directory.
  std::pair<uint64_t, uint64_t> span(size_t i) const {
    uint64_t end = directoryStart;
    for (const auto& c : cd)
      if (c.headerOffset > cd[i].headerOffset) end = std::min(end, c.headerOffset);
    return {cd[i].headerOffset, end};
  }

  // The image of the archive's tail (which holds its directory here) and
  // of `spans`, in the order given, each in pieces of `piece` bytes; the
  // bytes written.
  uint64_t writeImage(TestImage& image, const std::vector<std::pair<uint64_t, uint64_t>>& spans) {
    std::vector<std::pair<uint64_t, uint64_t>> all{{tailStart(), total}};
    all.insert(all.end(), spans.begin(), spans.end());
    constexpr uint64_t piece = 1000;
    uint64_t written = 0;
    for (const auto& [first, end] : all) {
      for (uint64_t at = first; at < end; at += piece) {
        Status s = image.write(at, std::string_view(bytes).substr(at, std::min(piece, end - at)));
        EXPECT_TRUE(s) << s.error().message();
      }
      written += end - first;
    }
    return written;
  }
  uint64_t tailStart() const { return total - std::min(total, deltaTailBytes); }

  test::TempDir dir;
  const fs::path archive = test::hostPath(QUASTEL_DELTA_FIXTURES) / "v1.zip";
  std::vector<unzipparts::CentralEntry> cd;
  uint64_t directoryStart = 0, total = 0;
  std::string bytes;
};

TEST_F(CompactImageOfAnArchive, TheFetchedEntriesExtractAsFromTheArchive) {
  // Every third entry with data, the later ones first.
  std::vector<bool> fetched(cd.size(), false);
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (size_t i = 0; i < cd.size(); ++i) {
    if (cd[i].compSize == 0 || i % 3 != 0) continue;
    fetched[i] = true;
    spans.insert(spans.begin(), span(i));
  }
  ASSERT_GE(spans.size(), 5u);
  TestImage image(total);
  const uint64_t written = writeImage(image, spans);
  EXPECT_EQ(image.fileSize(), written);
  EXPECT_LT(written, total / 2);

  const fs::path target = dir / "image";
  Result<unzipparts::Inspected> inspected =
      unzipparts::inspect(image.archive(), target, [&](size_t i) { return fetched[i]; });
  ASSERT_TRUE(inspected) << inspected.error().message();
  std::vector<unzipparts::FileJob> jobs;
  for (const auto& job : inspected->plan.files)
    if (fetched[static_cast<size_t>(job.index)]) jobs.push_back(job);
  ASSERT_EQ(jobs.size(), spans.size());
  ASSERT_TRUE(unzipparts::makePlannedDirs(inspected->plan, target));
  // Two workers: the second opens the image with a libzip handle of its own.
  Status s = unzipparts::extractAll(image.archive(), inspected->za.get(), jobs, 2);
  ASSERT_TRUE(s) << s.error().message();
  for (const auto& job : jobs)
    EXPECT_EQ(readFile(job.path), readFile(dir / "whole" / fromUtf8(job.rel))) << job.rel;
}

// What the image does not hold is refused, by our reader, by libzip and by
// the extraction, never read as zeros.
TEST_F(CompactImageOfAnArchive, AByteNeverFetchedIsRefused) {
  // The largest entry before the tail: its local header and half its data.
  size_t big = 0;
  for (size_t i = 0; i < cd.size(); ++i)
    if (span(i).second <= tailStart() && cd[i].compSize > cd[big].compSize) big = i;
  ASSERT_GT(cd[big].compSize, 4096u);
  const auto [first, end] = span(big);
  TestImage image(total);
  writeImage(image, {{first, first + (end - first) / 2}});

  FileReader in(image.archive());
  char b[16];
  EXPECT_EQ(in.readAt(end - 1, b, sizeof b), 0u);
  EXPECT_EQ(in.readAt(first + (end - first) / 2 - 4, b, sizeof b), 4u);

  // libzip cannot read the local headers of the entries not fetched.
  Result<unzipparts::Inspected> all = unzipparts::inspect(image.archive(), dir / "all");
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().message().starts_with("open archive entry ")) << all.error().message();

  // The entry's data ends where the fetched half ends.
  const fs::path target = dir / "half";
  Result<unzipparts::Inspected> inspected =
      unzipparts::inspect(image.archive(), target, [&](size_t i) { return i == big; });
  ASSERT_TRUE(inspected) << inspected.error().message();
  std::vector<unzipparts::FileJob> jobs;
  for (const auto& job : inspected->plan.files)
    if (job.index == big) jobs.push_back(job);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(unzipparts::makePlannedDirs(inspected->plan, target));
  Status s = unzipparts::extractAll(image.archive(), inspected->za.get(), jobs, 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("read archive entry ")) << s.error().message();
}

}  // namespace
}  // namespace quastel
