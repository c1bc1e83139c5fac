// removeTree removes a link inside the tree, never what it points at: a
// client folder holding a link to the user's files (planted, or unpacked by
// an older program) must not take those files with it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/paths.h"
#include "support/child_process.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#endif

namespace quastel::files {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// What lies outside the tree, and must all be there afterwards.
struct Outside {
  explicit Outside(const fs::path& dir) : dir(dir) {
    writeFile(dir / "keep.txt", "the user's file");
    writeFile(dir / "sub" / "deep.txt", "deeper");
  }
  void expectWhole() const {
    EXPECT_EQ(readFile(dir / "keep.txt"), "the user's file");
    EXPECT_EQ(readFile(dir / "sub" / "deep.txt"), "deeper");
  }
  fs::path dir;
};

#ifdef _WIN32
// A junction (mount point) at `link` to the folder `target`, as mklink /J
// makes one. False where the system does not take it (Wine 8).
bool makeJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring print = target.wstring(), sub = L"\\??\\" + print;
  // REPARSE_DATA_BUFFER's mount point form: tag, length, reserved, then four
  // name offsets and lengths and the two names, each ending in a NUL.
  std::vector<WCHAR> names(sub.begin(), sub.end());
  names.push_back(0);
  names.insert(names.end(), print.begin(), print.end());
  names.push_back(0);
  const WORD namesBytes = static_cast<WORD>(names.size() * sizeof(WCHAR));
  std::vector<unsigned char> buf(8 + 8 + namesBytes);
  auto put16 = [&](size_t at, size_t v) {
    const WORD w = static_cast<WORD>(v);
    std::memcpy(buf.data() + at, &w, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, 8 + namesBytes);
  put16(8, 0);
  put16(10, sub.size() * sizeof(WCHAR));
  put16(12, (sub.size() + 1) * sizeof(WCHAR));
  put16(14, print.size() * sizeof(WCHAR));
  std::memcpy(buf.data() + 16, names.data(), namesBytes);
  DWORD n = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                  static_cast<DWORD>(buf.size()), nullptr, 0, &n, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

bool isReparsePoint(const fs::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Under Wine, where neither a junction nor a symbolic link can be made
// through Windows (Wine 8 refuses the one and does nothing for the other),
// a link of the host's file system is what such a link is to the program: a
// folder that is a reparse point. Made by the host's ln.
bool makeHostLink(const fs::path& link, const fs::path& target) {
  Result<std::string> unixLink = test::unixPath(link.parent_path()),
                      unixTarget = test::unixPath(target);
  if (!unixLink || !unixTarget) return false;
  auto ln = test::ChildProcess::startHostProgram(
      "/bin/ln", {"-s", *unixTarget, *unixLink + "/" + toUtf8(link.filename())});
  if (!ln) return false;
  // Wine cannot wait for a host program: the link's appearance is the sign.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (isReparsePoint(link)) return true;
  return false;
}

// Removes a host link that Wine cannot remove (by the host's rm), so that
// the test's folder goes with the test.
void removeHostLink(const fs::path& link) {
  Result<std::string> unixLink = test::unixPath(link);
  if (!unixLink) return;
  auto rm = test::ChildProcess::startHostProgram("/bin/rm", {"-f", *unixLink});
  if (!rm) return;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until && isReparsePoint(link);
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
  }
}

// A directory symbolic link, or (Wine) the host's link.
bool makeDirectoryLink(const fs::path& link, const fs::path& target) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY |
                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      isReparsePoint(link))
    return true;
  return makeHostLink(link, target);
}
#endif

TEST(RemoveTree, RemovesLinksAndNeverWhatTheyPointAt) {
  TempDir tmp;
  Outside outside(tmp / "outside");
  const fs::path tree = tmp / "Versions" / "v1";
  writeFile(tree / "QuastelPlayer.exe", "client");
  writeFile(tree / "content" / "a.txt", "a");
  struct Link {
    const char* what;
    fs::path at;
  };
  std::vector<Link> links;
  bool hostLinks = false;  // Wine: links of the host's file system
#ifdef _WIN32
  const fs::path junction = tree / "content" / "junction";
  if (makeJunction(junction, outside.dir)) {
    links.push_back({"junction", junction});
  } else if (makeHostLink(junction, outside.dir)) {
    links.push_back({"junction (the host's link)", junction});
    hostLinks = true;
  }
  const fs::path dirLink = tree / "dir link";
  if (makeDirectoryLink(dirLink, outside.dir / "sub")) links.push_back({"directory link", dirLink});
  const fs::path topLink = tree / "top";
  if (makeDirectoryLink(topLink, tmp.path()))
    links.push_back({"link to the tree's own parent", topLink});
  ASSERT_EQ(links.size(), 3u) << "no link could be made here";
  for (const Link& l : links) ASSERT_TRUE(isReparsePoint(l.at)) << l.what;
#else
  fs::create_directory_symlink(outside.dir, tree / "content" / "dir link");
  fs::create_symlink(outside.dir / "keep.txt", tree / "file link");
  fs::create_directory_symlink(tmp.path(), tree / "top");
  fs::create_symlink(tmp / "nothing", tree / "dangling");
  links = {{"directory link", tree / "content" / "dir link"},
           {"file link", tree / "file link"},
           {"link to the tree's own parent", tree / "top"},
           {"dangling link", tree / "dangling"}};
  for (const Link& l : links) ASSERT_TRUE(fs::is_symlink(l.at)) << l.what;
#endif
  // Seen through the link, the user's file is there.
  EXPECT_EQ(readFile(links[0].at / "keep.txt"), "the user's file");

  Status removed = removeTree(tree);
  outside.expectWhole();
  EXPECT_TRUE(fs::exists(tmp / "Versions"));
  std::error_code ec;
  if (!hostLinks) {
    EXPECT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree, ec))) << "the tree is still there";
    return;
  }
  // Wine 8 removes no host link to a folder (it deletes through the link,
  // which the folder's content refuses): the removal fails on a link, and
  // everything of the tree but the links and the folders holding them is
  // gone.
  EXPECT_FALSE(removed);
  if (!removed) {
    EXPECT_TRUE(removed.error().message().starts_with("remove ")) << removed.error().message();
  }
  EXPECT_FALSE(fs::exists(tree / "QuastelPlayer.exe"));
  EXPECT_FALSE(fs::exists(tree / "content" / "a.txt"));
#ifdef _WIN32
  for (const Link& l : links) removeHostLink(l.at);
#endif
}

}  // namespace
}  // namespace quastel::files
