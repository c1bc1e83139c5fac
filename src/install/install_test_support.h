// What the installation's tests start from: a setup server over a store
// folder, an empty app directory, and the temporary folder pointed at a fresh
// one so leftovers show.
#pragma once

#include <filesystem>
#include <string>

#include "core/paths.h"
#include "support-net/scoped_env.h"
#include "support-net/served_store.h"
#include "support/temp_dir.h"

namespace quastel::test {

class AppDirTest : public ServedStoreTest {
 protected:
  void SetUp() override {
    ServedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    appDir = home / "Quastel";
    std::filesystem::create_directories(appDir);
  }

  // Serves `archive` as the 2016 client of `version`, the latest.
  void serveArchive(const std::string& version, const std::filesystem::path& archive) {
    writeFile(store / "version", version + "\n");
    // Removed first: mingw's copy_file refused to overwrite one archive with
    // another, a sparse one, as "File exists".
    const std::filesystem::path served = store.path() / fromUtf8(version + "-2016Client-Windows.zip");
    std::filesystem::remove(served);
    std::filesystem::copy_file(archive, served);
  }

  TempDir home;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", toUtf8(tmp.path())}, tmpW{"TMP", toUtf8(tmp.path())},
      tempW{"TEMP", toUtf8(tmp.path())};
  std::filesystem::path appDir;
};

}  // namespace quastel::test
