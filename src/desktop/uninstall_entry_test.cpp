// The uninstaller's placement and the size the entry reports.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/paths.h"
#include "desktop/uninstall_entry.h"
#include "support/temp_dir.h"

namespace quastel::windowsprotocol {

namespace {

using quastel::test::readFile;
using quastel::test::TempDir;
using quastel::test::writeFile;

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UninstallerPlacement, WritesTheCarriedBytesBesideTheCopyAndReplacesOthers) {
  TempDir tmp;
  fs::path app = tmp / "Quastel";
  // The app folder does not exist yet, so this also covers its creation.
  ASSERT_TRUE(placeUninstaller(app, "MZ uninstaller 1"));
  EXPECT_EQ(readFile(app / "Uninstall.exe"), "MZ uninstaller 1");
#ifndef _WIN32
  // Checks just the owner's bit, since the umask may clear the others.
  EXPECT_EQ(fs::status(app / "Uninstall.exe").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
#endif
  // A bootstrapper of another version carries another uninstaller.
  ASSERT_TRUE(placeUninstaller(app, "MZ uninstaller 2, longer"));
  EXPECT_EQ(readFile(app / "Uninstall.exe"), "MZ uninstaller 2, longer");
  // The same bytes again take the early return, which leaves the file as it is.
  ASSERT_TRUE(placeUninstaller(app, "MZ uninstaller 2, longer"));
  EXPECT_EQ(names(app), std::vector<std::string>{"Uninstall.exe"});  // nothing half-written left
}

TEST(UninstallerPlacement, EstimatedSizeIsTheVersionStoreInKiBRoundedUp) {
  TempDir tmp;
  fs::path app = tmp / "Quastel";
  // The store's folder cannot be listed, which counts as 0 and not as an error.
  EXPECT_EQ(versionStoreKiB(app), 0u);  // no store yet
  writeFile(app / "Versions" / "1.0.0" / "version.txt", std::string(1000, 'v'));
  writeFile(app / "Versions" / "1.0.0" / "Client2016" / "a.bin", std::string(2048, 'a'));
  writeFile(app / "Versions" / "1.0.0" / "Client2016" / "deep" / "b.bin", "b");
  writeFile(app / "Logs" / "Quastel-1.log", std::string(4096, 'l'));  // not the store's
  writeFile(app / "Quastel.exe", std::string(4096, 'q'));
  // 1000 + 2048 + 1 = 3049 bytes, and (3049 + 1023) / 1024 gives 3. Counting the log and the copy
  // as well would make 11241 bytes, hence 11.
  EXPECT_EQ(versionStoreKiB(app), 3u);  // 3049 bytes
}

}  // namespace

}  // namespace quastel::windowsprotocol
