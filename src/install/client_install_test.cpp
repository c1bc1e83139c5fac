#include "install/client_install.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "install/install_test_support.h"
#include "install/partial_download.h"
#include "install/version_store.h"
#include "net/signature.h"
#include "support-net/scoped_env.h"
#include "support-net/served_store.h"
#include "support-net/signing.h"
#include "support/child_process.h"
#include "support/host_paths.h"
#include "support/observed_start.h"
#include "support/temp_dir.h"
#include "zip/unzip.h"

#ifdef _WIN32
#include <windows.h>

#include "core/win32_error.h"
#endif

namespace quastel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

using test::onWindows;

fs::path fixture(std::string_view rel) {
  return test::hostPath(QUASTEL_INSTALL_FIXTURES) / "install" / fromUtf8(rel);
}

std::string archivePath(std::string_view version) {
  std::string path = "/";
  path.append(version).append("-2016Client-Windows.zip");
  return path;
}

struct Report {
  std::string text;
  float fraction;
  bool operator==(const Report&) const = default;
};
void PrintTo(const Report& r, std::ostream* os) { *os << '"' << r.text << "\" " << r.fraction; }

struct Outcome {
  Status status;
  std::vector<Report> reports;
  std::string out;  // standard output
};

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(toUtf8(e.path().filename()));
  return out;
}

// The decision alone, from what the app directory holds.
TEST(PlanInstall, DecidesFromTheVersionFileAndTheExecutables) {
  struct Case {
    const char* name;
    InstallFacts facts;
    bool install;
    std::optional<std::string> mismatch, removeFirst;
  };
  const std::vector<std::string> none, missing2016{"2016"};
  const std::vector<Case> cases = {
      {"nothing installed", {std::nullopt, false, missing2016}, true, std::nullopt, std::nullopt},
      {"up to date", {"1.0", false, none}, false, std::nullopt, std::nullopt},
      {"executable missing", {"1.0", false, missing2016}, true, std::nullopt, std::nullopt},
      {"older version named, its folder there", {"0.9", true, none}, true, "0.9", "0.9"},
      {"older version named, no folder", {"0.9", false, none}, true, "0.9", std::nullopt},
      {"blank version file", {"", false, none}, true, "", std::nullopt},
      {"version file names no folder", {"..", true, none}, true, "..", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallPlan plan = planInstall("1.0", c.facts);
    EXPECT_EQ(plan.install, c.install);
    EXPECT_EQ(plan.mismatch, c.mismatch);
    EXPECT_EQ(plan.removeFirst, c.removeFirst);
    EXPECT_EQ(plan.years, c.install ? std::vector<std::string>(clientYears.begin(), clientYears.end())
                                    : std::vector<std::string>{});
  }
}

TEST(InstallLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
  test::TempDir dir;
  Result<files::File> first = holdInstallLock(dir.path(), [] { ADD_FAILURE() << "nobody held it"; });
  ASSERT_TRUE(first) << first.error().message();
  std::atomic<bool> waiting{false}, held{false};
  std::thread second([&] {
    Result<files::File> f = holdInstallLock(dir.path(), [&] { waiting = true; });
    held = f && f->isOpen();
  });
  for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(waiting);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(held) << "held while the first holder still had it";
  *first = files::File();
  second.join();
  EXPECT_TRUE(held);
}

TEST(PlanInstall, FactsComeFromTheLayout) {
  test::TempDir app;
  InstallFacts empty = readInstallFacts(app.path(), "1.0", clientExecutable);
  EXPECT_FALSE(empty.installed);
  EXPECT_EQ(empty.missingExecutables, std::vector<std::string>{"2016"});

  writeFile(versionDir(app.path(), "1.0") / "version.txt", " 0.9\n");
  writeFile(versionDir(app.path(), "0.9") / "x", "");
  writeFile(clientDir(app.path(), "1.0", "2016") / fromUtf8(clientExecutable), "MZ");
  InstallFacts facts = readInstallFacts(app.path(), "1.0", clientExecutable);
  EXPECT_EQ(facts.installed, "0.9");
  EXPECT_TRUE(facts.installedDirExists);
  EXPECT_TRUE(facts.missingExecutables.empty());

  // A folder where the version file should be reads as no version file.
  fs::remove(versionDir(app.path(), "1.0") / "version.txt");
  fs::create_directories(versionDir(app.path(), "1.0") / "version.txt");
  EXPECT_FALSE(readInstallFacts(app.path(), "1.0", clientExecutable).installed);
}

class InstallTest : public test::AppDirTest {
 protected:
  void serve(const std::string& version, const std::string& archive) {
    serveArchive(version, fixture(archive));
  }

  Outcome install() {
    Outcome o;
    testing::internal::CaptureStdout();
    o.status = checkAndInstallClient(setup, appDir, clientLane, clientExecutable,
                                     [&](std::string_view text, float f) {
                                       o.reports.push_back({std::string(text), f});
                                     });
    o.out = testing::internal::GetCapturedStdout();
    return o;
  }

  // Each archive, served as the latest version into an empty store, fails
  // the extraction with an error that starts with `message`, and leaves no
  // client and no temporary archive.
  void expectExtractionFails(std::initializer_list<const char*> archives, std::string_view message) {
    for (const char* archive : archives) {
      SCOPED_TRACE(archive);
      fs::remove_all(versions());
      serve("1.0", archive);
      Outcome o = install();
      ASSERT_FALSE(o.status);
      EXPECT_TRUE(o.status.error().message().starts_with(message)) << o.status.error().message();
      EXPECT_EQ(namesIn(versions() / "1.0"), std::set<std::string>{"version.txt"});
      EXPECT_TRUE(tempArchives().empty());
      // A broken archive is not continued: the next run starts afresh.
      EXPECT_FALSE(fs::exists(downloads()));
    }
  }

  // The "client-*.zip" files in the temporary folder.
  std::set<std::string> tempArchives() const {
    std::set<std::string> out;
    for (const auto& n : namesIn(tmp.path()))
      if (n.starts_with("client-") && n.ends_with(".zip")) out.insert(n);
    return out;
  }
  fs::path versions() const { return versionStoreDir(appDir); }
  fs::path exe(const std::string& version) const {
    return clientDir(appDir, version, "2016") / fromUtf8(clientExecutable);
  }
  int archiveRequests(const std::string& version) {
    auto n = server.requestCount(archivePath(version));
    return n ? *n : -1;
  }
  // The requests for the version's archive after the first `after`, as
  // "range status bytes" ("-" for none; the bytes of the body sent).
  std::vector<std::string> archiveTransfers(const std::string& version, int after = 0) {
    std::vector<std::string> out;
    Result<std::string> log = server.transfers(archivePath(version));
    if (!log) return {log.error().message()};
    for (const auto& t : nlohmann::json::parse(*log)) {
      if (t["n"].get<int>() <= after) continue;
      const std::string range = t["range"].is_null() ? "-" : t["range"].get<std::string>();
      out.push_back(sformat("%s %d %d", range, t["status"].get<int>(), t["bytes"].get<uint64_t>()));
    }
    return out;
  }
  PartialArchive kept(const std::string& version) const {
    return partial::archiveFor(appDir, version, "2016", clientLane);
  }
  fs::path downloads() const { return partial::downloadsDir(appDir); }
};

// What a whole download of the archive installs, file by file.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[toUtf8(e.path().lexically_relative(dir).generic_string())] = readFile(e.path());
  return out;
}
std::map<std::string, std::string> wholeInstallOf(const fs::path& archive) {
  test::TempDir out;
  Status s = unzipToDir(archive, out.path());
  EXPECT_TRUE(s) << s.error().message();
  return treeOf(out.path());
}

// The download reports in between are 0.7 x the fraction, rising to 0.7.
void expectFullInstallReports(const std::vector<Report>& got, bool downloadReports = true) {
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got[0], (Report{"Fetching latest client version...", 0}));
  EXPECT_EQ(got[1], (Report{"Downloading 2016 client (Windows)...", 0}));
  size_t i = 2;
  float last = 0;
  for (; i < got.size() && got[i].text == "Downloading 2016 client..."; ++i) {
    EXPECT_GE(got[i].fraction, last);
    last = got[i].fraction;
  }
  if (downloadReports) {
    EXPECT_GT(i, 2u);
    EXPECT_FLOAT_EQ(last, 0.7f);
  } else {
    EXPECT_EQ(i, 2u);
  }
  std::vector<Report> tail(got.begin() + static_cast<long>(i), got.end());
  EXPECT_EQ(tail, (std::vector<Report>{{"Extracting 2016 client...", 0.7f},
                                       {"Installed 2016 client", 1},
                                       {"Finalizing installation...", 0.95f},
                                       {"Installation complete!", 1}}));
}

TEST_F(InstallTest, FirstRunInstallsAndSecondRunFindsItUpToDate) {
  serve("1.0", "client-small.zip");
  Outcome first = install();
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.out, "Latest client version: 1.0\nDownloading latest client files...\n");
  expectFullInstallReports(first.reports);
  EXPECT_EQ(readFile(versions() / "1.0" / "version.txt"), "1.0");
  EXPECT_EQ(readFile(exe("1.0")), "MZ small client\n");
  EXPECT_EQ(namesIn(versions() / "1.0"), (std::set<std::string>{"Client2016", "Client2016.manifest", "version.txt"}));
  EXPECT_TRUE(tempArchives().empty());
  if (!onWindows) {
    EXPECT_EQ(fs::status(versions() / "1.0").permissions() & fs::perms::group_write, fs::perms::none);
    EXPECT_EQ(fs::status(versions() / "1.0/version.txt").permissions() & fs::perms::owner_exec,
              fs::perms::none);
  }

  // Another version folder lying there is left alone when nothing changed.
  fs::create_directories(versions() / "0.9");
  Outcome second = install();
  ASSERT_TRUE(second.status) << second.status.error().message();
  EXPECT_EQ(second.out, "Latest client version: 1.0\nAll clients already installed and valid\n");
  EXPECT_EQ(second.reports, (std::vector<Report>{{"Fetching latest client version...", 0},
                                                 {"Client is up to date", 1}}));
  EXPECT_EQ(archiveRequests("1.0"), 1);
  EXPECT_TRUE(fs::is_directory(versions() / "0.9"));
}

// An install lock that cannot be taken for any reason but another run's
// hold (here a folder where the lock file should be) fails the
// installation with that error before anything changes: the old client
// stays where it is, and nothing of the new version is written.
TEST_F(InstallTest, AnInstallLockThatCannotBeTakenFailsTheInstallation) {
  serve("1.0", "client-small.zip");
  ASSERT_TRUE(install().status);
  fs::remove(appDir / "install.lock");
  fs::create_directories(appDir / "install.lock" / "in the way");
  serve("2.0", "client-v2.zip");
  Outcome o = install();
  ASSERT_FALSE(o.status);
  EXPECT_FALSE(files::heldElsewhere(o.status.error()));
  EXPECT_NE(o.status.error().message().find("install.lock"), std::string::npos) << o.status.error().message();
  EXPECT_EQ(o.reports, (std::vector<Report>{{"Fetching latest client version...", 0}}));
  EXPECT_EQ(readFile(exe("1.0")), "MZ small client\n");
  EXPECT_EQ(namesIn(versions()), std::set<std::string>{"1.0"});
  EXPECT_EQ(archiveRequests("2.0"), 0);
}

TEST_F(InstallTest, NewVersionRemovesTheOthersOnlyAfterItsInstallSucceeded) {
  serve("1.0", "client-small.zip");
  ASSERT_TRUE(install().status);
  fs::create_directories(versions() / "0.5" / "Client2016");
  writeFile(versions() / "notes.txt", "a file in the store stays\n");

  // The new version's download breaks off: nothing old goes.
  serve("2.0", "client-v2.zip");
  ASSERT_TRUE(server.setFaults(R"({"/2.0-2016Client-Windows.zip": {"dropAfter": 40}})"));
  Outcome failed = install();
  ASSERT_FALSE(failed.status);
  EXPECT_TRUE(failed.status.error().message().starts_with("failed to download 2016 client: "))
      << failed.status.error().message();
  EXPECT_EQ(readFile(versions() / "2.0" / "version.txt"), "2.0");
  EXPECT_FALSE(fs::exists(clientDir(appDir, "2.0", "2016")));
  EXPECT_TRUE(fs::exists(exe("1.0")));
  EXPECT_TRUE(fs::is_directory(versions() / "0.5"));
  EXPECT_TRUE(tempArchives().empty());

  // The next run sees the executable missing and installs; then the others go.
  ASSERT_TRUE(server.clearFaults());
  Outcome ok = install();
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.out,
            "Latest client version: 2.0\nDownloading latest client files...\n"
            "Removing old version: 0.5\nRemoving old version: 1.0\n");
  expectFullInstallReports(ok.reports);
  EXPECT_EQ(readFile(exe("2.0")), "MZ client v2\n");
  EXPECT_EQ(namesIn(versions()), (std::set<std::string>{"2.0", "notes.txt"}));
}

TEST_F(InstallTest, MissingExecutableClearsTheVersionFolderButKeepsLauncherFiles) {
  serve("1.0", "client-small.zip");
  ASSERT_TRUE(install().status);
  fs::remove(exe("1.0"));
  fs::path dir = versions() / "1.0";
  writeFile(dir / "MyLauncher.cfg", "kept\n");
  writeFile(dir / "QuastelBootstrapperState" / "x", "kept\n");
  writeFile(dir / "notes.txt", "removed\n");
  writeFile(dir / "Client2016.partial" / "QuastelPlayerWin.exe", "left by a killed run");

  Outcome o = install();
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(o.out, "Latest client version: 1.0\nDownloading latest client files...\n");
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"Client2016", "Client2016.manifest", "MyLauncher.cfg",
                                                 "QuastelBootstrapperState", "version.txt"}));
  EXPECT_EQ(readFile(exe("1.0")), "MZ small client\n");
  EXPECT_EQ(readFile(dir / "Client2016" / "content" / "data.txt").size(), 10000u);
}

TEST_F(InstallTest, ReadOnlyClientFilesDoNotBlockRepairOrCleanup) {
  serve("1.0", "client-readonly.zip");
  ASSERT_TRUE(install().status);
  fs::path locked = clientDir(appDir, "1.0", "2016") / "content" / "locked.dat";
  ASSERT_EQ(fs::status(locked).permissions() & fs::perms::owner_write, fs::perms::none);

  // The old client folder has to go before the new one can take its name.
  fs::permissions(exe("1.0"), fs::perms::owner_all, fs::perm_options::add);
  fs::remove(exe("1.0"));
  Outcome repaired = install();
  ASSERT_TRUE(repaired.status) << repaired.status.error().message();
  EXPECT_EQ(readFile(exe("1.0")), "MZ read-only client\n");

  serve("2.0", "client-small.zip");
  Outcome next = install();
  ASSERT_TRUE(next.status) << next.status.error().message();
  EXPECT_EQ(namesIn(versions()), std::set<std::string>{"2.0"});
}

TEST_F(InstallTest, VersionFileDecidesWhatIsRemovedFirst) {
  struct Case {
    const char* name;
    std::string versionFile;
    bool folderX;  // a folder "X" lies in the store
    std::string out;
    bool xRemains;
  };
  const std::string head = "Latest client version: 1.0\n";
  const std::string tail = "Downloading latest client files...\n";
  std::vector<Case> cases = {
      {"blank", " \n", true,
       head + "Version mismatch: installed=, latest=1.0\n" + tail + "Removing old version: X\n",
       false},
      {"names X", "X\n", true,
       head + "Version mismatch: installed=X, latest=1.0\n" + "Removing old version directory: X\n" +
           tail,
       false},
      {"names a missing X", "X", false, head + "Version mismatch: installed=X, latest=1.0\n" + tail,
       false},
      {"names no folder", "..", true,
       head + "Version mismatch: installed=.., latest=1.0\n" + tail + "Removing old version: X\n",
       false},
  };
  serve("1.0", "client-small.zip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(versions());
    writeFile(versions() / "1.0" / "version.txt", c.versionFile);
    if (c.folderX) writeFile(versions() / "X" / "old.txt", "old\n");
    writeFile(appDir / "sentinel.txt", "stays\n");
    Outcome o = install();
    ASSERT_TRUE(o.status) << o.status.error().message();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(fs::exists(versions() / "X"), c.xRemains);
    EXPECT_EQ(readFile(versions() / "1.0" / "version.txt"), "1.0");
    EXPECT_TRUE(fs::exists(exe("1.0")));
    EXPECT_TRUE(fs::exists(appDir / "sentinel.txt"));
  }
}

TEST_F(InstallTest, BadVersionRepliesFailBeforeTheStoreIsTouched) {
  for (std::string version : {"..", ".", "", "a/b", "a\\b", "c:d"}) {
    SCOPED_TRACE(version);
    writeFile(store / "version", " " + version + "\n");
    Outcome o = install();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.out, "Latest client version: " + version + "\n");
    EXPECT_NE(o.status.error().message().find("not a single plain folder name"), std::string::npos);
    EXPECT_FALSE(fs::exists(versions()));
  }
  // Names Windows would not keep as they are: refused there, with the reason,
  // and plain folder names elsewhere.
  // (A trailing blank never reaches the rule: the version text is trimmed.)
  for (std::string version : {"CON", "nul.txt", "com1", "LPT9.log", "1.0.", "a<b", "a|b", "v?", "a\"b"}) {
    SCOPED_TRACE(version);
#ifdef _WIN32
    writeFile(store / "version", version);
    Outcome o = install();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(),
              "latest client version \"" + version +
                  "\" is not a single plain folder name: Windows would not keep it as it is (a "
                  "trailing dot or blank, a device name, or a reserved character)");
    EXPECT_FALSE(fs::exists(versions()));
#else
    EXPECT_TRUE(isPlainFolderName(version));
#endif
  }
  // A version text is logged and shown cut and without control characters.
  writeFile(store / "version", "a/\x1b[2J" + std::string(300, 'v'));
  Outcome cut = install();
  ASSERT_FALSE(cut.status);
  EXPECT_EQ(cut.out, "Latest client version: a/[2J" + std::string(195, 'v') + "...\n");
  EXPECT_EQ(cut.status.error().message(), "latest client version \"a/[2J" + std::string(195, 'v') +
                                              "...\" is not a single plain folder name: it holds a "
                                              "slash, a backslash or a colon");

  ASSERT_TRUE(server.setFaults(R"({"/version": {"status": 500}})"));
  Outcome o = install();
  ASSERT_FALSE(o.status);
  EXPECT_TRUE(o.status.error().message().starts_with("failed to get latest version: "))
      << o.status.error().message();
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.reports, (std::vector<Report>{{"Fetching latest client version...", 0}}));
  EXPECT_FALSE(fs::exists(versions()));
}

TEST_F(InstallTest, BrokenArchiveLeavesNoClientAndTheNextRunRepairs) {
  expectExtractionFails({"client-truncated.zip", "client-badcrc.zip"},
                        "failed to extract 2016 client: ");
  ASSERT_FALSE(HasFatalFailure());
  serve("1.0", "client-small.zip");
  Outcome o = install();
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(o.out, "Latest client version: 1.0\nDownloading latest client files...\n");
  EXPECT_TRUE(fs::exists(exe("1.0")));
}

// The extraction follows the download: when the download breaks off, what
// it wrote goes with the staging folder, and the next run continues the
// download and installs whole.
TEST_F(InstallTest, DownloadBrokenWhileExtractingAndRepaired) {
  serve("1.0", "../tools/many.zip");
  uint64_t size = fs::file_size(fixture("../tools/many.zip"));
  ASSERT_TRUE(server.setFaults(sformat(R"({"/1.0-2016Client-Windows.zip": {"dropAfter": %d}})", size / 2)));
  Outcome broken = install();
  ASSERT_FALSE(broken.status);
  EXPECT_TRUE(broken.status.error().message().starts_with("failed to download 2016 client: "))
      << broken.status.error().message();
  EXPECT_EQ(namesIn(versions() / "1.0"), std::set<std::string>{"version.txt"});
  EXPECT_TRUE(tempArchives().empty());

  ASSERT_TRUE(server.clearFaults());
  Outcome o = install();
  ASSERT_TRUE(o.status) << o.status.error().message();
  expectFullInstallReports(o.reports);
  fs::path client = clientDir(appDir, "1.0", "2016");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fixture("../tools/many"))) {
    if (!e.is_regular_file()) continue;
    ++files;
    fs::path rel = e.path().lexically_relative(fixture("../tools/many"));
    ASSERT_EQ(readFile(client / rel), readFile(e.path())) << toUtf8(rel);
  }
  EXPECT_GT(files, 300u);
  EXPECT_EQ(namesIn(versions() / "1.0"), (std::set<std::string>{"Client2016", "Client2016.manifest", "version.txt"}));
  EXPECT_TRUE(tempArchives().empty());
}

// A download that broke off is continued by the next run, which asks only
// for the rest and installs what a whole download installs; where the
// server's answer does not continue the kept bytes, the archive comes whole.
TEST_F(InstallTest, ABrokenDownloadIsContinuedByTheNextRun) {
  const uint64_t size = fs::file_size(fixture("../tools/zip-deflated.zip"));
  enum class Next { rest, whole, refusedThenWhole };
  struct Case {
    const char* name;
    std::string dropAfter;  // the first run's connection drops here (bytes, or "P%")
    const char* changedTo;  // the archive served instead for the next run, if any
    std::string faults;     // for the next run
    Next next;
  } cases[] = {
      {"early", "4096", nullptr, "{}", Next::rest},
      {"at 70 %", "\"70%\"", nullptr, "{}", Next::rest},
      {"one byte short", std::to_string(size - 1), nullptr, "{}", Next::rest},
      {"changed on the server", "\"70%\"", "client-small.zip", "{}", Next::whole},
      {"a server without ranges", "\"70%\"", nullptr, R"({"ranges": "none"})", Next::whole},
      {"a wrong Content-Range", "\"70%\"", nullptr, R"({"ranges": "shifted"})", Next::refusedThenWhole},
  };
  const std::string path = archivePath("1.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::removeTree(versions()));  // read-only files too, on Windows
    serve("1.0", "../tools/zip-deflated.zip");
    ASSERT_TRUE(server.reset());
    ASSERT_TRUE(server.setFaults(sformat(R"({"%s": {"dropAfter": %s}})", path, c.dropAfter)));
    Outcome broken = install();
    ASSERT_FALSE(broken.status);
    EXPECT_TRUE(broken.status.error().message().starts_with("failed to download 2016 client: "))
        << broken.status.error().message();
    // Kept for the next run; the extraction that followed it is gone.
    EXPECT_EQ(namesIn(versions() / "1.0"), std::set<std::string>{"version.txt"});
    EXPECT_EQ(namesIn(downloads()), (std::set<std::string>{"1.0-2016Client-Windows.zip.partial",
                                                           "1.0-2016Client-Windows.zip.partial.info"}));
    const uint64_t k = fs::file_size(kept("1.0").file);
    ASSERT_GT(k, 0u);
    ASSERT_LT(k, size);

    fs::path served = fixture("../tools/zip-deflated.zip");
    if (c.changedTo) {
      served = fixture(c.changedTo);
      serve("1.0", c.changedTo);
    }
    ASSERT_TRUE(server.setFaults(sformat(R"({"%s": %s})", path, c.faults)));
    Outcome o = install();
    ASSERT_TRUE(o.status) << o.status.error().message();
    EXPECT_EQ(o.out, "Latest client version: 1.0\nDownloading latest client files...\n");
    expectFullInstallReports(o.reports);
    const uint64_t now = fs::file_size(served);
    const std::string range = sformat("bytes=%d-%d", k, size - 1);
    std::vector<std::string> want;
    if (c.next == Next::rest) {
      want = {sformat("%s 206 %d", range, size - k)};
      // The bar starts where the kept bytes end.
      ASSERT_GE(o.reports.size(), 3u);
      EXPECT_EQ(o.reports[2], (Report{"Downloading 2016 client...",
                                      static_cast<float>(k) / static_cast<float>(size) * 0.7f}));
    } else if (c.next == Next::whole) {
      want = {sformat("%s 200 %d", range, now)};
    } else {
      std::vector<std::string> got = archiveTransfers("1.0", 1);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_TRUE(got[0].starts_with(range + " 206 ")) << got[0];
      want = {got[0], sformat("- 200 %d", now)};
    }
    EXPECT_EQ(archiveTransfers("1.0", 1), want);
    EXPECT_TRUE(treeOf(clientDir(appDir, "1.0", "2016")) == wholeInstallOf(served));
    EXPECT_FALSE(fs::exists(downloads()));
    EXPECT_TRUE(tempArchives().empty());
  }
}

// At most one kept download per client year, none once its client is in
// place, and never one that another living run holds.
TEST_F(InstallTest, KeptDownloadsOfOtherVersionsAndLeftoversGo) {
  serve("1.0", "client-small.zip");
  auto keep = [&](const std::string& version) {
    writeFile(kept(version).file, "part of " + version);
    writeFile(kept(version).info, "Quastel partial download 1\n");
  };
  keep("0.9");
  keep("0.8");
  writeFile(downloads() / "notes.txt", "the user's");
  writeFile(downloads() / "0.7-2017Client-Windows.zip.partial", "another year's");
  Outcome o = install();
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(namesIn(downloads()), (std::set<std::string>{"notes.txt"}))
      << "the other year's goes too once every client is installed";
  EXPECT_EQ(readFile(downloads() / "notes.txt"), "the user's");

  // A run killed after its client was in place leaves its archive: a run
  // that finds everything up to date removes it, unless a living run holds it.
  fs::remove(downloads() / "notes.txt");
  keep("1.0");
  keep("1.1");
  Result<test::ChildProcess> holder = test::ChildProcess::start(
      test::processChildExe(), {"hold", toUtf8(kept("1.1").file), toUtf8(home / "held")});
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_EQ(test::waitForFile(home / "held", 20), "held");
  Outcome upToDate = install();
  ASSERT_TRUE(upToDate.status) << upToDate.status.error().message();
  EXPECT_EQ(upToDate.reports.back(), (Report{"Client is up to date", 1}));
  EXPECT_EQ(namesIn(downloads()), (std::set<std::string>{"1.1-2016Client-Windows.zip.partial",
                                                         "1.1-2016Client-Windows.zip.partial.info"}));
  holder->kill();
  ASSERT_TRUE(install().status);
  EXPECT_FALSE(fs::exists(downloads()));
}

// Hostile archives fail as extraction failures, with nothing installed.
TEST_F(InstallTest, ArchiveLimitsFailTheExtraction) {
  expectExtractionFails({"../limits/overlap.zip", "../limits/understated.zip"},
                        "failed to extract 2016 client: archive entr");
}

// A build with an update key extracts nothing of an archive without a valid
// signature; the installed client stays, and a signed archive installs. A
// signature that can never pass (none, another key's, another file's) is
// seen before the archive is downloaded.
TEST_F(InstallTest, SignedBuildExtractsOnlySignedArchives) {
  const test::SigningKey& key = test::SigningKey::update();
  setup.updateKey = key.publicKey;
  serve("1.0", "client-small.zip");
  key.signFile(store / "1.0-2016Client-Windows.zip");
  Outcome first = install();
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(readFile(exe("1.0")), "MZ small client\n");

  serve("2.0", "client-small.zip");
  const fs::path archive = store / "2.0-2016Client-Windows.zip";
  const std::string url = server.url("/2.0-2016Client-Windows.zip");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
    int downloads;  // of the archive
  } cases[] = {
      {"no signature", [] {},
       "failed to verify 2016 client: no signature for " + url + ": " + url +
           ".minisig returned status: 404 Not Found",
       0},
      {"signature of other bytes",
       [&] {
         writeFile(store / "2.0-2016Client-Windows.zip.minisig",
                   key.sign(readFile(archive) + "x", {.name = "2.0-2016Client-Windows.zip"}));
       },
       "failed to verify 2016 client: " + url + " is not signed by the update key: the signature does not match", 1},
      {"another key", [&] { test::SigningKey::other().signFile(archive); },
       "failed to verify 2016 client: " + url + " is not signed by the update key: the signature's key id " +
           keyIdText(test::SigningKey::other().keyId) + " is not the update key's " + keyIdText(key.keyId),
       0},
      // The server hands out 1.0's signed archive and its signature as 2.0.
      {"1.0's archive and signature",
       [&] {
         writeFile(archive, readFile(store / "1.0-2016Client-Windows.zip"));
         writeFile(store / "2.0-2016Client-Windows.zip.minisig", readFile(store / "1.0-2016Client-Windows.zip.minisig"));
       },
       "failed to verify 2016 client: signature of 2.0-2016Client-Windows.zip is for 1.0-2016Client-Windows.zip",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.reset());
    fs::remove(store / "2.0-2016Client-Windows.zip.minisig");
    c.prepare();
    Outcome o = install();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(), c.error);
    EXPECT_EQ(archiveRequests("2.0"), c.downloads);
    EXPECT_EQ(namesIn(versions() / "2.0"), std::set<std::string>{"version.txt"});
    EXPECT_EQ(readFile(exe("1.0")), "MZ small client\n");
    EXPECT_TRUE(tempArchives().empty());
    EXPECT_FALSE(fs::exists(downloads()));
  }
  serve("2.0", "client-small.zip");
  key.signFile(archive);
  Outcome o = install();
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(readFile(exe("2.0")), "MZ small client\n");
  EXPECT_FALSE(fs::exists(versions() / "1.0"));
}

// The bytes an earlier run kept are checked with the rest: a kept part
// damaged on the disk (a power cut tears a file that was never synced)
// fails the extraction, or with an update key the signature over the whole
// archive. The run then discards them and downloads the archive whole, once,
// with one log-file line saying why; a complete kept archive is confirmed by
// its last 64 KiB, so one whose end was zeroed comes whole at once. The
// whole download is a fallback, not a retry: should it fail too, the run
// ends as any other whose download fails.
TEST_F(InstallTest, AContinuedDownloadThatFailsItsCheckComesWholeOnce) {
  const test::SigningKey& key = test::SigningKey::update();
  const fs::path archive = fixture("../tools/zip-deflated.zip");
  const uint64_t size = fs::file_size(archive);
  const std::string path = archivePath("1.0");
  const std::string url = server.url(path);
  const std::string whole = "Downloading the 2016 client whole: the download continued from the part an earlier run "
                            "kept failed its check: ";
  enum class Kept { asKept, torn, completeTailZeroed };
  struct Case {
    const char* name;
    bool signedBuild;
    Kept kept;
    bool wholeFailsToo;  // the server's signature is of other bytes
    std::string logLine;  // empty: none of either kind
    std::string error;    // empty: installed
  } cases[] = {
      {"as kept", false, Kept::asKept, false, "", ""},
      {"a torn kept part", false, Kept::torn, false, whole + "failed to extract 2016 client: ", ""},
      {"a complete kept archive whose end was zeroed", false, Kept::completeTailZeroed, false,
       "Downloading " + url + " from the start: the last 65536 bytes of the archive an earlier run kept differ "
       "from the server's", ""},
      {"signed, as kept", true, Kept::asKept, false, "", ""},
      {"signed, a torn kept part", true, Kept::torn, false, whole + "failed to verify 2016 client: ", ""},
      {"signed, a torn kept part, and the whole archive fails too", true, Kept::torn, true,
       whole + "failed to verify 2016 client: ", "failed to verify 2016 client: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup.updateKey = c.signedBuild ? key.publicKey : "";
    ASSERT_TRUE(files::removeTree(versions()));
    ASSERT_TRUE(files::removeTree(downloads()));
    serve("1.0", "../tools/zip-deflated.zip");
    key.signFile(store / "1.0-2016Client-Windows.zip");
    ASSERT_TRUE(server.reset());
    ASSERT_TRUE(server.setFaults(sformat(R"({"%s": {"dropAfter": "50%%"}})", path)));
    ASSERT_FALSE(install().status);
    uint64_t k = fs::file_size(kept("1.0").file);
    std::string bytes = readFile(kept("1.0").file);
    if (c.kept == Kept::torn) {
      // What a power cut leaves of pages never written: zeros, here 4 KiB
      // inside the kept part.
      for (uint64_t i = k / 2; i < k / 2 + 4096; ++i) bytes[i] = '\0';
    } else if (c.kept == Kept::completeTailZeroed) {
      bytes = readFile(archive);
      for (uint64_t i = size - 22; i < size; ++i) bytes[i] = '\0';  // the end record
      k = size;
    }
    writeFile(kept("1.0").file, bytes);
    if (c.wholeFailsToo)
      writeFile(store / "1.0-2016Client-Windows.zip.minisig",
                key.sign(readFile(archive) + "x", {.name = "1.0-2016Client-Windows.zip"}));
    ASSERT_TRUE(server.clearFaults());
    log::closeFile();
    test::TempDir logs;
    ASSERT_TRUE(log::openFile(logs.path()));
    Outcome o = install();
    log::closeFile();
    std::string log;
    for (const auto& e : fs::directory_iterator(logs.path())) log += readFile(e.path());

    const uint64_t first = c.kept == Kept::completeTailZeroed ? size - std::min<uint64_t>(size, 65536) : k;
    std::vector<std::string> want{sformat("bytes=%d-%d 206 %d", first, size - 1, size - first)};
    if (c.kept != Kept::asKept) want.push_back(sformat("- 200 %d", size));
    EXPECT_EQ(archiveTransfers("1.0", 1), want);
    if (c.logLine.empty()) {
      EXPECT_EQ(log.find(" whole: "), std::string::npos) << log;
      EXPECT_EQ(log.find(" from the start: "), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
      EXPECT_EQ(log.find(c.logLine), log.rfind(c.logLine)) << "one line: " << log;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(o.status) << o.status.error().message();
      EXPECT_TRUE(treeOf(clientDir(appDir, "1.0", "2016")) == wholeInstallOf(archive));
      EXPECT_FALSE(fs::exists(downloads()));
      // The bar never runs back.
      for (size_t i = 1; i + 2 < o.reports.size(); ++i)
        EXPECT_LE(o.reports[i - 1].fraction, o.reports[i].fraction) << o.reports[i].text;
    } else {
      ASSERT_FALSE(o.status);
      EXPECT_TRUE(o.status.error().message().starts_with(c.error)) << o.status.error().message();
      EXPECT_EQ(namesIn(versions() / "1.0"), std::set<std::string>{"version.txt"});
      EXPECT_FALSE(fs::exists(downloads()));
    }
  }
}

TEST_F(InstallTest, ArchiveWithoutTheExecutableInstallsAgainEveryRun) {
  serve("1.0", "client-noexe.zip");
  for (int run = 1; run <= 2; ++run) {
    Outcome o = install();
    ASSERT_TRUE(o.status) << o.status.error().message();
    EXPECT_EQ(o.out, "Latest client version: 1.0\nDownloading latest client files...\n");
    EXPECT_EQ(archiveRequests("1.0"), run);
  }
}

TEST_F(InstallTest, ReplyWithoutLengthJumpsFromNoughtToExtracting) {
  serve("1.0", "client-small.zip");
  ASSERT_TRUE(server.setFaults(R"({"/1.0-2016Client-Windows.zip": {"chunked": true}})"));
  Outcome o = install();
  ASSERT_TRUE(o.status) << o.status.error().message();
  expectFullInstallReports(o.reports, false);
}

// A run killed half-way through writing the client executable leaves only the
// staging folder; the next run does not take it for an install and repairs.
TEST_F(InstallTest, RunKilledDuringExtractionIsRepairedByTheNextRun) {
  serve("1.0", "client-huge.zip");
  fs::path ca = home / "ca.pem";
  writeFile(ca, server.caPem());
  Result<test::ChildProcess> child = test::ChildProcess::start(
      test::hostPath(QUASTEL_INSTALL_CHILD_EXE), {server.host(), toUtf8(ca), toUtf8(appDir)});
  ASSERT_TRUE(child) << child.error().message();

  fs::path partial = clientStagingDir(appDir, "1.0", "2016") / fromUtf8(clientExecutable);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool caught = false;
  while (std::chrono::steady_clock::now() < deadline && !child->exited()) {
    std::error_code ec;
    if (fs::file_size(partial, ec) >= (16u << 20) && !ec) {
      child->kill();
      caught = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  child->kill();
  ASSERT_TRUE(caught) << "the install ended before it could be stopped";
  EXPECT_FALSE(fs::exists(clientDir(appDir, "1.0", "2016")));
  EXPECT_LT(fs::file_size(partial), 512u << 20);
  EXPECT_EQ(readFile(versions() / "1.0" / "version.txt"), "1.0");
  // The whole archive was kept; the next run would confirm it with the
  // server, which now has another one, so it comes anew.
  EXPECT_EQ(readFile(kept("1.0").file), readFile(fixture("client-huge.zip")));
  EXPECT_TRUE(fs::exists(kept("1.0").info));

  serve("1.0", "client-small.zip");
  const int before = archiveRequests("1.0");
  Outcome o = install();
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(o.out, "Latest client version: 1.0\nDownloading latest client files...\n");
  EXPECT_EQ(readFile(exe("1.0")), "MZ small client\n");
  EXPECT_EQ(namesIn(versions() / "1.0"), (std::set<std::string>{"Client2016", "Client2016.manifest", "version.txt"}));
  const uint64_t hugeSize = fs::file_size(fixture("client-huge.zip"));
  EXPECT_EQ(archiveTransfers("1.0", before),
            std::vector<std::string>{sformat("bytes=%d-%d 200 %d", hugeSize - 65536, hugeSize - 1,
                                             fs::file_size(fixture("client-small.zip")))});
  EXPECT_FALSE(fs::exists(downloads()));
}

// Windows refuses to rename a folder while a file in it is open (a scanner
// looking at the new client executable); Wine allows it, so the file layer's
// seam refuses as Windows would. A short hold is waited out (Windows); one
// past the wait fails the run but keeps the complete staging folder with its
// ready marker, and the next run puts it in place without a download.
TEST_F(InstallTest, ARefusedRenameIntoPlaceIsWaitedOutOrLeftForTheNextRun) {
#ifdef _WIN32
  const std::error_code refusal = win32Code(ERROR_SHARING_VIOLATION);
#else
  const std::error_code refusal = std::make_error_code(std::errc::device_or_resource_busy);
#endif
  std::atomic<int> refusals{0};
  files::testing::setRenameRefusal([&](const fs::path& from, const fs::path&) {
    if (from.filename() != "Client2016.partial" || refusals == 0) return std::error_code();
    --refusals;
    return refusal;
  });
  const auto previousLimit = files::setHoldWaitLimit(std::chrono::milliseconds(300));
  struct Restore {
    std::chrono::milliseconds limit;
    ~Restore() {
      files::testing::setRenameRefusal({});
      files::setHoldWaitLimit(limit);
    }
  } restore{previousLimit};
  serve("1.0", "client-small.zip");

  refusals = 1 << 30;
  Outcome held = install();
  ASSERT_FALSE(held.status);
  EXPECT_TRUE(held.status.error().message().starts_with(
      "failed to put the 2016 client in place (kept for the next run): rename "))
      << held.status.error().message();
  EXPECT_EQ(namesIn(versions() / "1.0"),
            (std::set<std::string>{"Client2016.manifest", "Client2016.partial", "Client2016.partial.ready", "version.txt"}));
  EXPECT_TRUE(tempArchives().empty());
  EXPECT_EQ(archiveRequests("1.0"), 1);

  refusals = 0;
  Outcome next = install();
  ASSERT_TRUE(next.status) << next.status.error().message();
  EXPECT_EQ(next.out,
            "Latest client version: 1.0\nDownloading latest client files...\n"
            "Placing the 2016 client an earlier run extracted\n");
  EXPECT_EQ(archiveRequests("1.0"), 1);
  EXPECT_EQ(readFile(exe("1.0")), "MZ small client\n");
  EXPECT_EQ(namesIn(versions() / "1.0"), (std::set<std::string>{"Client2016", "Client2016.manifest", "version.txt"}));
  EXPECT_EQ(next.reports.back(), (Report{"Installation complete!", 1}));

  if (onWindows) {
    // A hold of a few tries is waited out within the run.
    fs::remove_all(clientDir(appDir, "1.0", "2016"));
    files::setHoldWaitLimit(std::chrono::seconds(20));
    refusals = 3;
    Outcome waited = install();
    ASSERT_TRUE(waited.status) << waited.status.error().message();
    EXPECT_EQ(refusals, 0);
    EXPECT_EQ(archiveRequests("1.0"), 2);
    expectFullInstallReports(waited.reports);
    EXPECT_EQ(namesIn(versions() / "1.0"), (std::set<std::string>{"Client2016", "Client2016.manifest", "version.txt"}));
  }
}

// The in-use check on Windows moves an old version folder aside and back; a
// move back that stays refused (something opened a file in it meanwhile)
// must not leave the folder under the check's name: it was movable, so no
// client runs from it, and it goes as the old version it is.
TEST_F(InstallTest, AnOldVersionNeverStaysUnderItsCheckName) {
  serve("1.0", "client-small.zip");
  ASSERT_TRUE(install().status);
  files::HoldWaitLimitForTest shortWait{std::chrono::milliseconds(300)};
  files::testing::setRenameRefusal([](const fs::path& from, const fs::path&) {
#ifdef _WIN32
    const std::error_code refusal = win32Code(ERROR_SHARING_VIOLATION);
#else
    const std::error_code refusal = std::make_error_code(std::errc::device_or_resource_busy);
#endif
    return toUtf8(from.filename()).ends_with(".in-use-check") ? refusal : std::error_code();
  });
  serve("2.0", "client-v2.zip");
  Outcome o = install();
  files::testing::setRenameRefusal({});
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_TRUE(o.out.ends_with("Removing old version: 1.0\n")) << o.out;
  EXPECT_EQ(namesIn(versions()), std::set<std::string>{"2.0"});
}

}  // namespace
}  // namespace quastel
