// The Linux uninstaller and the desktop's link registration: the desktop
// entry and its mimeapps.list line go only while they name this folder's copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/layout.h"
#include "core/paths.h"
#include "desktop/protocol.h"
#include "uninstall/uninstaller_test_support.h"

namespace quastel::uninstall::test {

using quastel::test::readFile;
using quastel::test::writeFile;

namespace {

// The desktop's folders of the test: the test's children inherit them.
fs::path entry() { return fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "quastel-player.desktop"; }
fs::path mimeapps() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list"; }

}  // namespace

void Installation::registerHere() {
  setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
  fs::create_directories(tmp_ / "bin");
  setenv("PATH", (tmp_ / "bin").c_str(), 1);  // no xdg-mime: mimeapps.list is edited
  writeFile(mimeapps(), "[Default Applications]\ntext/html=browser.desktop\n");
  testing::internal::CaptureStdout();
  Status s = windowsprotocol::registerHandler(app_ / "Quastel.exe");
  (void)testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s) << s.error().message();
}

bool Installation::registrationIntact() const {
  std::error_code ec;
  return fs::exists(entry(), ec) &&
         readFile(mimeapps()).find("x-scheme-handler/quastel-player=quastel-player.desktop;") !=
             std::string::npos;
}

Result<quastel::test::ChildProcess> startWithTemp(const processes::ProcessDescription& desc,
                                                  const fs::path& temp) {
  std::optional<std::string> old;
  if (const char* t = std::getenv("TMPDIR")) old = t;
  setenv("TMPDIR", temp.c_str(), 1);
  auto child = quastel::test::ChildProcess::start(desc);
  if (old) setenv("TMPDIR", old->c_str(), 1);
  else unsetenv("TMPDIR");
  return child;
}

TEST(UninstallerDesktop, RemovesTheEntryAndItsLineOnlyForThisFolder) {
  Installation inst;
  const std::string others = "[Default Applications]\ntext/html=browser.desktop\n";
  ASSERT_TRUE(inst.registrationIntact());
  ASSERT_EQ(inst.run({"/S"}).status, exitRemoved);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(entry(), ec));
  EXPECT_EQ(readFile(mimeapps()), others);

  // The entry names another folder's copy: it stays, and so does its line.
  Installation mine;
  Installation theirs;  // registered last, in the desktop folders both now use
  const std::string theirEntry = readFile(entry()), list = readFile(mimeapps());
  ASSERT_EQ(mine.run({"/S"}).status, exitRemoved);
  EXPECT_EQ(readFile(entry()), theirEntry);
  EXPECT_EQ(readFile(mimeapps()), list);
}

}  // namespace quastel::uninstall::test
