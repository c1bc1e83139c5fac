#include "install/unzip.h"

#include <gtest/gtest.h>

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
  fs::path tree = fixture("tools/tree");
  expectSameTree(tree, out);
  // Folders that hold no file come only from folder entries.
  EXPECT_EQ(fs::is_directory(out / "emptydir"), GetParam().folderEntries);
  EXPECT_FALSE(ownerWritable(out / "readonly.txt"));
  EXPECT_TRUE(ownerWritable(out / "readme.txt"));
  if (!onWindows) {
    EXPECT_NE(fs::status(out / "QuastelPlayerWin.exe").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(fs::status(out / "readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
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
                                         ToolArchive{"py-zip64.zip", false}),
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

}  // namespace
}  // namespace quastel
