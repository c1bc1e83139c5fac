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
    std::filesystem::copy_file(archive, store.path() / fromUtf8(version + "-2016Client-Windows.zip"),
                               std::filesystem::copy_options::overwrite_existing);
  }

  TempDir home;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", toUtf8(tmp.path())}, tmpW{"TMP", toUtf8(tmp.path())},
      tempW{"TEMP", toUtf8(tmp.path())};
  std::filesystem::path appDir;
};

}  // namespace quastel::test
