#include "zip/unzip.h"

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

// On Windows in the "\\?\" form, so paths past 260 characters are seen too.
fs::path longForm(const fs::path& p) {
  if (!onWindows) return p;
  return fs::path(L"\\\\?\\" + fs::path(p).make_preferred().wstring());
}

// Relative paths of the regular files below `root`, "/"-separated.
std::set<std::string> filesBelow(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  const fs::path root = longForm(dir);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Cut off as a string: lexically_relative does not take the "\\?\" form.
    if (it->is_regular_file())
      out.insert(fromUtf8Generic(fs::path(it->path().native().substr(root.native().size() + 1))));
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

namespace quastel {
namespace {

// Both extractions of one archive: the whole file, and streamed in `piece`s.
struct BothWays {
  Status whole;
  Streamed streamed;
};
BothWays extractBothWays(const fs::path& archive, const fs::path& tmp, size_t piece) {
  BothWays r{unzipToDir(archive, tmp / "whole"), {}};
  r.streamed = streamArchive(archive, tmp / "download.zip", tmp / "streamed", piece);
  return r;
}

// Archives whose directory two readers could read differently are refused
// whole, by both extractions, before the first file of the plain one.
TEST(Unzip, OneCentralDirectory) {
  struct Case {
    const char* file;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"two-ends.zip", "more than one end record that could be its own"},
           {"decoy-comment.zip", "end record's comment holds another end record"},
           {"zip64-disagrees.zip", "zip64 end record disagrees with its end record"},
           // libzip would extract another "a.txt", from before the archive.
           {"inner-directory.zip", "central directory reads two ways at entry \"a.txt\""},
       }) {
    SCOPED_TRACE(c.file);
    for (size_t piece : {size_t{7}, size_t{1} << 20}) {
      ScratchDir tmp;
      BothWays r = extractBothWays(fixture(std::string("directory/") + c.file), tmp.path(), piece);
      ASSERT_FALSE(r.whole);
      EXPECT_NE(r.whole.error().message().find(c.error), std::string::npos) << r.whole.error().message();
      EXPECT_TRUE(filesBelow(tmp / "whole").empty());
      ASSERT_FALSE(r.streamed.status);
      EXPECT_EQ(r.streamed.status.error().message(), r.whole.error().message());
    }
  }
}

// An archive stored inside the archive has an end record of its own, in the
// outer archive's tail: no second end record of the outer one.
TEST(Unzip, StoredArchivesInsideInstall) {
  for (const char* file : {"zip-inner.zip", "7z-inner.zip", "py-inner.zip"}) {
    SCOPED_TRACE(file);
    ScratchDir tmp;
    BothWays r = extractBothWays(fixture(std::string("directory/") + file), tmp.path(), 100);
    ASSERT_TRUE(r.whole) << r.whole.error().message();
    expectSameTree(fixture("directory/innertree"), tmp / "whole");
    ASSERT_TRUE(r.streamed.status) << r.streamed.status.error().message();
    expectSameTree(fixture("directory/innertree"), tmp / "streamed");
    EXPECT_EQ(r.streamed.stats.keptEntries, 2u);
  }
}

// Names are bounded before anything is made of them: 4,096 bytes, 255 bytes
// an element, 128 levels.
TEST(Unzip, NameBounds) {
  struct Case {
    const char* file;
    const char* error;  // empty: installs
    std::string name = {}, data = {};  // what it installs beside ok.txt
  };
  std::string deep;
  for (int i = 0; i < 127; ++i) deep += "d/";
  for (const auto& c : std::vector<Case>{
           {"deep-ok.zip", "", deep + "x.txt", "deep\n"},
           {"element-ok.zip", "", std::string(255, 'e'), "long\n"},
           {"deep.zip", "lies more than 128 folders deep"},
           {"element.zip", "has a name element of 256 bytes, more than the 255 one may have"},
           {"name.zip", "name of 4116 bytes, more than the 4096 a name may have"},
           // 65,000 bytes in 32,500 levels: refused at once, without a
           // folder's worth of bookkeeping per level.
           {"huge-name.zip", "name of 64998 bytes, more than the 4096 a name may have"},
       }) {
    SCOPED_TRACE(c.file);
    ScratchDir tmp;
    BothWays r = extractBothWays(fixture(std::string("names/") + c.file), tmp.path(), 64);
    if (*c.error == 0) {
      ASSERT_TRUE(r.whole) << r.whole.error().message();
      ASSERT_TRUE(r.streamed.status) << r.streamed.status.error().message();
      // Read through the file layer: past 260 characters on Windows.
      for (const char* out : {"whole", "streamed"}) {
        auto got = files::readWholeFile(tmp / out / fromUtf8(c.name), 100);
        ASSERT_TRUE(got) << out << ": " << got.error().message();
        EXPECT_EQ(*got, c.data) << out;
        EXPECT_EQ(test::readFile(tmp / out / "ok.txt"), "fine\n");
      }
      continue;
    }
    ASSERT_FALSE(r.whole);
    EXPECT_NE(r.whole.error().message().find(c.error), std::string::npos) << r.whole.error().message();
    EXPECT_TRUE(filesBelow(tmp / "whole").empty());
    ASSERT_FALSE(r.streamed.status);
    EXPECT_NE(r.streamed.status.error().message().find(c.error), std::string::npos)
        << r.streamed.status.error().message();
  }
}

// A short name NAME~N.EXT beside a long name it can stand for would be one
// file on Windows, whichever came first: refused there. Elsewhere they are
// two files.
TEST(Unzip, ShortNameAliases) {
  struct Case {
    const char* file;
    bool aliases;
    std::set<std::string> files;
  };
  for (const auto& c : std::vector<Case>{
           {"alias.zip", true, {"QuastelPlayerWin.exe", "QUASTE~1.EXE"}},
           {"alias-folder.zip", true, {"Program Files/a.txt", "PROGRA~1/b.txt"}},
           {"alias-hashed.zip", true, {"QuastelPlayerWin.exe", "QU1A2B~1.EXE"}},
           // Nothing beside them they could stand for (another extension,
           // another folder).
           {"alias-none.zip", false, {"readme.txt", "DATA~1.TXT", "sub/QUASTE~1.EXE", "QuastelPlayerWin.dll"}},
       }) {
    SCOPED_TRACE(c.file);
    ScratchDir tmp;
    BothWays r = extractBothWays(fixture(std::string("names/") + c.file), tmp.path(), 16);
    if (c.aliases && onWindows) {
      ASSERT_FALSE(r.whole);
      EXPECT_NE(r.whole.error().message().find("would be one file on Windows"), std::string::npos)
          << r.whole.error().message();
      EXPECT_TRUE(filesBelow(tmp / "whole").empty());
      ASSERT_FALSE(r.streamed.status);
      EXPECT_EQ(r.streamed.status.error().message(), r.whole.error().message());
    } else {
      ASSERT_TRUE(r.whole) << r.whole.error().message();
      EXPECT_EQ(filesBelow(tmp / "whole"), c.files);
      ASSERT_TRUE(r.streamed.status) << r.streamed.status.error().message();
      EXPECT_EQ(filesBelow(tmp / "streamed"), c.files);
    }
  }
}

// Entries the program does not read (encrypted, or compressed with a method
// other than stored and deflate), as zip and 7z make them: refused by both
// extractions before anything is written.
TEST(Unzip, EncryptedAndOtherMethodsAreRefused) {
  struct Case {
    const char* file;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"encrypted-zip.zip", "\"readme.txt\" is encrypted"},
           {"encrypted-7z.zip", "\"readme.txt\" is encrypted"},
           {"aes-7z.zip", "\"readme.txt\" is encrypted"},
           {"bzip2-zip.zip", "\"readme.txt\" is compressed with method 12, which this program does not read"},
           {"lzma-7z.zip", "\"readme.txt\" is compressed with method 14, which this program does not read"},
           {"ppmd-7z.zip", "\"readme.txt\" is compressed with method 98, which this program does not read"},
       }) {
    SCOPED_TRACE(c.file);
    ScratchDir tmp;
    BothWays r = extractBothWays(fixture(std::string("names/") + c.file), tmp.path(), 16);
    ASSERT_FALSE(r.whole);
    EXPECT_NE(r.whole.error().message().find(c.error), std::string::npos) << r.whole.error().message();
    ASSERT_FALSE(r.streamed.status);
    EXPECT_EQ(r.streamed.status.error().message(), r.whole.error().message());
    EXPECT_TRUE(filesBelow(tmp / "whole").empty());
    EXPECT_TRUE(filesBelow(tmp / "streamed").empty());
  }
}

size_t foldersBelow(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_directory()) ++n;
  return n;
}

// 4,200 folders that only the local headers list: the stream makes no more
// than its bound of them before the central directory is read, and none
// stays once it has been.
TEST(StreamingUnzip, FoldersOnlyLocalHeadersList) {
  ScratchDir tmp;
  std::string data = test::readFile(fixture("names/local-folders.zip"));
  const size_t directory = data.find("PK\x01\x02");
  ASSERT_NE(directory, std::string::npos);
  fs::create_directories(tmp / "out");
  StreamingUnzip stream(tmp / "download.zip", tmp / "out");
  std::ofstream out(tmp / "download.zip", std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(directory));
  out.flush();
  ASSERT_TRUE(stream.advance(directory));
  EXPECT_GT(foldersBelow(tmp / "out"), 0u);
  EXPECT_LE(foldersBelow(tmp / "out"), maxStreamedFolders);
  out.write(data.data() + directory, static_cast<std::streamsize>(data.size() - directory));
  out.close();
  ASSERT_TRUE(stream.advance(data.size()));
  Status s = stream.finish();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(filesBelow(tmp / "out"), (std::set<std::string>{"ok.txt", "sub/y.txt"}));
  EXPECT_EQ(foldersBelow(tmp / "out"), 1u);
}

// Folders count toward the entries an archive may hold: past 100,000 local
// headers the stream follows no further, though they name one folder.
TEST(StreamingUnzip, FoldersCountTowardTheEntries) {
  ScratchDir tmp;
  Streamed r = streamArchive(fixture("names/local-entries.zip"), tmp / "download.zip", tmp / "out", 1 << 20);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(filesBelow(tmp / "out"), std::set<std::string>{"x.txt"});
  EXPECT_EQ(r.stats.streamedEntries, 0u);
  EXPECT_EQ(r.stats.redoneEntries, 1u);
}

// Inflated, the entry fills the stream's 1 MiB buffer exactly as its last
// input byte is taken; the rest comes on the next turn, and the entry stays
// as streamed.
TEST(StreamingUnzip, AnEntryThatFillsTheBufferAsItsInputEnds) {
  ScratchDir tmp;
  Streamed r = streamArchive(fixture("names/buffer-edge.zip"), tmp / "download.zip", tmp / "out", 4096);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(test::readFile(tmp / "out/edge.bin"), std::string((1 << 20) + 26, '\0'));
  EXPECT_EQ(r.stats.streamedEntries, 2u);
  EXPECT_EQ(r.stats.keptEntries, 2u);
  EXPECT_EQ(r.stats.redoneEntries, 0u);
}

// The edges of the streaming inflate, for entries too big to be inflated
// whole: a stream that ends exactly at the end of an input buffer, or just
// past it, is kept as streamed; a stream cut short, or followed by bytes
// that its recorded size counts, is not (finish() writes the entry again
// from the archive, and the result is the whole extraction's).
TEST(StreamingUnzip, StreamEdges) {
  struct Case {
    const char* file;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {"names/input-edge-1048576.zip", true},
           {"names/input-edge-1048579.zip", true},
           {"names/input-edge-2097152.zip", true},
           {"hostile/stream-cut.zip", false},
           {"hostile/stream-trailing.zip", false},
       }) {
    SCOPED_TRACE(c.file);
    ScratchDir tmp;
    Status whole = unzipToDir(fixture(c.file), tmp / "whole");
    Streamed r = streamArchive(fixture(c.file), tmp / "download.zip", tmp / "out", 64 << 10);
    ASSERT_EQ(bool(r.status), bool(whole)) << (whole ? r.status.error().message() : whole.error().message());
    EXPECT_EQ(r.stats.streamedEntries, 2u);
    EXPECT_EQ(r.stats.keptEntries, c.kept ? 2u : 1u);
    EXPECT_EQ(r.stats.redoneEntries, c.kept ? 0u : 1u);
    if (whole) {
      EXPECT_EQ(filesBelow(tmp / "out"), filesBelow(tmp / "whole"));
      for (const auto& f : filesBelow(tmp / "whole"))
        EXPECT_EQ(test::readFile(tmp / "out" / f), test::readFile(tmp / "whole" / f)) << f;
    }
  }
}

// The room is asked for before the bytes: with the reply's length before the
// first entry (the archive's own size is the least its entries take), then
// as each entry's declared size arrives. A shortage stops the stream at once
// (advance() says so, for the download to stop) with the check's error.
TEST(StreamingUnzip, FreeSpaceBeforeTheBytes) {
  struct Case {
    uint64_t free;
    uint64_t filesAtMost;  // bytes the stream may have written
  };
  const uint64_t archive = sizeOf(fixture("tools/zip-deflated.zip"));
  for (const auto& c : std::vector<Case>{
           {archive / 2, 0},        // short for the archive itself: nothing written
           {2u << 20, 2u << 20},    // room for the archive, not for the 4 MiB text in it
       }) {
    SCOPED_TRACE(c.free);
    ScratchDir tmp;
    uint64_t asked = 0;
    auto check = [&](uint64_t need, uint64_t) {
      asked = need;
      return need > c.free ? Status(Error("no room")) : Status();
    };
    auto free = [&]() -> Result<uint64_t> { return c.free; };
    Streamed r = streamArchive(fixture("tools/zip-deflated.zip"), tmp / "download.zip", tmp / "out", 16 << 10,
                               check, free, true);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "no room");
    EXPECT_GT(asked, c.free);
    uint64_t written = 0;
    for (const auto& f : filesBelow(tmp / "out")) written += sizeOf(tmp / "out" / fromUtf8(f));
    EXPECT_LE(written, c.filesAtMost);
    EXPECT_FALSE(fs::exists(tmp / "out/content/big.txt"));
  }
  // With the room there is, the same archive streams whole.
  ScratchDir tmp;
  auto check = [](uint64_t need, uint64_t) { return need > (64u << 20) ? Status(Error("no room")) : Status(); };
  Streamed r = streamArchive(fixture("tools/zip-deflated.zip"), tmp / "download.zip", tmp / "out", 16 << 10, check,
                             [] { return Result<uint64_t>(64u << 20); }, true);
  ASSERT_TRUE(r.status) << r.status.error().message();
  expectToolTree(tmp / "out", true);
  EXPECT_EQ(r.stats.keptEntries, r.stats.streamedEntries);
}

}  // namespace
}  // namespace quastel
