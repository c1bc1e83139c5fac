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
#include "support/links.h"
#include "support/temp_dir.h"


namespace quastel::files {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
#ifdef _WIN32
using test::isReparsePoint;
using test::makeDirectoryLink;
using test::makeHostLink;
using test::makeJunction;
using test::removeHostLink;
#endif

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
