// The delta update through the whole installation, against the devserver's
// byte ranges: each update must leave exactly what a whole install of the
// new archive gives, fetching only what changed; every doubt gives way to
// the whole download with one log line; a run killed half-way is repaired by
// the next.
#include "install/delta_update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/file.h"
#include "core/file_copy.h"
#include "core/format.h"
#include "core/held_files.h"
#include "core/log.h"
#include "core/paths.h"
#include "install/client_install.h"
#include "install/delta_moves.h"
#include "install/install_manifest.h"
#include "install/install_test_support.h"
#include "install/version_store.h"
#include "support-net/scoped_env.h"
#include "support-net/signing.h"
#include "support/child_process.h"
#include "support/host_paths.h"
#include "support/links.h"
#include "support/observed_start.h"
#include "support/temp_dir.h"
#include "zip/unzip_parts.h"
#include "zip/zip_fs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace quastel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

fs::path deltaArchive(std::string_view name) {
  return test::hostPath(QUASTEL_DELTA_FIXTURES) / fromUtf8(std::string(name) + ".zip");
}

// What a client folder holds: every path with its kind, bytes and mode.
struct Node {
  bool dir;
  std::string bytes;
  fs::perms perms;
  bool operator==(const Node&) const = default;
};
std::map<std::string, Node> treeOf(const fs::path& root) {
  std::map<std::string, Node> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = toUtf8(e.path().lexically_relative(root));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    bool dir = e.is_directory();
    out[rel] = {dir, dir ? std::string() : readFile(e.path()), e.status().permissions()};
  }
  return out;
}

// The same, with the bytes as a hash: for a tree too big to hold twice.
std::map<std::string, std::pair<size_t, fs::perms>> digestOf(const fs::path& root) {
  std::map<std::string, std::pair<size_t, fs::perms>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = toUtf8(e.path().lexically_relative(root));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out[rel] = {e.is_directory() ? 0 : std::hash<std::string>{}(readFile(e.path())), e.status().permissions()};
  }
  return out;
}

// A client of the installed version that runs, as the system tells it: the
// process child started from the version's client folder, holding the
// client executable open (Linux finds its executable in the folder;
// Windows refuses an exclusive open of the client executable).
Result<test::ChildProcess> startOldClient(const fs::path& client, const fs::path& ready) {
  const fs::path exe = client / test::processChildExe().filename();
  fs::copy_file(test::processChildExe(), exe, fs::copy_options::overwrite_existing);
  Result<test::ChildProcess> child =
      test::ChildProcess::start(exe, {"hold", toUtf8(client / fromUtf8(clientExecutable)), toUtf8(ready)});
  if (child && test::waitForFile(ready, 20) != "held") return Error("the old client did not start");
  return child;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(toUtf8(e.path().filename()));
  return out;
}

// Gives the file back the modification time `time` (files::fileTime's).
void setFileTime(const fs::path& path, int64_t time) {
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(static_cast<uint64_t>(time) >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
#else
  const timespec times[2] = {{0, UTIME_OMIT}, {time / 1'000'000'000, time % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
}

// Rewrites a byte in the middle of the file, keeping its size and time:
// only its bytes tell.
void changeBehindSizeAndTime(const fs::path& path) {
  std::error_code ec;
  const std::optional<int64_t> time = files::fileTime(path, ec);
  ASSERT_TRUE(time) << ec.message();
  std::string bytes = readFile(path);
  bytes[bytes.size() / 2] ^= 0x20;
  writeFile(path, bytes);
  setFileTime(path, *time);
}

// A copy of `archive` at `to` whose entry `name` has one byte of its data
// flipped: the archive reads, that entry fails its CRC.
void damageEntry(const fs::path& archive, const std::string& name, const fs::path& to) {
  std::string bytes = readFile(archive);
  // The first occurrence of the name is in its local header (30 bytes and
  // the name, then the extra field, then the data).
  const size_t at = bytes.find(name);
  ASSERT_NE(at, std::string::npos);
  const size_t header = at - 30;
  ASSERT_EQ(bytes.substr(header, 4), std::string("PK\3\4"));
  auto le16 = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[i])) |
                                     static_cast<size_t>(static_cast<unsigned char>(bytes[i + 1])) << 8; };
  const size_t data = at + name.size() + le16(header + 28);
  bytes[data + 100] ^= 0x55;
  writeFile(to, bytes);
}

struct Report {
  std::string text;
  float fraction;
};

class DeltaTest : public test::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(home / "Logs");
    Result<fs::path> log = log::openFile(home / "Logs");
    ASSERT_TRUE(log) << log.error().message();
    logFile = *log;
  }
  void TearDown() override {
    log::closeFile();
    AppDirTest::TearDown();
  }

  // `eachReport` is called at each report, as the installation goes on.
  Status install(const fs::path& app, std::vector<Report>* reports = nullptr,
                 const std::function<void()>& eachReport = {}) {
    testing::internal::CaptureStdout();
    Status s = checkAndInstallClient(setup, app, clientLane, clientExecutable, [&](std::string_view text, float f) {
      if (reports) reports->push_back({std::string(text), f});
      if (eachReport) eachReport();
    });
    (void)testing::internal::GetCapturedStdout();
    return s;
  }

  // The log file's lines about the delta update written since the last
  // call. The file is closed to be read (Windows lets nobody else open it
  // meanwhile), and the next lines go to a new one.
  std::vector<std::string> deltaLines() {
    log::closeFile();
    std::string text = readFile(logFile);
    Result<fs::path> next = log::openFile(home / "Logs");
    EXPECT_TRUE(next) << next.error().message();
    if (next) logFile = *next;
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string line = text.substr(pos, nl - pos);
      if (size_t at = line.find("Delta update"); at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }

  // The requests for the version's archive since the server's last reset.
  nlohmann::json transfers(const std::string& version) {
    Result<std::string> t = server.transfers("/" + version + "-2016Client-Windows.zip");
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? nlohmann::json::parse(*t) : nlohmann::json::array();
  }

  // Installs version 1 whole, then `newArchive` as version 2 (after
  // `touch` changed the installed client).
  void installOneThenTwo(const fs::path& newArchive, const std::function<void(const fs::path&)>& touch = {}) {
    ASSERT_TRUE(files::removeTree(versionStoreDir(appDir)));
    serveArchive("1.0", deltaArchive("v1"));
    ASSERT_TRUE(install(appDir));
    ASSERT_TRUE(fs::exists(manifestPath(appDir, "1.0", "2016")));
    if (touch) touch(clientDir(appDir, "1.0", "2016"));
    serveArchive("2.0", newArchive);
    ASSERT_TRUE(server.reset());
    (void)deltaLines();
  }

  // What a whole install of the archive served as 2.0 gives.
  std::map<std::string, Node> wholeInstall() {
    test::TempDir other;
    Status s = install(other.path());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return treeOf(clientDir(other.path(), "2.0", "2016"));
  }

  // The "client-*.zip" files in the temporary folder.
  std::set<std::string> tempArchives() const {
    std::set<std::string> out;
    for (const auto& n : namesIn(tmp.path()))
      if (n.starts_with("client-") && n.ends_with(".zip")) out.insert(n);
    return out;
  }

  fs::path logFile;
};

void expectRisingReports(const std::vector<Report>& got) {
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0].text, "Fetching latest client version...");
  EXPECT_EQ(got[1].text, "Downloading 2016 client (Windows)...");
  float last = 0;
  size_t i = 2;
  for (; i < got.size() && got[i].text == "Downloading 2016 client..."; ++i) {
    EXPECT_GE(got[i].fraction, last);
    EXPECT_LE(got[i].fraction, 0.7f);
    last = got[i].fraction;
  }
  EXPECT_FLOAT_EQ(last, 0.7f);
  ASSERT_EQ(got.size() - i, 4u);
  EXPECT_EQ(got[i].text, "Extracting 2016 client...");
  EXPECT_FLOAT_EQ(got[i].fraction, 0.7f);
  EXPECT_EQ(got[i + 1].text, "Installed 2016 client");
  EXPECT_EQ(got[i + 3].text, "Installation complete!");
}

TEST_F(DeltaTest, AnUpdateFetchesWhatChangedAndEqualsAWholeInstall) {
  auto rewrite = [](const char* rel) {
    return [rel](const fs::path& client) {
      std::string bytes = readFile(client / rel);
      bytes[bytes.size() / 2] ^= 1;
      writeFile(client / rel, bytes);  // same size, a later time
    };
  };
  struct Case {
    const char* name;
    const char* archive;
    std::function<void(const fs::path&)> touch;
    size_t fetchedFiles;
    uint64_t changedBytes;  // what must come, at most
    int ranges;             // range requests after the tail
    size_t copied;          // of an old file another entry moved
  };
  const std::vector<Case> cases = {
      {"nothing changed", "unchanged", {}, 0, 0, 0, 0},
      {"a changed entry", "changed", {}, 1, 20 << 10, 1, 0},
      {"an added entry", "added", {}, 1, 30 << 10, 1, 0},
      {"a removed entry", "removed", {}, 0, 0, 0, 0},
      {"a renamed entry (moved from its old name)", "renamed", {}, 0, 0, 0, 0},
      {"modes changed", "modes", {}, 0, 0, 0, 0},
      {"new empty folders and an empty file (copied from another)", "empties", {}, 0, 0, 0, 1},
      {"every fourth small file, one request", "spread", {}, 10, 37 * (21 << 10), 1, 0},
      {"another tool's archive of the same files", "../delta-archives/v1-py", {}, 0, 0, 0, 0},
      {"a file the user changed", "unchanged", rewrite("data/f10.bin"), 1, 20 << 10, 1, 0},
      {"a file gone from the old client", "unchanged",
       [](const fs::path& client) { fs::remove(client / "content" / "text.txt"); }, 1, 400000, 1, 0},
      {"empty files with no empty file left to copy", "empties",
       [](const fs::path& client) { fs::remove(client / "empty.txt"); }, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOneThenTwo(deltaArchive(c.archive), c.touch);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Report> reports;
    // The image of the archive in the temporary folder, at its largest, by
    // a handle of its own (a Windows directory entry may lag behind a file
    // still being written).
    uint64_t imageBytes = 0;
    Status s = install(appDir, &reports, [&] {
      for (const std::string& name : tempArchives()) {
        unzipparts::FileReader image(tmp.path() / fromUtf8(name));
        if (image.isOpen()) imageBytes = std::max(imageBytes, image.size());
      }
    });
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> lines = deltaLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(sformat("Delta update of the 2016 client from 1.0: %d of ", c.fetchedFiles)))
        << lines[0];
    EXPECT_NE(lines[0].find(" files fetched, "), std::string::npos) << lines[0];
    // Every file the old client holds is moved once, the rest of its takers
    // copy it from there.
    Result<InstallManifest> manifest = readManifest(manifestPath(appDir, "2.0", "2016"));
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(lines[0].ends_with(sformat("; %d files moved, %d copied", manifest->size() - c.fetchedFiles - c.copied,
                                           c.copied)))
        << lines[0];
    expectRisingReports(reports);

    nlohmann::json sent = transfers("2.0");
    ASSERT_EQ(sent.size(), 1u + c.ranges) << sent.dump();
    EXPECT_EQ(sent[0]["range"], sformat("bytes=-%d", deltaTailBytes));
    uint64_t bytes = 0;
    for (const auto& t : sent) {
      EXPECT_EQ(t["status"], 206) << t.dump();
      EXPECT_EQ(t["connection"], sent[0]["connection"]) << "one connection";
      bytes += t["bytes"].get<uint64_t>();
    }
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i]["ifRange"].is_null()) << sent[i].dump();
    // At most a near neighbour's gap more per fetched file.
    EXPECT_LE(bytes, deltaTailBytes + c.changedBytes * 11 / 10 + c.fetchedFiles * (64 << 10));
    // It holds what came and nothing else: nothing of the archive's length
    // is written where sparse files are not to be had (FAT32, exFAT).
    EXPECT_GT(imageBytes, 0u);
    EXPECT_LE(imageBytes, bytes);

    fs::path client = clientDir(appDir, "2.0", "2016");
    EXPECT_EQ(treeOf(client), wholeInstall());
    EXPECT_EQ(namesIn(versionStoreDir(appDir)), std::set<std::string>{"2.0"});
    EXPECT_TRUE(readManifest(manifestPath(appDir, "2.0", "2016")));
    EXPECT_EQ(tempArchives(), std::set<std::string>{});
  }
}

// An update of an update reads the manifest the delta wrote.
TEST_F(DeltaTest, TheNextUpdateStartsFromTheDeltasOwnManifest) {
  installOneThenTwo(deltaArchive("changed"));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(install(appDir));
  serveArchive("3.0", deltaArchive("added"));
  (void)deltaLines();
  ASSERT_TRUE(install(appDir));
  std::vector<std::string> lines = deltaLines();
  ASSERT_EQ(lines.size(), 1u);
  // f07 back to its first bytes, and the new file.
  EXPECT_TRUE(lines[0].starts_with("Delta update of the 2016 client from 2.0: 2 of ")) << lines[0];
  EXPECT_EQ(readFile(clientDir(appDir, "3.0", "2016") / "data" / "new.bin"),
            readFile(test::hostPath(QUASTEL_DELTA_FIXTURES) / "added" / "data" / "new.bin"));
}

// Every doubt: one log line that says why, then the whole download as
// without the delta, its result that of the archive served last, and
// nothing of the delta left behind.
TEST_F(DeltaTest, EveryDoubtGivesWayToTheWholeDownload) {
  struct Case {
    const char* name;
    const char* archive;
    std::string faults;                      // on the 2.0 archive
    std::function<void()> before;  // after version 1 is in
    std::string why;                         // the log line's reason, its start
    int requests;                            // of the archive, the whole download's included
  };
  const std::string path = "/2.0-2016Client-Windows.zip";
  auto on = [&](const std::string& fault) { return sformat(R"({"%s": %s})", path, fault); };
  const std::vector<Case> cases = {
      {"no ranges", "changed", on(R"({"ranges": "none"})"), {}, "a range request was answered 200", 2},
      {"a 200 to a range", "changed", on(R"({"ranges": "whole"})"), {}, "a range request was answered 200", 2},
      {"a shifted Content-Range", "changed", on(R"({"ranges": "shifted", "rangeShift": 7})"), {},
       "the tail request was answered with bytes", 2},
      {"a wrong total", "changed", on(R"({"ranges": "wrongTotal"})"), {}, "the tail request was answered with bytes",
       2},
      {"replaced after the tail", "changed", on(R"({"replaceAfter": 1, "replaceWith": "3.0.zip"})"), {},
       "a range request was answered 200", 3},
      {"a drop in the tail", "changed", on(R"({"dropAfter": "50%", "times": 1})"), {}, "a range request failed", 2},
      {"more than half changed", "most", "{}", {}, "MB changed, more than half", 2},
      {"a move refused after the first", "changed", "{}",
       [this] {
         const std::string old = toUtf8(clientDir(appDir, "1.0", "2016") / "");
         files::testing::setRenameRefusal([old, moved = 0](const fs::path& from, const fs::path&) mutable {
           if (!toUtf8(from).starts_with(old) || moved++ == 0) return std::error_code();
           return std::make_error_code(std::errc::permission_denied);
         });
       },
       "moving an unchanged file failed: rename ", 3},
      {"a damaged manifest", "changed", "{}",
       [this] {
         fs::path m = manifestPath(appDir, "1.0", "2016");
         std::string text = readFile(m);
         writeFile(m, text.substr(0, text.size() - 3));
       },
       "install manifest ", 1},
      {"a manifest naming a file outside its folder", "changed", "{}",
       [this] {
         // The first entry's name (its line's last two fields: its length and
         // its bytes) becomes a path out of the client folder.
         fs::path m = manifestPath(appDir, "1.0", "2016");
         std::string text = readFile(m);
         const size_t line = text.find('\n', text.find('\n') + 1) + 1, end = text.find('\n', line);
         size_t field = line;
         for (int i = 0; i < 4; ++i) field = text.find(' ', field) + 1;  // to its length
         const std::string outside = "../../version.txt";
         writeFile(m, text.substr(0, field) + std::to_string(outside.size()) + " " + outside + text.substr(end));
       },
       "names no file inside the client folder", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOneThenTwo(deltaArchive(c.archive));
    ASSERT_FALSE(HasFatalFailure());
    fs::copy_file(deltaArchive("added"), store / "3.0.zip", fs::copy_options::overwrite_existing);
    if (c.before) c.before();
    Status faulted = server.setFaults(c.faults);
    ASSERT_TRUE(faulted) << faulted.error().message();
    std::vector<Report> reports;
    Status s = install(appDir, &reports);
    files::testing::setRenameRefusal({});
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> lines = deltaLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "Delta update of the 2016 client not used, downloading it whole: ";
    EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    EXPECT_EQ(transfers("2.0").size(), static_cast<size_t>(c.requests)) << transfers("2.0").dump();
    ASSERT_TRUE(server.clearFaults());
    EXPECT_EQ(treeOf(clientDir(appDir, "2.0", "2016")), wholeInstall());
    EXPECT_EQ(namesIn(versionStoreDir(appDir)), std::set<std::string>{"2.0"});
    EXPECT_EQ(namesIn(versionDir(appDir, "2.0")),
              (std::set<std::string>{"Client2016", "Client2016.manifest", "version.txt"}));
    EXPECT_EQ(tempArchives(), std::set<std::string>{});
    float last = 0;
    for (const Report& r : reports) {
      if (r.text == "Finalizing installation...") break;
      EXPECT_GE(r.fraction, last) << r.text;
      last = r.fraction;
    }
  }
}

// Every kind of server: one that answers several ranges gets them in one
// request; one that answers them 200 (S3, Azure Blob), 400 (Cloud
// Storage), 416 (Varnish) or 501 (GitHub) has that reply dropped at its
// head and the rest fetched by single ranges, side by side on a few
// connections; each installs exactly the new version.
TEST_F(DeltaTest, EachKindOfServerGivesExactlyTheNewVersion) {
  const std::string path = "/2.0-2016Client-Windows.zip";
  struct Case {
    const char* name;
    std::string fault;  // on the 2.0 archive
    int severalStatus;  // the reply to the request of several ranges
    bool paced;         // each single range held 40 ms: shared whatever the load
  };
  // A connection takes a 20 KiB range in well under a millisecond, so the
  // first one ready could take all ten while the others still shake hands
  // (seen once under ASan on 2 cores): held by the server (after the tail
  // and the request of several), the ranges are shared side by side
  // whatever the load, and the link's estimate stays as it was.
  const std::string paced = R"("after": 2, "delayMs": 40)";
  const std::vector<Case> cases = {
      {"several ranges answered (nginx)", R"({"ranges": "normal"})", 206, false},
      {"the whole file (S3), its body never read", R"({"ranges": "single200", "pauseAfter": 0, "multiOnly": true})",
       200, false},
      {"400 (Cloud Storage)", R"({"ranges": "single400", )" + paced + "}", 400, true},
      {"416 (Varnish)", R"({"ranges": "single416", )" + paced + "}", 416, true},
      {"501 (GitHub)", R"({"ranges": "single501", )" + paced + "}", 501, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOneThenTwo(deltaArchive("spread"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(server.setFaults(sformat(R"({"%s": %s})", path, c.fault)));
    Status s = install(appDir);
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> lines = deltaLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Delta update of the 2016 client from 1.0: 10 of ")) << lines[0];
    if (c.severalStatus == 200) {
      // The reply whose body would be the whole archive is still held
      // back: the install did not wait for a byte of it.
      Result<int> paused = server.pausedCount(path);
      ASSERT_TRUE(paused);
      EXPECT_EQ(*paused, 1);
      ASSERT_TRUE(server.release());
    }
    nlohmann::json sent = transfers("2.0");
    ASSERT_GE(sent.size(), 2u) << sent.dump();
    // In the order asked (a reply held back is logged when it ends).
    std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a["n"] < b["n"]; });
    EXPECT_EQ(sent[0]["range"], sformat("bytes=-%d", deltaTailBytes));
    const nlohmann::json& several = sent[1];
    EXPECT_NE(several["range"].get<std::string>().find(','), std::string::npos) << several.dump();
    EXPECT_EQ(several["status"], c.severalStatus) << several.dump();
    std::set<int> connections;
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_FALSE(sent[i]["ifRange"].is_null()) << sent[i].dump();
      if (i > 1) {
        EXPECT_EQ(sent[i]["status"], 206) << sent[i].dump();
        EXPECT_EQ(sent[i]["range"].get<std::string>().find(','), std::string::npos) << sent[i].dump();
        connections.insert(sent[i]["connection"].get<int>());
      }
    }
    if (c.severalStatus == 206) {
      EXPECT_EQ(sent.size(), 2u) << "one request for all the ranges";
      EXPECT_NE(lines[0].find("1 requests of up to 64 ranges"), std::string::npos) << lines[0];
    } else {
      EXPECT_NE(lines[0].find(sformat("was answered %d ", c.severalStatus)), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("then single ranges"), std::string::npos) << lines[0];
      // Five ranges or more go side by side (the planner's estimate: a
      // round trip each on one connection, a round trip for the five and
      // three for the extra connections' handshakes on five).
      if (c.paced && sent.size() - 2 >= 5) {
        EXPECT_GT(connections.size(), 1u) << "single ranges side by side: " << lines[0];
      }
    }
    ASSERT_TRUE(server.clearFaults());
    EXPECT_EQ(treeOf(clientDir(appDir, "2.0", "2016")), wholeInstall());
    EXPECT_EQ(tempArchives(), std::set<std::string>{});
  }
}

// An archive of `size` bytes (sparse: zeros) ending in an end record that
// gives its directory `entries` entries of `bytes` bytes right before it.
fs::path endRecordOnly(const fs::path& file, uint64_t size, uint16_t entries, uint32_t bytes) {
  auto le = [](std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string end;
  le(end, 0x06054b50, 4);
  le(end, 0, 4);  // this disk, the directory's disk
  le(end, entries, 2);
  le(end, entries, 2);
  le(end, bytes, 4);
  le(end, size - 22 - bytes, 4);  // where the directory starts
  le(end, 0, 2);                  // no comment
  writeFile(file, "");
  fs::resize_file(file, size - end.size());
  std::ofstream(file, std::ios::binary | std::ios::app) << end;
  return file;
}

// What a server claims is bounded before anything is made or fetched for
// it: a directory past the cap or past what its entries can take is never
// asked for, and an archive claimed past the cap gets no image.
TEST_F(DeltaTest, WhatTheServerClaimsIsBoundedBeforeAnythingIsMadeForIt) {
  const std::string path = "/2.0-2016Client-Windows.zip";
  const uint64_t huge = maxDeltaArchiveBytes + deltaTailBytes;
  struct Case {
    const char* name;
    fs::path archive;
    std::string faults;
    std::string why;
    size_t ranges;  // range requests of the archive
    bool installs;  // the whole download after it gives a client
  };
  const std::vector<Case> cases = {
      {"a directory of more bytes than its one entry can take",
       endRecordOnly(home / "one-entry.zip", 301022, 1, 300000), "{}",
       "the archive's directory is 300000 bytes, more than its 1 entries can take", 1, false},
      {"a directory past the cap", endRecordOnly(home / "big-directory.zip", 65 * (1 << 20) + 1022, 0xffff, 65 << 20),
       "{}", "the archive's directory is 65.0 MB, more than 64.0 MB", 1, false},
      {"an archive claimed past the cap", deltaArchive("changed"),
       sformat(R"({"%s": {"status": 206, "times": 1, "body": "x", "headers": {"Content-Range": "bytes %d-%d/%d",
           "ETag": "\"big\""}}})",
               path, huge - deltaTailBytes, huge - 1, huge),
       "the archive is said to be 65536.2 MB, more than 65536.0 MB", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOneThenTwo(c.archive);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(server.setFaults(c.faults));
    Status s = install(appDir);
    EXPECT_EQ(static_cast<bool>(s), c.installs) << (s ? "" : s.error().message());
    std::vector<std::string> lines = deltaLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Delta update of the 2016 client not used, downloading it whole: " + c.why);
    size_t ranges = 0;
    for (const auto& t : transfers("2.0")) ranges += !t["range"].is_null();
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(tempArchives(), std::set<std::string>{});
    ASSERT_TRUE(server.clearFaults());
  }
}

// The free-space check counts the image's bytes beside the new client's
// files: a disk with room for the files alone is too small.
TEST_F(DeltaTest, TheImageCountsInTheFreeSpace) {
  installOneThenTwo(deltaArchive("changed"));
  ASSERT_FALSE(HasFatalFailure());
  uint64_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(test::hostPath(QUASTEL_DELTA_FIXTURES) / "changed"))
    if (e.is_regular_file()) files += (e.file_size() + 4095) / 4096 * 4096;
  zipfs::testing::setFreeSpace([&](const fs::path&) -> Result<uint64_t> { return files + 4096; });
  Status s = install(appDir);
  zipfs::testing::setFreeSpace({});
  ASSERT_TRUE(s) << s.error().message();  // the whole download then, which streams its archive
  std::vector<std::string> lines = deltaLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not used, downloading it whole: not enough disk space for it: need "), std::string::npos)
      << lines[0];
}

// A build with an update key takes only archives whose signature covers
// them whole: no delta, one line, the signed archive downloaded.
TEST_F(DeltaTest, ABuildWithAnUpdateKeyDownloadsWhole) {
  const test::SigningKey& key = test::SigningKey::update();
  installOneThenTwo(deltaArchive("changed"));
  ASSERT_FALSE(HasFatalFailure());
  setup.updateKey = key.publicKey;
  key.signFile(store / "2.0-2016Client-Windows.zip");
  Status s = install(appDir);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(deltaLines(), std::vector<std::string>{"Delta update of the 2016 client not used, downloading it whole: "
                                                   "the archive's signature covers the whole archive"});
  nlohmann::json sent = transfers("2.0");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["range"].is_null());
  EXPECT_EQ(readFile(clientDir(appDir, "2.0", "2016") / "data" / "f07.bin"),
            readFile(test::hostPath(QUASTEL_DELTA_FIXTURES) / "changed" / "data" / "f07.bin"));
}

// A directory the reader refuses fails the whole download's extraction too:
// the run fails as it would without the delta, the old client stays.
TEST_F(DeltaTest, ARefusedDirectoryLeavesTheOldClient) {
  installOneThenTwo(test::hostPath(QUASTEL_INSTALL_FIXTURES) / "directory" / "two-ends.zip");
  ASSERT_FALSE(HasFatalFailure());
  Status s = install(appDir);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to extract 2016 client: ")) << s.error().message();
  std::vector<std::string> lines = deltaLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "Delta update of the 2016 client not used, downloading it whole: the archive's directory is refused: "))
      << lines[0];
  EXPECT_TRUE(fs::exists(clientDir(appDir, "1.0", "2016") / fromUtf8(clientExecutable)));
  EXPECT_EQ(namesIn(versionDir(appDir, "2.0")), std::set<std::string>{"version.txt"});
  EXPECT_EQ(tempArchives(), std::set<std::string>{});
}

// A run killed while it copies the unchanged files (the old client runs,
// so nothing is moved), and one killed while it fetches the changed ones
// (nothing is moved before everything is fetched and checked), leave the
// old client whole and installed, and no client folder of the new version;
// the delta of the new version then completes.
TEST_F(DeltaTest, ARunKilledDuringTheCopyOrTheFetchLeavesTheOldClientWhole) {
  fs::path ca = home / "ca.pem";
  writeFile(ca, server.caPem());
  const fs::path staged = clientStagingDir(appDir, "2.0", "2016");
  const fs::path old = clientDir(appDir, "1.0", "2016");
  struct Case {
    const char* name;
    bool oldClientRuns;
    std::function<bool()> caught;
  };
  const std::vector<Case> cases = {
      {"during the copy", true,
       [&] {
         std::error_code ec;
         uint64_t size = fs::file_size(staged / "content" / "stays.dat", ec);
         return !ec && size > 0 && size < (192u << 20);
       }},
      {"during the fetch", false,
       [&] {
         // The image of the archive is there, the changed file not yet
         // extracted.
         std::error_code ec;
         return fs::exists(staged / "content", ec) && !tempArchives().empty() &&
                !fs::exists(staged / "content" / "changes.bin", ec);
       }},
  };
  // Other programs' files, named like the killed run's image: never taken.
  const std::set<std::string> others = {"client-backup.zip", "client-2024.zip"};
  for (const std::string& name : others) writeFile(tmp / name, name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::removeTree(versionStoreDir(appDir)));
    serveArchive("1.0", deltaArchive("big-1"));
    ASSERT_TRUE(install(appDir));
    std::optional<test::ChildProcess> oldClient;
    if (c.oldClientRuns) {
      Result<test::ChildProcess> started = startOldClient(old, home / "old-client-ready");
      ASSERT_TRUE(started) << started.error().message();
      oldClient = std::move(*started);
    }
    const auto installed = digestOf(old);
    serveArchive("2.0", deltaArchive("big-2"));
    // The replies come slowly: the 2 MiB of the changed entry take seconds.
    ASSERT_TRUE(server.setFaults(R"({"/2.0-2016Client-Windows.zip": {"trickle": [65536, 40]}})"));
    Result<test::ChildProcess> child = test::ChildProcess::start(
        test::hostPath(QUASTEL_INSTALL_CHILD_EXE), {server.host(), toUtf8(ca), toUtf8(appDir)});
    ASSERT_TRUE(child) << child.error().message();
    bool caught = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!caught && std::chrono::steady_clock::now() < deadline && !child->exited()) {
      caught = c.caught();
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    child->kill();
    ASSERT_TRUE(caught) << "the update ended before it could be stopped";
    EXPECT_EQ(tempArchives().size(), others.size() + 1) << "the killed run's image is left";
    ASSERT_TRUE(server.clearFaults());
    EXPECT_FALSE(fs::exists(clientDir(appDir, "2.0", "2016")));
    EXPECT_TRUE(fs::exists(manifestPath(appDir, "1.0", "2016")));
    EXPECT_EQ(digestOf(old), installed);
    EXPECT_EQ(readFile(versionDir(appDir, "1.0") / fromUtf8(versionFileName)), "1.0");
    if (oldClient) oldClient->kill();

    (void)deltaLines();
    Status s = install(appDir);
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> lines = deltaLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Delta update of the 2016 client from 1.0: 1 of 4 files fetched")) << lines[0];
    EXPECT_EQ(readFile(clientDir(appDir, "2.0", "2016") / "content" / "changes.bin"),
              readFile(test::hostPath(QUASTEL_DELTA_FIXTURES) / "big-2" / "content" / "changes.bin"));
    EXPECT_EQ(fs::file_size(clientDir(appDir, "2.0", "2016") / "content" / "stays.dat"), 192u << 20);
    EXPECT_EQ(namesIn(versionStoreDir(appDir)), std::set<std::string>{"2.0"});
    EXPECT_EQ(tempArchives(), others);
    for (const std::string& name : others) EXPECT_EQ(readFile(tmp / name), name);
  }
}

// While the old version's client runs, its files are copied, none moved:
// its folder stays whole and installed (kept for a later run's removal),
// and the new client is still exactly the whole install's.
TEST_F(DeltaTest, AnOldClientThatRunsKeepsItsFolderWhole) {
  installOneThenTwo(deltaArchive("renamed"));
  ASSERT_FALSE(HasFatalFailure());
  const fs::path old = clientDir(appDir, "1.0", "2016");
  Result<test::ChildProcess> oldClient = startOldClient(old, home / "old-client-ready");
  ASSERT_TRUE(oldClient) << oldClient.error().message();
  const auto installed = treeOf(old);
  Status s = install(appDir);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> lines = deltaLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Delta update of the 2016 client from 1.0: 0 of ")) << lines[0];
  EXPECT_TRUE(lines[0].find("; 0 files moved, ") != std::string::npos) << lines[0];
  EXPECT_EQ(treeOf(old), installed);
  EXPECT_TRUE(fs::exists(versionDir(appDir, "1.0") / fromUtf8(versionFileName)));
  EXPECT_TRUE(fs::exists(versionDir(appDir, "1.0") / fromUtf8(pendingRemovalName)));
  EXPECT_EQ(treeOf(clientDir(appDir, "2.0", "2016")), wholeInstall());
  oldClient->kill();
}


// A failure once the moves may have begun, Cancel and the window closed
// (the end of the process) move every file back and put the old version's
// version file back before the staging folder goes: the old client is as it
// was, byte for byte and mode for mode, and still installed. The whole
// download that follows a failed delta fails too here (the server's file is
// no archive by then), so the run ends with the old client.
TEST_F(DeltaTest, AFailureOrCancelAfterTheMovesBeganLeavesTheOldClientWhole) {
  using deltamoves::testing::Step;
  const std::error_code refused = std::make_error_code(std::errc::permission_denied),
                        full = std::make_error_code(std::errc::no_space_on_device);
  struct Case {
    const char* name;
    const char* archive;
    int deltaRequests;  // then the whole download gets no archive
    std::function<std::error_code(Step, size_t)> hook;
    std::string error;  // the run's, its start
  };
  auto at = [](Step step, size_t index, std::function<std::error_code()> then) {
    return [=](Step s, size_t i) { return s == step && i == index ? then() : std::error_code(); };
  };
  auto cancel = [] {
    heldfiles::removeAll();  // what the end of the process does first
    return std::error_code();
  };
  const std::vector<Case> cases = {
      {"a fetched entry refused", "damaged", 0, {}, "failed to extract 2016 client: "},
      {"a failed rename", "modes", 1, at(Step::move, 2, [=] { return refused; }), "failed to extract 2016 client: "},
      {"a full disk in the moves", "modes", 1, at(Step::move, 0, [=] { return full; }),
       "failed to extract 2016 client: "},
      {"the placement refused", "changed", 2, at(Step::place, 0, [=] { return refused; }),
       "failed to extract 2016 client: "},
      {"cancel during the moves", "modes", 0, at(Step::move, 3, cancel), "the update was cancelled"},
      {"cancel before the placement", "changed", 0, at(Step::place, 0, cancel), "the update was cancelled"},
  };
  damageEntry(deltaArchive("changed"), "data/f07.bin", home / "damaged.zip");
  writeFile(store / "no-archive.zip", "this is no zip archive");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOneThenTwo(c.archive == std::string("damaged") ? home / "damaged.zip" : deltaArchive(c.archive));
    ASSERT_FALSE(HasFatalFailure());
    const fs::path old = clientDir(appDir, "1.0", "2016");
    const auto installed = treeOf(old);
    if (c.deltaRequests > 0) {
      ASSERT_TRUE(server.setFaults(sformat(R"({"/2.0-2016Client-Windows.zip": {"replaceAfter": %d, )"
                                           R"("replaceWith": "no-archive.zip"}})",
                                           c.deltaRequests)));
    }
    deltamoves::testing::setStepHook(c.hook);
    Status s = install(appDir);
    deltamoves::testing::setStepHook({});
    ASSERT_TRUE(server.clearFaults());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
    EXPECT_EQ(treeOf(old), installed);
    EXPECT_EQ(readFile(versionDir(appDir, "1.0") / fromUtf8(versionFileName)), "1.0");
    EXPECT_EQ(namesIn(versionDir(appDir, "1.0")),
              (std::set<std::string>{"Client2016", "Client2016.manifest", "version.txt"}));
    EXPECT_EQ(namesIn(versionDir(appDir, "2.0")), std::set<std::string>{"version.txt"});
    EXPECT_EQ(tempArchives(), std::set<std::string>{});
  }
}

// A run killed in the renames leaves the journal; the next installation,
// before anything else, finishes the update from it (only renames were left:
// the new client whole, with its manifest, nothing downloaded again) or,
// killed while it moved the files back, undoes it (the old client whole and
// installed again).
TEST_F(DeltaTest, AJournalAKilledRunLeftIsFinishedOrUndone) {
  fs::path ca = home / "ca.pem";
  writeFile(ca, server.caPem());
  struct Case {
    const char* name;
    const char* step;  // QUASTEL_TEST_DELTA_STEP without its file
    bool finished;
  };
  const std::vector<Case> cases = {
      {"killed at the first move", "pause move 0", true},
      {"killed half-way through the moves", "pause move 20", true},
      {"killed before the placement", "pause place 0", true},
      {"killed while it moved the files back", "refuse move 20", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOneThenTwo(deltaArchive("changed"));
    ASSERT_FALSE(HasFatalFailure());
    const fs::path old = clientDir(appDir, "1.0", "2016");
    const auto installed = treeOf(old);
    const fs::path paused = home / "paused";
    fs::remove(paused);
    {
      test::ScopedEnv step("QUASTEL_TEST_DELTA_STEP", sformat("%s %s", c.step, toUtf8(paused)));
      Result<test::ChildProcess> child = test::ChildProcess::start(
          test::hostPath(QUASTEL_INSTALL_CHILD_EXE), {server.host(), toUtf8(ca), toUtf8(appDir)});
      ASSERT_TRUE(child) << child.error().message();
      EXPECT_EQ(test::waitForFile(paused, 60), "paused");
      child->kill();
    }
    ASSERT_TRUE(fs::exists(deltamoves::journalPath(appDir, "2.0", "2016")));
    EXPECT_FALSE(fs::exists(versionDir(appDir, "1.0") / fromUtf8(versionFileName)));
    if (!c.finished) serveArchive("1.0", deltaArchive("v1"));  // the server went back to the old version
    ASSERT_TRUE(server.reset());
    std::vector<Report> reports;
    Status s = install(appDir, &reports);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().text, "Client is up to date");
    EXPECT_EQ(transfers(c.finished ? "2.0" : "1.0").size(), 0u) << "downloaded again";
    EXPECT_FALSE(fs::exists(deltamoves::journalPath(appDir, "2.0", "2016")));
    if (c.finished) {
      EXPECT_EQ(namesIn(versionStoreDir(appDir)), std::set<std::string>{"2.0"});
      const fs::path client = clientDir(appDir, "2.0", "2016");
      Result<InstallManifest> manifest = readManifest(manifestPath(appDir, "2.0", "2016"));
      ASSERT_TRUE(manifest) << manifest.error().message();
      // The manifest vouches for the files as they are.
      for (const auto& [rel, entry] : *manifest) {
        std::error_code ec;
        EXPECT_EQ(files::fileTime(client / fromUtf8(rel), ec), entry.fileTime) << rel;
        EXPECT_EQ(fs::file_size(client / fromUtf8(rel)), entry.fileSize) << rel;
      }
      EXPECT_EQ(treeOf(client), wholeInstall());
    } else {
      EXPECT_EQ(treeOf(old), installed);
      EXPECT_EQ(readFile(versionDir(appDir, "1.0") / fromUtf8(versionFileName)), "1.0");
      EXPECT_FALSE(fs::exists(clientStagingDir(appDir, "2.0", "2016")));
    }
  }
}

// The size and time a manifest recorded only pick the candidates: a reused
// file whose bytes changed behind them is fetched, whether it would have
// been moved or copied, and the new manifest vouches for the right bytes.
TEST_F(DeltaTest, AReusedFileWhoseBytesChangedBehindItsSizeAndTimeIsFetched) {
  for (bool oldClientRuns : {false, true}) {
    SCOPED_TRACE(oldClientRuns ? "copied (the old client runs)" : "moved");
    installOneThenTwo(deltaArchive("changed"),
                      [](const fs::path& client) { changeBehindSizeAndTime(client / "data" / "f10.bin"); });
    ASSERT_FALSE(HasFatalFailure());
    std::optional<test::ChildProcess> oldClient;
    if (oldClientRuns) {
      Result<test::ChildProcess> started = startOldClient(clientDir(appDir, "1.0", "2016"), home / "old-client-ready");
      ASSERT_TRUE(started) << started.error().message();
      oldClient = std::move(*started);
    }
    Status s = install(appDir);
    if (oldClient) oldClient->kill();
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> lines = deltaLines();
    ASSERT_EQ(lines.size(), 1u);
    // f07 changed in the archive, f10 on the disk.
    EXPECT_TRUE(lines[0].starts_with("Delta update of the 2016 client from 1.0: 2 of ")) << lines[0];
    const fs::path client = clientDir(appDir, "2.0", "2016");
    EXPECT_EQ(readFile(client / "data" / "f10.bin"),
              readFile(test::hostPath(QUASTEL_DELTA_FIXTURES) / "changed" / "data" / "f10.bin"));
    EXPECT_EQ(treeOf(client), wholeInstall());
    // The next update finds f10 as the manifest says: not fetched again.
    serveArchive("3.0", deltaArchive("added"));
    (void)deltaLines();
    ASSERT_TRUE(install(appDir));
    lines = deltaLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Delta update of the 2016 client from 2.0: 2 of ")) << lines[0];
  }
}

// A link or junction in the old version is never followed: a reused path
// with a part that is not a plain folder or file inside the old client
// folder is fetched, and nothing it points at is moved or changed.
TEST_F(DeltaTest, ALinkInTheOldClientIsNeverFollowed) {
  test::TempDir outsideDir;
  const fs::path outside = outsideDir / "user";
  struct Case {
    const char* name;
    // Replaces part of the old client by a link to what it held, moved
    // outside (a rename keeps the files' sizes and times); the link's path.
    std::function<fs::path(const fs::path& client)> plant;
    size_t fetched;  // of the update to "changed"
    bool delta;      // a delta at all
  };
  auto folderLink = [](const fs::path& link, const fs::path& target) {
#ifdef _WIN32
    return test::makeJunction(link, target) || test::makeDirectoryLink(link, target);
#else
    fs::create_directory_symlink(target, link);
    return true;
#endif
  };
  const std::vector<Case> cases = {
      {"a folder of the client", [&](const fs::path& client) {
         fs::rename(client / "data", outside);
         EXPECT_TRUE(folderLink(client / "data", outside));
         return client / "data";
       }, 40, true},
      {"the client folder itself", [&](const fs::path& client) {
         fs::rename(client, outside);
         EXPECT_TRUE(folderLink(client, outside));
         return client;
       }, 0, false},
#ifndef _WIN32
      {"a file of the client", [&](const fs::path& client) {
         fs::create_directories(outside);
         fs::rename(client / "content" / "rename-me.bin", outside / "rename-me.bin");
         fs::create_symlink(outside / "rename-me.bin", client / "content" / "rename-me.bin");
         return client / "content" / "rename-me.bin";
       }, 2, true},
#endif
  };
  // Wine cannot remove the host's link to a full folder through Windows'
  // calls (it answers "Directory is not empty", where Windows removes the
  // link itself): the old version's removal would wait out its whole limit
  // for nothing, 30 s a case.
  files::HoldWaitLimitForTest shortWait{std::chrono::milliseconds(300)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path link;
    installOneThenTwo(deltaArchive("changed"), [&](const fs::path& client) { link = c.plant(client); });
    ASSERT_FALSE(HasFatalFailure());
    const auto outsideBefore = treeOf(outside);
    Status s = install(appDir);
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> lines = deltaLines();
    if (c.delta) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(sformat("Delta update of the 2016 client from 1.0: %d of ", c.fetched)))
          << lines[0];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
    EXPECT_EQ(treeOf(outside), outsideBefore);
    EXPECT_EQ(treeOf(clientDir(appDir, "2.0", "2016")), wholeInstall());
#ifdef _WIN32
    test::removeHostLink(link);
#endif
    ASSERT_TRUE(files::removeTree(outside));
  }
}

// Windows: the in-use probe before the moves moves the old folder aside and
// back; a move back that stays refused (something opened a file in it
// meanwhile) makes it count as in use, and nothing of it is removed or moved:
// its files are all still there, and the new client is still right.
TEST_F(DeltaTest, AnOldFolderThatCannotBeMovedBackIsInUseAndKeptWhole) {
  installOneThenTwo(deltaArchive("changed"));
  ASSERT_FALSE(HasFatalFailure());
  const auto installed = treeOf(clientDir(appDir, "1.0", "2016"));
  files::HoldWaitLimitForTest shortWait{std::chrono::milliseconds(300)};
  files::testing::setRenameRefusal([](const fs::path& from, const fs::path&) {
    return toUtf8(from.filename()).ends_with(".in-use-check") ? std::make_error_code(std::errc::permission_denied)
                                                              : std::error_code();
  });
  Status s = install(appDir);
  files::testing::setRenameRefusal({});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(treeOf(clientDir(appDir, "2.0", "2016")), wholeInstall());
  if (test::onWindows) {
    std::vector<std::string> lines = deltaLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("; 0 files moved, 0 copied")) << lines[0];
    EXPECT_EQ(treeOf(versionStoreDir(appDir) / "1.0.in-use-check" / "Client2016"), installed);
  }
}


}  // namespace
}  // namespace quastel
