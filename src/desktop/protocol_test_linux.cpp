/*
 * Checks the Linux registration against real files. A case that registers first builds a
 * DesktopDirs, which points the environment variables at a fresh temporary folder, then calls
 * registerProtocolFrom and compares the desktop entry and mimeapps.list with the expected text.
 * The quoting case needs none of this, as it hands a path straight to desktopExecValue. The
 * environment belongs to the whole process, so these cases must not overlap within one process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/paths.h"
#include "desktop/protocol.h"
#include "support/temp_dir.h"

namespace quastel::windowsprotocol {


namespace {

using quastel::test::readFile;
using quastel::test::TempDir;
using quastel::test::writeFile;

// Points the desktop's folders into a temporary folder for one test.
class DesktopDirs {
 public:
  // Each old value is copied into a std::string before anything is set, because a later setenv may
  // invalidate the pointer getenv returned. An unset variable is kept as nullopt, which is not the
  // same as an empty one.
  DesktopDirs() {
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "PATH", "HOME"}) {
      const char* old = std::getenv(v);
      saved_.push_back({v, old ? std::optional<std::string>(old) : std::nullopt});
    }
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    fs::create_directories(tmp_ / "bin");
    setenv("PATH", (tmp_ / "bin").c_str(), 1);  // no xdg-mime unless a test puts one there
  }
  ~DesktopDirs() {
    // Runs before tmp_ is destroyed, so the environment has left the temporary folder by the time
    // the folder goes. A variable that was unset is removed again rather than set to "".
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  const TempDir& tmp() const { return tmp_; }
  fs::path entry() const { return tmp_ / "data" / "applications" / "quastel-player.desktop"; }
  fs::path mimeapps() const { return tmp_ / "config" / "mimeapps.list"; }

 private:
  TempDir tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DesktopEntry, ExecQuotesThePathAndPassesTheLink) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/home/u/.config/Quastel/Quastel.exe", R"("/home/u/.config/Quastel/Quastel.exe" %u)"},
      {"/home/a user/Q.exe", R"("/home/a user/Q.exe" %u)"},
      // Inside quotes ", `, $ and \ take a backslash, and the value escapes
      // the backslashes once more; % is doubled.
      {R"(/x/"q"/$H/`c`/100%/b\s)", R"("/x/\\"q\\"/\\$H/\\`c\\`/100%%/b\\\\s" %u)"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecValue(c.path), c.exec) << c.path;
}

TEST(DesktopEntry, RegistersTheCopyAsDefaultHandler) {
  DesktopDirs dirs;
  writeFile(dirs.tmp() / "src.exe", "exe");
  fs::path app = dirs.tmp() / "config" / "Quastel";
  testing::internal::CaptureStdout();
  Status st = registerProtocolFrom(dirs.tmp() / "src.exe", app);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  fs::path copy = app / "Quastel.exe";
  EXPECT_EQ(out, "Registering protocol handler for quastel-player using " + copy.string() +
                     "\nSuccessfully registered protocol handler\n");
  // The Exec line is built from the raw path, which matches only while the temporary folder's path
  // has no character that desktopExecValue escapes.
  EXPECT_EQ(readFile(dirs.entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quastel\n"
            "Comment=Opens quastel-player links\n"
            "Exec=\"" + copy.string() + "\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/quastel-player;\n");
  EXPECT_EQ(readFile(dirs.mimeapps()),
            "[Default Applications]\nx-scheme-handler/quastel-player=quastel-player.desktop;\n");
}

TEST(DesktopEntry, MimeappsKeepsOtherLinesAndReplacesOurs) {
  DesktopDirs dirs;
  writeFile(dirs.tmp() / "src.exe", "exe");
  // The three cases are a file without the section, which gets it appended after a blank line; a
  // section without our line, which gets it at its end, before the blank line; and a section
  // naming another handler, whose line is replaced where it stands.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/quastel-player=quastel-player.desktop;\n"},
      {"[Default Applications]\ntext/html=web.desktop\n\n[Removed Associations]\na/b=c;\n",
       "[Default Applications]\ntext/html=web.desktop\n"
       "x-scheme-handler/quastel-player=quastel-player.desktop;\n\n[Removed Associations]\na/b=c;\n"},
      {"[Default Applications]\nx-scheme-handler/quastel-player=other.desktop;\ntext/html=w;\n",
       "[Default Applications]\nx-scheme-handler/quastel-player=quastel-player.desktop;\n"
       "text/html=w;\n"},
  };
  // The rounds share one app folder, so from the second on the copy is already there, and just
  // mimeapps.list is reset.
  for (const auto& c : cases) {
    writeFile(dirs.mimeapps(), c.before);
    Status st = registerProtocolFrom(dirs.tmp() / "src.exe", dirs.tmp() / "app");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(readFile(dirs.mimeapps()), c.after) << c.before;
  }
}

TEST(DesktopEntry, UsesXdgMimeWhereItIsPresent) {
  DesktopDirs dirs;
  writeFile(dirs.tmp() / "src.exe", "exe");
  fs::path tool = dirs.tmp() / "bin" / "xdg-mime";
  fs::path record = dirs.tmp() / "xdg-mime.args";
  writeFile(tool, "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\nexit ${FAKE_EXIT:-0}\n");
  // The file must be executable, or it could not be run as a tool.
  fs::permissions(tool, fs::perms(0755));

  ASSERT_TRUE(registerProtocolFrom(dirs.tmp() / "src.exe", dirs.tmp() / "app"));
  EXPECT_EQ(readFile(record), "default quastel-player.desktop x-scheme-handler/quastel-player\n");
  // When the tool reports success, mimeapps.list is left to it and not even created.
  EXPECT_FALSE(fs::exists(dirs.mimeapps()));

  // A tool that fails leaves the work to the file edit.
  setenv("FAKE_EXIT", "3", 1);
  ASSERT_TRUE(registerProtocolFrom(dirs.tmp() / "src.exe", dirs.tmp() / "app"));
  // DesktopDirs does not save FAKE_EXIT, so it is removed here by hand.
  unsetenv("FAKE_EXIT");
  EXPECT_EQ(readFile(dirs.mimeapps()),
            "[Default Applications]\nx-scheme-handler/quastel-player=quastel-player.desktop;\n");
}

TEST(DesktopEntry, FallsBackToHome) {
  DesktopDirs dirs;
  // With both XDG variables unset, the folders must come from HOME, which still points into the
  // temporary folder. The destructor puts the two variables back all the same.
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  writeFile(dirs.tmp() / "src.exe", "exe");
  ASSERT_TRUE(registerProtocolFrom(dirs.tmp() / "src.exe", dirs.tmp() / "app"));
  EXPECT_TRUE(fs::exists(dirs.tmp() / "home/.local/share/applications/quastel-player.desktop"));
  EXPECT_TRUE(fs::exists(dirs.tmp() / "home/.config/mimeapps.list"));
}

}  // namespace
}  // namespace quastel::windowsprotocol
