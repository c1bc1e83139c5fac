// The uninstaller as users meet it: the built program, copied into an app
// folder "Quastel" that holds an installation, started with "/S".
#include "uninstall/uninstaller_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/file.h"
#include "core/layout.h"
#include "core/paths.h"
#include "uninstall/uninstaller_image.h"

namespace quastel::uninstall::test {

namespace {

using quastel::test::ChildProcess;
using quastel::test::readFile;
using quastel::test::writeFile;

// Names the installation holds, relative to the app folder.
const char* const installed[] = {
    "Versions/1.0.0/version.txt",
    "Versions/1.0.0/Client2016/QuastelPlayerWin.exe",
    "Versions/1.0.0/Client2016/content/data.bin",
    "Versions/0.9.0/removal-pending",
    "Versions/1.0.0/Client2016.partial/half.bin",
    "Downloads/1.0.0-2016Client-Windows.zip.partial",
    "Downloads/1.0.0-2016Client-Windows.zip.partial.info",
    "Temporary/client-5.zip",
    "Logs/Quastel-20260101-120000-1.log",
    "client-1.log",
    "Quastel.exe",
    "Quastel.exe.old",
    "Uninstall.exe",
};

// An error while looking counts as absent, so a path whose folder has gone too gives false instead
// of an exception.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

TEST(Uninstaller, QuietlyRemovesTheInstallationThenItselfAndTheFolder) {
  Installation inst;
  // A killed run's temporary archive, recorded in the app folder; and other
  // programs' files named like it, which stay.
  fs::path archive = inst.temp() / "client-123.zip";
  writeFile(archive, "partial");
  // The record is an empty file of the archive's own name. Of the others, client-124.zip has the
  // same form of name and differs only in having no record here.
  writeFile(inst.app() / "Temporary" / "client-123.zip", "");
  const char* const others[] = {"client-backup.zip", "client-2024.zip", "client-124.zip"};
  for (const char* name : others) writeFile(inst.temp() / name, name);

  // The installation also records client-5.zip, which has no archive in the temporary folder: such
  // a record must not make the removal fail.
  Outcome out = inst.run({"/S"});
  ASSERT_EQ(out.status, exitRemoved) << out.err;
  // The folder goes once the uninstaller itself has ended (on Windows, from
  // its temporary copy, which goes too).
  EXPECT_TRUE(waitGone(inst.app())) << listing(inst.app());
  EXPECT_FALSE(present(archive));
  for (const char* name : others) EXPECT_EQ(readFile(inst.temp() / name), name);
  EXPECT_TRUE(waitFor([&] { return leftoverCopies(inst.temp()).empty(); }))
      << leftoverCopies(inst.temp()).front();
}

TEST(Uninstaller, LeavesWhatIsNotItsOwn) {
  Installation inst;
  writeFile(inst.app() / "notes.txt", "mine");
  writeFile(inst.app() / "Mods" / "mod.txt", "mine too");

  Outcome out = inst.run({"/s"});
  ASSERT_EQ(out.status, exitRemoved) << out.err;
  // The folder itself cannot be waited for, since notes.txt and Mods keep it. On Linux the program
  // removes its own file after the rest, so the checks below hold once it is gone.
  EXPECT_TRUE(waitGone(inst.app() / "Uninstall.exe"));
  for (const char* name : installed) EXPECT_FALSE(present(inst.app() / name)) << name;
  EXPECT_FALSE(present(inst.app() / "install.lock"));
  EXPECT_EQ(readFile(inst.app() / "notes.txt"), "mine");
  EXPECT_EQ(readFile(inst.app() / "Mods" / "mod.txt"), "mine too");
}

// While the client or a bootstrapper of the folder runs, the uninstaller
// says so and removes nothing at all.
TEST(Uninstaller, RefusesWhileTheClientOrABootstrapperRuns) {
  struct Case {
    const char* name;
    // Makes the folder busy; what it returns keeps it busy while it lives.
    std::function<std::shared_ptr<void>(const fs::path& app)> busy;
    const char* says;
  };
  auto running = [](const char* exe) {
    return [exe](const fs::path& app) -> std::shared_ptr<void> {
      // The program runs from its path inside the app folder, which is what the Linux uninstaller
      // reads from /proc/<pid>/exe. As shared_ptr<void> the holder still destroys a ChildProcess
      // or a File properly.
      auto child = std::make_shared<ChildProcess>(startSleeping(app / exe));
      EXPECT_TRUE(waitFor([&] { return !child->exited(); }));
      return child;
    };
  };
  Case cases[] = {
      {"the client runs", running("Versions/1.0.0/Client2016/QuastelPlayerWin.exe"),
       "while the game is running"},
      {"a bootstrapper runs from the copy", running("Quastel.exe"),
       "while the Quastel Installer is running"},
      {"a bootstrapper from elsewhere writes its log",
       [](const fs::path& app) -> std::shared_ptr<void> {
         // As every run opens its log file.
         auto log = files::createNew(app / "Logs", "Quastel-", ".log", {.mode = 0644});
         EXPECT_TRUE(log) << log.error().message();
         // The open file belongs to this test process, whose program lies outside the app folder,
         // so on Linux only its /proc/<pid>/fd entry gives it away.
         return std::make_shared<files::File>(std::move(*log));
       },
       "while the Quastel Installer is running"},
      {"an installation holds the install lock",
       [](const fs::path& app) -> std::shared_ptr<void> {
         // Nothing runs from the folder and no log is open here, so the refusal has to come from
         // trying the lock.
         auto lock = files::holdExclusive(app / "install.lock");
         EXPECT_TRUE(lock) << lock.error().message();
         return std::make_shared<files::File>(std::move(*lock));
       },
       "while the Quastel Installer is running"},
  };
  for (const Case& c : cases) {
    Installation inst;
    // Declared after inst, so destroyed before it: the program, log or lock is let go before the
    // installation's folder.
    std::shared_ptr<void> holder = c.busy(inst.app());
    // Looked at once the folder is busy: the case that holds the lock has its file by now, and the
    // refused run must neither remove that one nor leave a new one in the other cases.
    bool lockWasThere = present(inst.app() / "install.lock");
    Outcome out = inst.run({"/S"});
    EXPECT_EQ(out.status, exitInUse) << c.name << ": " << out.err;
    EXPECT_NE(out.err.find(c.says), std::string::npos) << c.name << ": " << out.err;
    EXPECT_NE(out.err.find("Nothing was removed"), std::string::npos) << c.name;
    for (const char* name : installed) EXPECT_TRUE(present(inst.app() / name)) << c.name << ": " << name;
    EXPECT_EQ(present(inst.app() / "install.lock"), lockWasThere) << c.name;
    EXPECT_TRUE(inst.registrationIntact()) << c.name;
  }
}

TEST(Uninstaller, WorksOnlyInsideAQuastelFolder) {
  // The switch is valid and the files are complete, so the folder's name is the only reason to
  // refuse.
  Installation inst("Other");
  Outcome out = inst.run({"/S"});
  EXPECT_EQ(out.status, exitMisplaced) << out.err;
  for (const char* name : installed) EXPECT_TRUE(present(inst.app() / name)) << name;

  // Here the folder is right and the argument is wrong: a leading "/S" must not start the removal
  // before the rest is read.
  Installation asked;
  out = asked.run({"/S", "--everything"});
  EXPECT_EQ(out.status, exitMisplaced) << out.err;
  EXPECT_NE(out.err.find("Unknown argument: --everything"), std::string::npos) << out.err;
  EXPECT_TRUE(present(asked.app() / "Versions"));
}

TEST(Uninstaller, TheBootstrapperCarriesTheBuiltOne) {
  Result<std::string> image = uninstallerImage();
  ASSERT_TRUE(image) << image.error().message();
  // Compared byte for byte with the program the other tests copy in, so an image left from an
  // earlier build fails.
  EXPECT_EQ(*image, readFile(builtUninstaller()));
}

}  // namespace

// app_ is built from tmp_, which therefore has to stay declared before it in the class.
Installation::Installation(const std::string& folder) : app_(tmp_ / "profile" / folder) {
  // Each file holds its own name as text. The programs below replace three of these, so this loop
  // has to come first.
  for (const char* name : installed) writeFile(app_ / name, name);
  // Programs that can run, for the tests that need the folder busy.
  for (const char* exe : {"Versions/1.0.0/Client2016/QuastelPlayerWin.exe", "Quastel.exe"})
    EXPECT_TRUE(files::copyFile(childProgram(), app_ / exe, {.mode = 0755, .setMode = true}));
  EXPECT_TRUE(files::copyFile(builtUninstaller(), app_ / "Uninstall.exe", {.mode = 0755, .setMode = true}));
  fs::create_directories(temp());
  // Needs app_ set. The desktop has one registration, so the Installation made last is the one it
  // names, which the tests with two of them rely on.
  registerHere();
}

Outcome Installation::run(const std::vector<std::string>& args) {
  // Beside the app folder and not in it, where the file would keep the folder from being removed.
  fs::path errPath = tmp_ / "uninstaller.err";
  Outcome out;
  {
    // Inheritable, so the child can write to it; truncated, so a second run's text does not follow
    // the first's.
    Result<files::File> err = files::createOrTruncate(errPath, {.inheritable = true, .sharedReadWrite = true});
    EXPECT_TRUE(err) << err.error().message();
    processes::ProcessDescription desc;
    desc.program = app_ / "Uninstall.exe";
    desc.args = args;
    // Not the app folder: Windows does not remove a folder that is a process's working directory.
    desc.dir = tmp_.path();
    desc.err = processes::Stream::of(err->nativeHandle());
    auto child = startWithTemp(desc, temp());
    EXPECT_TRUE(child) << child.error().message();
    // ASSERT_ needs a function returning void, so a failed start is noted above and returns the
    // status -1 and no text. A wait without a result gives -1 as well.
    if (!child) return out;
    out.status = child->wait(std::chrono::seconds(60)).value_or(-1);
  }
  // Read after the block has closed this process's handle and the child's wait is over.
  out.err = readFile(errPath);
  return out;
}

bool waitFor(const std::function<bool()>& done) {
  // 300 rounds of 100 ms make about 30 s, plus the time done() takes. A condition that already
  // holds costs no sleep.
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look, for what came true during the final sleep.
  return done();
}

bool waitGone(const fs::path& path) {
  return waitFor([&] { return !present(path); });
}

std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  // For failure messages: a folder that is missing, or goes during the walk, ends the list early
  // instead of throwing.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out += toUtf8(it->path()) + "\n";
  return out;
}

std::vector<fs::path> leftoverCopies(const fs::path& temp) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Only the folder's direct entries are looked at; one that cannot be read gives an empty list,
  // the same as no copies.
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec))
    if (toUtf8(it->path().filename()).starts_with("Quastel-uninstall-")) out.push_back(it->path());
  return out;
}

}  // namespace quastel::uninstall::test
