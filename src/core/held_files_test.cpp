// The sweep of the temporary folder removes only what a killed run of this
// program recorded and left: never another program's file, whatever its
// name, and never an archive of this run or of another living one.
#include "core/held_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>

#include "core/file.h"
#include "core/paths.h"
#include "support-net/scoped_env.h"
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

// The temporary folder, as the program sees it while this lives.
struct TemporaryFolder {
  TempDir tmp, app;
  test::ScopedEnv tmpdir{"TMPDIR", toUtf8(tmp.path())}, tmpW{"TMP", toUtf8(tmp.path())},
      tempW{"TEMP", toUtf8(tmp.path())};
};

TEST(HeldFiles, TheSweepRemovesOnlyRecordedArchivesOfDeadRuns) {
  TempDir elsewhere;  // made before the temporary folder is set
  TemporaryFolder folder;
  const fs::path dir = folder.tmp.path(), app = folder.app.path();
  // Other programs' files, some named exactly like ours.
  const std::set<std::string> others = {"client-backup.zip", "client-2024.zip", "client-1.zip",
                                        "notes.txt",         "client.zip",      "client-x.zip.part",
                                        "client-dir.zip"};
  for (const std::string& name : others)
    if (name != "client-dir.zip") writeFile(dir / name, "another program's " + name);
  writeFile(dir / "client-dir.zip" / "inside.txt", "a folder, not an archive");
  auto expectOthersUntouched = [&] {
    for (const std::string& name : others) {
      if (name == "client-dir.zip") continue;
      EXPECT_EQ(readFile(dir / name), "another program's " + name);
    }
    EXPECT_EQ(readFile(dir / "client-dir.zip" / "inside.txt"), "a folder, not an archive");
  };

  Result<files::File> ours = createTemporaryArchive(app);
  ASSERT_TRUE(ours) << ours.error().message();
  const fs::path oursPath = ours->path();
  ASSERT_TRUE(ours->write("this run's"));
  (void)ours->close();
  EXPECT_EQ(oursPath.parent_path(), dir);
  const std::string oursName = toUtf8(oursPath.filename());
  EXPECT_TRUE(oursName.starts_with("client-") && oursName.ends_with(".zip")) << oursName;
  EXPECT_TRUE(fs::exists(recordDir(app) / oursPath.filename()));

  // Another run, alive, with an archive of its own.
  Result<test::ChildProcess> other = test::ChildProcess::start(
      test::processChildExe(), {"temporary", toUtf8(app), toUtf8(elsewhere / "ready")});
  ASSERT_TRUE(other) << other.error().message();
  const std::string theirs = test::waitForFile(elsewhere / "ready", 20);
  ASSERT_FALSE(theirs.empty()) << "the other run never made its archive";
  const fs::path theirsPath = fromUtf8(theirs);
  // A run killed after its record, before its file: the record names a
  // file nobody made.
  writeFile(recordDir(app) / "client-99.zip", "");

  sweepTemporary(app);

  std::set<std::string> want = others;
  want.insert({oursName, toUtf8(theirsPath.filename())});
  EXPECT_EQ(namesIn(dir), want);
  expectOthersUntouched();
  EXPECT_EQ(readFile(oursPath), "this run's");
  EXPECT_FALSE(fs::exists(recordDir(app) / "client-99.zip"));

  // Once the other run has died, its archive is a leftover: swept, with its
  // record; ours stays until this run removes it.
  other->kill();
  sweepTemporary(app);
  EXPECT_FALSE(fs::exists(theirsPath));
  EXPECT_FALSE(fs::exists(recordDir(app) / theirsPath.filename()));
  EXPECT_TRUE(fs::exists(oursPath));
  heldfiles::remove(oursPath);
  EXPECT_FALSE(fs::exists(oursPath));
  sweepTemporary(app);
  EXPECT_TRUE(fs::is_empty(recordDir(app)));
  EXPECT_EQ(namesIn(dir), others);
  expectOthersUntouched();
}

// A name another program has taken already is never taken over: the
// archive gets another name and that file stays as it was.
TEST(HeldFiles, ATemporaryArchiveNeverTakesAnotherProgramsFile) {
  TemporaryFolder folder;
  for (int i = 0; i < 20; ++i) {
    Result<files::File> made = createTemporaryArchive(folder.app.path());
    ASSERT_TRUE(made) << made.error().message();
    const fs::path path = made->path();
    (void)made->close();
    EXPECT_EQ(readFile(path), "");
    heldfiles::remove(path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(recordDir(folder.app.path()) / path.filename()));
  }
}

// Sweeps side by side with the making and removal of archives (a run
// starting while another makes its delta's image): a sweep may take a
// record in the moment between its creation and its hold, never an
// archive that has been made, and never leaves a made archive unrecorded.
TEST(HeldFiles, SweepsBesideTheMakingOfArchivesNeverTakeOne) {
  TemporaryFolder folder;
  const fs::path app = folder.app.path();
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) sweepTemporary(app);
  });
  for (int i = 0; i < 300; ++i) {
    Result<files::File> made = createTemporaryArchive(app);
    ASSERT_TRUE(made) << made.error().message();
    const fs::path path = made->path();
    ASSERT_TRUE(made->write("made"));
    ASSERT_TRUE(made->close());
    EXPECT_EQ(readFile(path), "made");
    EXPECT_TRUE(fs::exists(recordDir(app) / path.filename())) << "unrecorded: " << toUtf8(path);
    heldfiles::remove(path);
  }
  done = true;
  sweeper.join();
  EXPECT_TRUE(namesIn(folder.tmp.path()).empty());
}

// A download kept for the next run: held against sweeps while this run
// writes it, left in place at the end of the run, free once released.
TEST(HeldFiles, AKeptFileIsHeldWhileItsRunLivesAndOutlivesIt) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  writeFile(dir / "client-kept.zip", "kept");
  ASSERT_TRUE(holdKept(dir / "client-kept.zip"));
  removeAll();  // the end of the run
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"client-kept.zip"});
  // Still held: the clean-up of a run that would not know it leaves it.
  EXPECT_FALSE(files::holdExclusive(dir / "client-kept.zip").ok());
  release(dir / "client-kept.zip");
  EXPECT_EQ(readFile(dir / "client-kept.zip"), "kept");
  EXPECT_TRUE(files::holdExclusive(dir / "client-kept.zip").ok());
  ASSERT_TRUE(holdKept(dir / "client-kept.zip"));
  heldfiles::remove(dir / "client-kept.zip");
  EXPECT_TRUE(namesIn(dir).empty());
}

#ifndef _WIN32
// A link where a dead run's archive was is removed at most itself, and one
// nobody recorded not at all: the file it points at stays.
TEST(HeldFiles, TheSweepNeverRemovesWhatALinkPointsAt) {
  TempDir user;
  TemporaryFolder folder;
  writeFile(user / "precious.zip", "the user's archive");
  writeFile(recordDir(folder.app.path()) / "client-7.zip", "");
  fs::create_symlink(user / "precious.zip", folder.tmp / "client-7.zip");
  fs::create_symlink(user / "precious.zip", folder.tmp / "client-link.zip");
  sweepTemporary(folder.app.path());
  EXPECT_EQ(readFile(user / "precious.zip"), "the user's archive");
  EXPECT_EQ(namesIn(folder.tmp.path()), std::set<std::string>{"client-link.zip"});
}
#endif

}  // namespace
}  // namespace quastel::heldfiles
