#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/paths.h"
#include "core/strings.h"
#include "desktop/protocol.h"
#include "desktop/protocol_test_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quastel::windowsprotocol {
namespace {

using quastel::test::readFile;
using quastel::test::TempDir;
using quastel::test::writeFile;

TEST(CopyToAppDir, SamePathAfterCleaningOpensNothing) {
  TempDir tmp;
  // Neither the folder nor the source exists: equal paths return at once.
  fs::path app = tmp / "Quastel";
  struct Case {
    fs::path source, appDir;
  } cases[] = {
      {app / "Quastel.exe", app},
      {app / "." / "Quastel.exe", app},
      {tmp / "x" / ".." / "Quastel" / "Quastel.exe", app},
      {app / "Quastel.exe", tmp / "y" / ".." / "Quastel" / "."},
      {fromUtf8(toUtf8(app) + "//Quastel.exe"), app},
  };
  for (const auto& c : cases) {
    auto got = copyExeToAppDir(c.source, c.appDir);
    ASSERT_TRUE(got) << c.source << ": " << got.error().message();
    EXPECT_EQ(got->lexically_normal(), (app / "Quastel.exe").lexically_normal());
    EXPECT_FALSE(fs::exists(app)) << c.source;
  }
}

TEST(CopyToAppDir, OtherPathMakesFoldersAndOverwrites) {
  TempDir tmp;
  writeFile(tmp / "src.exe", "new bytes");
  fs::path app = tmp / "deep" / "er" / "Quastel";
  auto got = copyExeToAppDir(tmp / "src.exe", app);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, app / "Quastel.exe");
  EXPECT_EQ(readFile(*got), "new bytes");
#ifndef _WIN32
  // Made with 0755 (the umask may take away more, never add).
  EXPECT_EQ(fs::status(app).permissions() & ~fs::perms(0755), fs::perms::none);
  EXPECT_EQ(fs::status(app).permissions() & fs::perms(0700), fs::perms(0700));
  EXPECT_EQ(fs::status(*got).permissions() & fs::perms(0111), fs::perms(0111));
#endif
  // A longer older copy is truncated, not merely overwritten at the front.
  writeFile(*got, std::string(100000, 'o'));
  ASSERT_TRUE(copyExeToAppDir(tmp / "src.exe", app));
  EXPECT_EQ(readFile(*got), "new bytes");
}

TEST(CopyToAppDir, Failures) {
  TempDir tmp;
  writeFile(tmp / "src.exe", "x");
  writeFile(tmp / "a-file", "");
  auto noFolder = copyExeToAppDir(tmp / "src.exe", tmp / "a-file" / "Quastel");
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(startsWith(noFolder.error().message(), "failed to make app dir: "))
      << noFolder.error().message();

  auto noSource = copyExeToAppDir(tmp / "missing.exe", tmp / "Quastel");
  ASSERT_FALSE(noSource);
  EXPECT_TRUE(startsWith(noSource.error().message(), "failed to open source exe: "))
      << noSource.error().message();
  EXPECT_TRUE(noSource.error().is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs::exists(tmp / "Quastel" / "Quastel.exe"));

  fs::create_directories(tmp / "Blocked" / "Quastel.exe");
  auto noTarget = copyExeToAppDir(tmp / "src.exe", tmp / "Blocked");
  ASSERT_FALSE(noTarget);
  EXPECT_TRUE(startsWith(noTarget.error().message(), "failed to create target exe: "))
      << noTarget.error().message();
}

// The copy cannot be rewritten while a bootstrapper runs from it; the run
// ends with the create error and the running file is left as it was.
TEST(CopyToAppDir, RunningTargetIsNotOverwritten) {
  TempDir tmp;
  fs::path app = tmp / "Quastel";
  fs::create_directories(app);
  fs::copy_file(test::helperExe(), app / "Quastel.exe");
  const std::string before = readFile(app / "Quastel.exe");
  // With "--wait" it records its start in ".args" and runs until ".stop" appears.
  Result<quastel::test::ChildProcess> running =
      quastel::test::ChildProcess::start(app / "Quastel.exe", {"--wait"});
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_EQ(quastel::test::waitForFile(app / "Quastel.exe.args", 30), "--wait\n");

  writeFile(tmp / "src.exe", "other");
  auto got = copyExeToAppDir(tmp / "src.exe", app);
  ASSERT_FALSE(got);
  EXPECT_TRUE(startsWith(got.error().message(), "failed to create target exe: "))
      << got.error().message();
  EXPECT_EQ(readFile(app / "Quastel.exe"), before);

  // Letter case counts: a source that differs from the target only in case
  // is another path, so the copy is attempted. On Windows it names the same
  // running file and fails to open it; on Linux it is another file.
  fs::path upper = tmp / "QUASTEL";
  auto cased = copyExeToAppDir(app / "Quastel.exe", upper);
#ifdef _WIN32
  ASSERT_FALSE(cased);
  EXPECT_TRUE(startsWith(cased.error().message(), "failed to create target exe: "))
      << cased.error().message();
#else
  ASSERT_TRUE(cased) << cased.error().message();
  EXPECT_EQ(readFile(upper / "Quastel.exe"), before);
#endif
  EXPECT_EQ(readFile(app / "Quastel.exe"), before);
  writeFile(app / "Quastel.exe.stop", "");
  EXPECT_EQ(running->wait(), 0);
}

TEST(CopySelfToAppDir, CopiesTheRunningExecutable) {
  TempDir tmp;
  auto self = executablePath();
  ASSERT_TRUE(self);
  auto got = copySelfToAppDir(tmp / "Quastel");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readFile(*got), readFile(*self));
}

// The folder a user finds the copy in: "%APPDATA%\\Quastel" on Windows, the
// configuration folder's "Quastel" on Linux (XDG_CONFIG_HOME, else
// ~/.config). The lookup only looks: the folder is not made.
TEST(GetAppDir, IsQuastelInTheUsersConfigurationFolderAndIsNotMade) {
#ifdef _WIN32
  const wchar_t* appData = _wgetenv(L"APPDATA");
  ASSERT_NE(appData, nullptr);
  auto dir = getAppDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->lexically_normal(), (fs::path(appData) / "Quastel").lexically_normal());
#else
  TempDir tmp;
  struct Case {
    std::optional<std::string> xdg;
    fs::path want;
  } cases[] = {
      {toUtf8(tmp / "xdg"), tmp / "xdg" / "Quastel"},
      {"", tmp / "home" / ".config" / "Quastel"},
      {std::nullopt, tmp / "home" / ".config" / "Quastel"},
  };
  struct Saved {
    std::string name;
    std::optional<std::string> value;
    ~Saved() {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  };
  auto saved = [](const char* name) {
    const char* v = std::getenv(name);
    return Saved{name, v ? std::optional<std::string>(v) : std::nullopt};
  };
  Saved xdg = saved("XDG_CONFIG_HOME"), home = saved("HOME");
  setenv("HOME", (tmp / "home").c_str(), 1);
  for (const Case& c : cases) {
    if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    auto dir = getAppDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.want) << c.xdg.value_or("(unset)");
    EXPECT_FALSE(fs::exists(c.want)) << c.xdg.value_or("(unset)");
  }
#endif
}

TEST(RegisterProtocol, CopyFailureIsWrappedAndLogsNothing) {
  TempDir tmp;
  testing::internal::CaptureStdout();
  Status st = registerProtocolFrom(tmp / "missing.exe", tmp / "Quastel");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().message(),
                         "failed to copy bootstrapper: failed to open source exe: "))
      << st.error().message();
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quastel::windowsprotocol
