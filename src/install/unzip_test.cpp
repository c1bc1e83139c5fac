#include "install/unzip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/file.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"

namespace quastel {
namespace {

namespace fs = std::filesystem;

using test::onWindows;

// The archives made at build time by testdata/make_archives.py. The Windows
// tests run under Wine, which shows the Linux file system as drive Z:.
fs::path fixture(std::string_view rel) {
  return test::hostPath(QUASTEL_INSTALL_FIXTURES) / fromUtf8(rel);
}

std::string fromUtf8Generic(const fs::path& p) {
  std::u8string u8 = p.generic_u8string();
  return std::string(u8.begin(), u8.end());
}

// A test folder that goes away even with read-only files in it, which
// Windows refuses to delete one by one.
class ScratchDir : public test::TempDir {
 public:
  ~ScratchDir() { (void)files::removeTree(path()); }
};

// Relative paths of the regular files below `root`, "/"-separated.
std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fromUtf8Generic(it->path().lexically_relative(root)));
  }
  return out;
}

// Every entry of the source tree arrives byte for byte, and nothing else.
void expectSameTree(const fs::path& source, const fs::path& extracted) {
  auto want = filesBelow(source);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(filesBelow(extracted), want);
  for (const auto& rel : want) {
    EXPECT_EQ(test::readFile(extracted / fromUtf8(rel)), test::readFile(source / fromUtf8(rel)))
        << rel;
  }
}

bool ownerWritable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// The tree the tool archives hold, extracted whole with its permissions.
// Folders that hold no file come only from folder entries.
void expectToolTree(const fs::path& out, bool folderEntries) {
  expectSameTree(fixture("tools/tree"), out);
  EXPECT_EQ(fs::is_directory(out / "emptydir"), folderEntries);
  EXPECT_FALSE(ownerWritable(out / "readonly.txt"));
  EXPECT_TRUE(ownerWritable(out / "readme.txt"));
  if (!onWindows) {
    EXPECT_NE(fs::status(out / "QuastelPlayerWin.exe").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(fs::status(out / "readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

struct ToolArchive {
  const char* file;
  bool folderEntries;
};
void PrintTo(const ToolArchive& a, std::ostream* os) { *os << a.file; }

class ToolArchiveTest : public testing::TestWithParam<ToolArchive> {};

TEST_P(ToolArchiveTest, ExtractsTheWholeTreeWithItsPermissions) {
  ScratchDir tmp;
  fs::path out = tmp / "out";
  Status s = unzipToDir(fixture(std::string("tools/") + GetParam().file), out);
  ASSERT_TRUE(s) << s.error().message();
  expectToolTree(out, GetParam().folderEntries);
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolArchiveTest,
                         testing::Values(ToolArchive{"zip-deflated.zip", true},
                                         ToolArchive{"zip-stored.zip", true},
                                         ToolArchive{"zip-nodirs.zip", false},
                                         ToolArchive{"zip-zip64.zip", true},
                                         ToolArchive{"7z-deflated.zip", true},
                                         ToolArchive{"7z-stored.zip", true},
                                         ToolArchive{"py-deflated.zip", false},
                                         ToolArchive{"py-stored.zip", false},
                                         ToolArchive{"py-zip64.zip", false},
                                         ToolArchive{"py-descriptors.zip", false},
                                         ToolArchive{"py-prepended.zip", false},
                                         ToolArchive{"zip-prepended.zip", true}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           n = n.substr(0, n.find('.'));
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(Unzip, ManyEntriesOfMixedSizesInParallel) {
  ScratchDir tmp;
  Status s = unzipToDir(fixture("tools/many.zip"), tmp / "out");
  ASSERT_TRUE(s) << s.error().message();
  expectSameTree(fixture("tools/many"), tmp / "out");
}

TEST(Unzip, ExtractsIntoAnExistingFolderOverwritingFiles) {
  ScratchDir tmp;
  test::writeFile(tmp / "out/readme.txt", "old\n");
  test::writeFile(tmp / "out/unrelated.txt", "stays\n");
  ASSERT_TRUE(unzipToDir(fixture("tools/py-deflated.zip"), tmp / "out"));
  EXPECT_EQ(test::readFile(tmp / "out/readme.txt"), "Quastel client\n");
  EXPECT_EQ(test::readFile(tmp / "out/unrelated.txt"), "stays\n");
}

// Archives a normal tool would not make. `ok` says whether the extraction
// succeeds on this platform; a failing one writes nothing at all, since every
// name is checked first.
struct Hostile {
  const char* file;
  bool ok;
  const char* error;  // part of the message when it fails
  std::vector<std::pair<const char*, const char*>> files;  // what a success leaves
};

std::vector<Hostile> hostileCases() {
  constexpr const char* outside = "leads outside the target folder";
  constexpr const char* cannotHold = "cannot hold";
  std::vector<Hostile> cases = {
      {"dotdot.zip", false, outside, {}},
      {"dotdot-deep.zip", false, outside, {}},
      {"dotdot-dir.zip", false, outside, {}},
      {"absolute.zip", false, outside, {}},
      {"dot.zip", false, outside, {}},
      {"inner-dotdot.zip", true, "", {{"ok.txt", "fine\n"}, {"b.txt", "inside\n"}}},
      {"symlink.zip", true, "", {{"ok.txt", "fine\n"}, {"link", "/etc/passwd"}}},
      {"symlink-escape.zip", false, "both a file and a folder", {}},
      {"duplicate.zip", true, "", {{"same.txt", "second\n"}, {"ok.txt", "fine\n"}}},
      {"file-and-folder.zip", false, "both a file and a folder", {}},
  };
  if (onWindows) {
    for (const char* f : {"backslash-dotdot.zip", "backslash-absolute.zip", "unc.zip"})
      cases.push_back({f, false, outside, {}});
    // libzip shows the NUL byte of "safe.txt\0../../evil.txt" as a blank, which
    // leaves an element "safe.txt .." that Windows would cut short.
    for (const char* f : {"nul.zip", "drive.zip", "drive-slash.zip", "device.zip", "device-ext.zip",
                          "trailing-dot.zip", "trailing-space.zip", "stream.zip"})
      cases.push_back({f, false, cannotHold, {}});
  } else {
    // Plain names on a POSIX file system, inside the target. libzip shows the
    // NUL byte of "safe.txt\0../../evil.txt" as a blank: "safe.txt .." is a
    // folder name that the ".." after it cancels.
    cases.push_back({"nul.zip", true, "", {{"evil.txt", "nul\n"}}});
    cases.push_back({"backslash-dotdot.zip", true, "", {{"ok.txt", "fine\n"}, {"..\\evil.txt", "evil\n"}}});
    cases.push_back({"drive.zip", true, "", {{"ok.txt", "fine\n"}, {"C:evil.txt", "evil\n"}}});
    cases.push_back({"drive-slash.zip", true, "", {{"ok.txt", "fine\n"}, {"C:/evil.txt", "evil\n"}}});
    cases.push_back({"device.zip", true, "", {{"ok.txt", "fine\n"}, {"CON", "evil\n"}}});
    cases.push_back({"stream.zip", true, "", {{"ok.txt", "fine\n"}, {"ok.txt:evil", "evil\n"}}});
  }
  return cases;
}

TEST(Unzip, HostileNamesStayInsideTheTarget) {
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.file);
    ScratchDir tmp;
    fs::path out = tmp / "box" / "out";
    fs::create_directories(out);
    Status s = unzipToDir(fixture(std::string("hostile/") + c.file), out);
    EXPECT_EQ(s.ok(), c.ok) << (s ? "" : s.error().message());
    if (!s) {
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
      EXPECT_TRUE(filesBelow(out).empty());
    } else {
      std::set<std::string> want;
      for (const auto& [name, data] : c.files) {
        want.insert(name);
        EXPECT_EQ(test::readFile(out / fromUtf8(name)), data) << name;
        EXPECT_EQ(fs::symlink_status(out / fromUtf8(name)).type(), fs::file_type::regular) << name;
      }
      EXPECT_EQ(filesBelow(out), want);
    }
    // Nothing beside the target, above it or at the root.
    std::vector<std::string> box;
    for (const auto& e : fs::directory_iterator(tmp / "box")) box.push_back(toUtf8(e.path().filename()));
    EXPECT_EQ(box, std::vector<std::string>{"out"});
    EXPECT_EQ(filesBelow(tmp.path()), [&] {
      std::set<std::string> inBox;
      for (const auto& f : filesBelow(out)) inBox.insert("box/out/" + f);
      return inBox;
    }());
    EXPECT_FALSE(fs::exists(fromUtf8("/quastel-evil-absolute.txt")));
  }
}

TEST(Unzip, PermissionBitsFromUnixAndDosEntries) {
  ScratchDir tmp;
  fs::path out = tmp / "out";
  ASSERT_TRUE(unzipToDir(fixture("hostile/modes.zip"), out));
  EXPECT_FALSE(ownerWritable(out / "ro-unix.txt"));
  EXPECT_FALSE(ownerWritable(out / "ro-dos.txt"));
  EXPECT_TRUE(ownerWritable(out / "rw-dos.txt"));
  EXPECT_TRUE(ownerWritable(out / "run.sh"));
  EXPECT_TRUE(fs::is_directory(out / "dir-dos"));
  if (!onWindows) {
    EXPECT_NE(fs::status(out / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(out / "rw-dos.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

TEST(Unzip, BrokenArchivesFailWithAClearError) {
  struct Case {
    const char* file;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"hostile/bad-crc.zip", "CRC error"},
           {"hostile/bad-crc-stored.zip", "CRC error"},
           {"hostile/bad-crc-parallel.zip", "CRC error"},
           {"hostile/damaged.zip", "archive entry \"data.txt\""},
           {"hostile/truncated.zip", "open "},
           {"hostile/not-a-zip.zip", "Not a zip archive"},
           {"hostile/empty-file.zip", "Not a zip archive"},
           {"hostile/missing.zip", "open "},
       }) {
    SCOPED_TRACE(c.file);
    ScratchDir tmp;
    Status s = unzipToDir(fixture(c.file), tmp / "out");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

// Writes the archive into `file` piece by piece as a download does, telling
// the streaming extraction after each piece, then finishes it.
struct Streamed {
  Status status;
  StreamingUnzip::Stats stats;
};
Streamed streamArchive(const fs::path& archive, const fs::path& file, const fs::path& target,
                       size_t piece, const BeforeWriting& beforeWriting = {}, const FreeSpace& freeSpace = {},
                       bool declareLength = false) {
  // Windows reads a plain "nul.zip" as the device NUL; the "\\?\" form
  // takes names as they are.
  fs::path source = archive;
  if (onWindows) source = fs::path(L"\\\\?\\" + fs::path(archive).make_preferred().wstring());
  std::string data = test::readFile(source);
  if (data.empty()) ADD_FAILURE() << "no data in " << toUtf8(archive);
  std::error_code ec;
  fs::create_directories(target, ec);
  StreamingUnzip stream(file, target, beforeWriting, freeSpace);
  {
    std::ofstream out(file, std::ios::binary);
    std::optional<uint64_t> length;
    if (declareLength) length = data.size();
    for (size_t at = 0; at < data.size(); at += piece) {
      out.write(data.data() + at, static_cast<std::streamsize>(std::min(piece, data.size() - at)));
      out.flush();
      // A download stops at the first error.
      if (Status s = stream.advance(std::min(data.size(), at + piece), length); !s) return {std::move(s), stream.stats()};
    }
  }
  Status s = stream.finish();
  return {std::move(s), stream.stats()};
}

TEST_P(ToolArchiveTest, StreamedWhileItArrives) {
  std::string file = GetParam().file;
  // The reader follows the local headers only where it can trust them.
  bool followed = file.find("descriptors") == std::string::npos && file.find("prepended") == std::string::npos;
  for (size_t piece : {size_t{1} << 20, size_t{16} << 10, size_t{4093}}) {
    SCOPED_TRACE(piece);
    ScratchDir tmp;
    fs::path out = tmp / "out";
    Streamed r = streamArchive(fixture("tools/" + file), tmp / "download.zip", out, piece);
    ASSERT_TRUE(r.status) << r.status.error().message();
    expectToolTree(out, GetParam().folderEntries);
    EXPECT_FALSE(r.stats.wholeAgain);
    if (followed) {
      EXPECT_GT(r.stats.streamedEntries, 0u);
      EXPECT_EQ(r.stats.keptEntries, r.stats.streamedEntries);
      EXPECT_EQ(r.stats.redoneEntries, 0u);
    } else {
      EXPECT_EQ(r.stats.streamedEntries, 0u);
      EXPECT_GT(r.stats.redoneEntries, 0u);
    }
  }
}

TEST(StreamingUnzip, ManyEntriesAsTheyArrive) {
  ScratchDir tmp;
  Streamed r = streamArchive(fixture("tools/many.zip"), tmp / "download.zip", tmp / "out", 64 << 10);
  ASSERT_TRUE(r.status) << r.status.error().message();
  expectSameTree(fixture("tools/many"), tmp / "out");
  EXPECT_EQ(r.stats.keptEntries, r.stats.streamedEntries);
  EXPECT_GT(r.stats.streamedEntries, 300u);
}

// Local headers that say something else than the central directory: the
// result is the central directory's, whatever was written on the way.
TEST(StreamingUnzip, TheCentralDirectoryWins) {
  struct Case {
    const char* file;
    std::vector<std::pair<const char*, std::string>> files;
    bool wholeAgain;
  };
  for (const auto& c : std::vector<Case>{
           {"renamed.zip", {{"ok.txt", "fine\n"}, {"central.txt", "renamed\n"}}, true},
           {"hidden.zip", {{"ok.txt", "fine\n"}, {"a.txt", "central copy\n"}}, true},
           {"local-file-central-dir.zip", {{"ok.txt", "fine\n"}, {"sub/y.txt", "y\n"}}, true},
       }) {
    SCOPED_TRACE(c.file);
    for (size_t piece : {size_t{7}, size_t{1} << 20}) {
      ScratchDir tmp;
      Streamed r = streamArchive(fixture(std::string("limits/") + c.file), tmp / "download.zip", tmp / "out", piece);
      ASSERT_TRUE(r.status) << r.status.error().message();
      std::set<std::string> want;
      for (const auto& [name, data] : c.files) {
        want.insert(name);
        EXPECT_EQ(test::readFile(tmp / "out" / fromUtf8(name)), data) << name;
      }
      EXPECT_EQ(filesBelow(tmp / "out"), want);
      EXPECT_EQ(r.stats.wholeAgain, c.wholeAgain);
      // And the same as the extraction of the complete file.
      ScratchDir plain;
      ASSERT_TRUE(unzipToDir(fixture(std::string("limits/") + c.file), plain / "out"));
      EXPECT_EQ(filesBelow(plain / "out"), want);
    }
  }
}

TEST(StreamingUnzip, AnEntryWhoseHeaderDisagreesIsWrittenAgain) {
  ScratchDir tmp;
  Streamed r = streamArchive(fixture("limits/local-size.zip"), tmp / "download.zip", tmp / "out", 100);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(test::readFile(tmp / "out/data.txt").size(), 5000u);
  EXPECT_EQ(test::readFile(tmp / "out/ok.txt"), "fine\n");
  EXPECT_FALSE(r.stats.wholeAgain);
  EXPECT_EQ(r.stats.keptEntries, 1u);
  EXPECT_EQ(r.stats.redoneEntries, 1u);
}

// A bad name in a local header fails the extraction as it does in the
// central directory, and nothing lands outside the target.
TEST(StreamingUnzip, HostileNamesFailAsTheyDo) {
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.file);
    ScratchDir tmp;
    fs::path out = tmp / "box" / "out";
    Streamed r = streamArchive(fixture(std::string("hostile/") + c.file), tmp / "download.zip", out, 16);
    EXPECT_EQ(r.status.ok(), c.ok) << (r.status ? "" : r.status.error().message());
    if (!r.status) {
      EXPECT_NE(r.status.error().message().find(c.error), std::string::npos) << r.status.error().message();
    } else {
      std::set<std::string> want;
      for (const auto& [name, data] : c.files) {
        want.insert(name);
        EXPECT_EQ(test::readFile(out / fromUtf8(name)), data) << name;
      }
      EXPECT_EQ(filesBelow(out), want);
    }
    std::vector<std::string> box;
    for (const auto& e : fs::directory_iterator(tmp / "box")) box.push_back(toUtf8(e.path().filename()));
    EXPECT_EQ(box, std::vector<std::string>{"out"});
    EXPECT_FALSE(fs::exists(fromUtf8("/quastel-evil-absolute.txt")));
  }
}

// A download that broke off: the extraction is dropped with what it wrote,
// and the next one, from a complete file, is whole.
TEST(StreamingUnzip, ABrokenDownloadAndTheNextOne) {
  ScratchDir tmp;
  std::string data = test::readFile(fixture("tools/many.zip"));
  {
    StreamingUnzip stream(tmp / "broken.zip", tmp / "first");
    fs::create_directories(tmp / "first");
    std::ofstream out(tmp / "broken.zip", std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size() / 2));
    out.flush();
    ASSERT_TRUE(stream.advance(data.size() / 2));
    // Handed to the workers; how many they wrote before the end is theirs.
    EXPECT_GT(stream.stats().streamedEntries, 100u);
  }  // the download failed: no finish(), the workers stop
  for (const auto& f : filesBelow(tmp / "first")) EXPECT_TRUE(fs::exists(fixture("tools/many") / fromUtf8(f))) << f;
  Streamed r = streamArchive(fixture("tools/many.zip"), tmp / "again.zip", tmp / "second", 256 << 10);
  ASSERT_TRUE(r.status) << r.status.error().message();
  expectSameTree(fixture("tools/many"), tmp / "second");
}

uint64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Archives that claim more than they can hold, or hold more than they claim,
// are refused before anything is written, natively and as a stream.
TEST(Unzip, ArchiveLimits) {
  struct Case {
    const char* file;
    const char* error;
    bool nothingWritten;
    // Streamed, the 100,000 empty files before the limit take minutes
    // under Wine.
    bool alsoStreamed = true;
  };
  for (const auto& c : std::vector<Case>{
           {"overlap.zip", "share their data", true},
           {"overlap-inner.zip", "share their data", true},
           {"overstated.zip", "more than its 3 compressed bytes can hold", true},
           {"stored-overstated.zip", "is stored in 100 bytes but declares 200", true},
           {"too-many.zip", "100001 entries, more than the 100000", true, false},
           // Found while written: the entry stops at its declared size.
           {"understated.zip", "\"small.txt\" holds more than its recorded 10 bytes", false},
       }) {
    SCOPED_TRACE(c.file);
    {
      ScratchDir tmp;
      Status s = unzipToDir(fixture(std::string("limits/") + c.file), tmp / "out");
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
      if (c.nothingWritten) {
        EXPECT_TRUE(filesBelow(tmp / "out").empty());
      } else {
        EXPECT_LE(sizeOf(tmp / "out/small.txt"), 10u);
      }
    }
    if (c.alsoStreamed) {
      ScratchDir tmp;
      Streamed r = streamArchive(fixture(std::string("limits/") + c.file), tmp / "download.zip", tmp / "out",
                                 64 << 10);
      ASSERT_FALSE(r.status);
      EXPECT_NE(r.status.error().message().find(c.error), std::string::npos) << r.status.error().message();
      EXPECT_LE(sizeOf(tmp / "out/small.txt"), 10u);
      EXPECT_LE(sizeOf(tmp / "out/huge.bin"), 200u);
    }
  }
}

TEST(Unzip, TheSpaceCheckComesBeforeAnyFile) {
  ScratchDir tmp;
  uint64_t asked = 0;
  auto refuse = [&](uint64_t need, uint64_t written) {
    asked = need;
    EXPECT_EQ(written, 0u);
    return Status(Error("no room"));
  };
  Status s = unzipToDir(fixture("tools/zip-deflated.zip"), tmp / "out", refuse);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no room");
  EXPECT_TRUE(filesBelow(tmp / "out").empty());
  // The tree's files in whole 4 KiB blocks: 4 MiB of text, 300 KiB of bytes,
  // the 20,002-byte executable, five small files and an empty one.
  EXPECT_EQ(asked, (4u << 20) + (300u << 10) + 20480 + 5 * 4096);
  // Streamed: what is still to be written after the stream (here all of it:
  // the reader does not follow data descriptors).
  Streamed r = streamArchive(fixture("tools/py-descriptors.zip"), tmp / "d.zip", tmp / "streamed", 64 << 10, refuse);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(asked, (4u << 20) + (300u << 10) + 5 * 4096 + 20480);
}

}  // namespace
}  // namespace quastel
