// Client files whose full path passes 260 characters, and (where the system
// keeps them) names that end in a dot or a blank: installed from a served
// archive, read back where the client would open them, and removed with
// their version folder when the next version comes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/constants.h"
#include "core/file.h"
#include "core/paths.h"
#include "desktop/uninstall_entry.h"
#include "install/client_install.h"
#include "install/install_manifest.h"
#include "install/install_test_support.h"
#include "install/version_store.h"
#include "support-net/scoped_env.h"
#include "support-net/served_store.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quastel {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

const std::string longEntry = "content/" + std::string(90, 'f') + "/" + std::string(90, 'g') + "/" +
                              std::string(60, 'h') + "/long-named-asset-000.dat";

fs::path fixture(std::string_view name) {
  return test::hostPath(QUASTEL_LONG_PATH_FIXTURES) / fromUtf8(name);
}

// Through the program's own file layer (the "\\?\" form on Windows), since
// the plain Win32 names stop at 260 characters.
bool present(const fs::path& p) {
#ifdef _WIN32
  return GetFileAttributesW(files::systemPath(p).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
#endif
}

std::string contentOf(const fs::path& p) {
  Result<std::string> got = files::readWholeFile(p, 1 << 20);
  return got ? *got : "(" + got.error().message() + ")";
}

class LongPaths : public test::AppDirTest {
 protected:
  void serve(const std::string& version, std::string_view archive) {
    serveArchive(version, fixture(archive));
  }
  Status install(std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    Status s = checkAndInstallClient(setup, appDir, clientLane, clientExecutable,
                                     [](std::string_view, float) {});
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return s;
  }
  fs::path client(const std::string& version) const {
    return clientDir(appDir, version, "2016");
  }
};

TEST_F(LongPaths, AnEntryPast260CharactersIsInstalledAndRemoved) {
  serve("1.0", "long-paths.zip");
  Status first = install();
  ASSERT_TRUE(first) << first.error().message();
  const fs::path deep = client("1.0") / fromUtf8(longEntry);
  ASSERT_GT(toUtf8(deep).size(), 260u) << toUtf8(deep);
  EXPECT_EQ(contentOf(deep), [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "far down\n";
    return s;
  }());
  EXPECT_EQ(contentOf(client("1.0") / fromUtf8(clientExecutable)), "MZ long paths client\n");
  // The install manifest has the deep file too, so the next delta can reuse it.
  Result<InstallManifest> manifest = readManifest(manifestPath(appDir, "1.0", "2016"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_TRUE(manifest->contains(longEntry));
  // The Apps & features entry's size counts what lies that deep.
  const fs::path deepData = deep.parent_path() / "deep-data.bin";
  ASSERT_TRUE(files::writeWholeFile(deepData, std::string(64 << 10, 'd')));
  EXPECT_GE(windowsprotocol::versionStoreKiB(appDir), 64u + 1u);

  // The next version removes the old folder, the long path with it.
  serve("2.0", "next.zip");
  Status second = install();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(contentOf(client("2.0") / fromUtf8(clientExecutable)), "MZ next client\n");
  EXPECT_FALSE(present(deep));
  EXPECT_FALSE(present(versionStoreDir(appDir) / "1.0"));
}

// The app directory itself deeper than 260 characters (a long profile
// path): the version store is listed, judged and cleared there as anywhere.
TEST_F(LongPaths, AnAppDirectoryPast260Characters) {
  appDir = home / std::string(120, 'p') / std::string(120, 'q') / "Quastel";
  ASSERT_TRUE(files::makeDirs(appDir));
  ASSERT_GT(toUtf8(versionStoreDir(appDir)).size(), 260u);
  serve("1.0", "long-paths.zip");
  Status first = install();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(contentOf(client("1.0") / fromUtf8(clientExecutable)), "MZ long paths client\n");
  std::string printed;
  Status again = install(&printed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(printed.find("All clients already installed and valid"), std::string::npos) << printed;

  serve("2.0", "next.zip");
  Status second = install(&printed);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(contentOf(client("2.0") / fromUtf8(clientExecutable)), "MZ next client\n");
  EXPECT_NE(printed.find("Removing old version: 1.0"), std::string::npos) << printed;
  EXPECT_FALSE(present(versionStoreDir(appDir) / "1.0"));
  EXPECT_FALSE(present(appDir / "Downloads"));
}

// Linux keeps such names as they are; Windows would drop the dot or blank
// (two names, one file), so its rules refuse them, and the archive is not
// installed at all.
TEST_F(LongPaths, NamesEndingInADotOrABlankWhereTheSystemKeepsThem) {
  const std::string names[] = {"content/ends with a dot.", "content/ends with a blank ",
                               "content/folder./inside.txt", "content/folder /inside.txt"};
  serve("1.0", "trailing-names.zip");
  Status first = install();
#ifdef _WIN32
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "failed to extract 2016 client: archive entry \"content/ends with a dot.\" has a name "
            "this system cannot hold as it is");
  EXPECT_FALSE(present(client("1.0") / fromUtf8(clientExecutable)));
  for (const std::string& name : names) EXPECT_FALSE(present(client("1.0") / fromUtf8(name))) << name;
#else
  ASSERT_TRUE(first) << first.error().message();
  for (const std::string& name : names)
    EXPECT_EQ(contentOf(client("1.0") / fromUtf8(name)), name) << name;

  serve("2.0", "next.zip");
  Status second = install();
  ASSERT_TRUE(second) << second.error().message();
  for (const std::string& name : names) EXPECT_FALSE(present(client("1.0") / fromUtf8(name))) << name;
  EXPECT_FALSE(present(versionStoreDir(appDir) / "1.0"));
#endif
}

}  // namespace
}  // namespace quastel
