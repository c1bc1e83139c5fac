// The sweep of the temporary folder removes only what a killed run left: an
// unheld "client-*.zip" of the program's own naming. Archives held by this
// process or another living one, and everything else a user keeps there,
// stay.
#include "core/held_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/file.h"
#include "core/paths.h"
#include "support/child_process.h"
#include "support/observed_start.h"
#include "support/temp_dir.h"

namespace quastel::heldfiles {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(toUtf8(e.path().filename()));
  return names;
}

TEST(HeldFiles, TheSweepRemovesOnlyUnheldArchivesOfTheProgramsOwn) {
  TempDir tmp, elsewhere;
  const fs::path dir = tmp.path();
  writeFile(dir / "client-killed.zip", "left by a killed run");
  writeFile(dir / "client-a1b2.zip", "left by another killed run");
  writeFile(dir / "client-ours.zip", "this run's");
  ASSERT_TRUE(hold(dir / "client-ours.zip"));
  // Another run, alive, holding its archive.
  writeFile(dir / "client-theirs.zip", "a living run's");
  Result<test::ChildProcess> other = test::ChildProcess::start(
      test::processChildExe(),
      {"hold", toUtf8(dir / "client-theirs.zip"), toUtf8(elsewhere / "ready")});
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(test::waitForFile(elsewhere / "ready", 20), "held") << "the other run never held its archive";
  // The user's own things, some named nearly like ours.
  const std::set<std::string> users = {"notes.txt",       "client.zip",       "client-x.zip.part",
                                       "Client-Up.zip",   "myclient-1.zip",   "client-2.zipx",
                                       "client-dir.zip"};
  for (const std::string& name : users)
    if (name != "client-dir.zip") writeFile(dir / name, "the user's " + name);
  writeFile(dir / "client-dir.zip" / "inside.txt", "a folder, not an archive");

  sweep(dir, "client-", ".zip");

  std::set<std::string> want = users;
  want.insert({"client-ours.zip", "client-theirs.zip"});
  EXPECT_EQ(namesIn(dir), want);
  for (const std::string& name : users) {
    if (name != "client-dir.zip") {
      EXPECT_EQ(readFile(dir / name), "the user's " + name);
    }
  }
  EXPECT_EQ(readFile(dir / "client-dir.zip" / "inside.txt"), "a folder, not an archive");
  EXPECT_EQ(readFile(dir / "client-ours.zip"), "this run's");
  EXPECT_EQ(readFile(dir / "client-theirs.zip"), "a living run's");

  // Once the other run has died, its archive is a leftover like any other.
  other->kill();
  sweep(dir, "client-", ".zip");
  EXPECT_FALSE(fs::exists(dir / "client-theirs.zip"));
  EXPECT_TRUE(fs::exists(dir / "client-ours.zip"));
  heldfiles::remove(dir / "client-ours.zip");
  EXPECT_FALSE(fs::exists(dir / "client-ours.zip"));
}

// A download kept for the next run: held against sweeps while this run
// writes it, left in place at the end of the run, free once released.
TEST(HeldFiles, AKeptFileIsHeldWhileItsRunLivesAndOutlivesIt) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  writeFile(dir / "client-kept.zip", "kept");
  ASSERT_TRUE(holdKept(dir / "client-kept.zip"));
  sweep(dir, "client-", ".zip");
  removeAll();  // the end of the run
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"client-kept.zip"});
  // Still held: the sweep of a run that would not know it leaves it.
  EXPECT_FALSE(files::holdExclusive(dir / "client-kept.zip").ok());
  release(dir / "client-kept.zip");
  EXPECT_EQ(readFile(dir / "client-kept.zip"), "kept");
  EXPECT_TRUE(files::holdExclusive(dir / "client-kept.zip").ok());
  ASSERT_TRUE(holdKept(dir / "client-kept.zip"));
  heldfiles::remove(dir / "client-kept.zip");
  EXPECT_TRUE(namesIn(dir).empty());
}

#ifndef _WIN32
// A link named like an archive is removed at most itself: the user's file
// it points at stays.
TEST(HeldFiles, TheSweepNeverRemovesWhatALinkPointsAt) {
  TempDir tmp, user;
  writeFile(user / "precious.zip", "the user's archive");
  fs::create_symlink(user / "precious.zip", tmp / "client-link.zip");
  sweep(tmp.path(), "client-", ".zip");
  EXPECT_EQ(readFile(user / "precious.zip"), "the user's archive");
}
#endif

}  // namespace
}  // namespace quastel::heldfiles
