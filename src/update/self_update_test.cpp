#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/strings.h"
#include "net/signature.h"
#include "support-net/served_store.h"
#include "support/child_process.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"
#include "update/executable_check.h"
#include "update/self_update.h"
#include "support-net/signing.h"
#include "update/self_update_test_support.h"

namespace quastel {
namespace {

using quastel::test::ChildProcess;
using quastel::test::DevServer;
using quastel::test::readFile;
using quastel::test::TempDir;
using quastel::test::writeFile;
namespace st = quastel::selfupdate::test;

// A bootstrapper stand-in that runs maybeSelfUpdate on its own executable
// and writes the outcome to a file.
fs::path helperExe() { return test::hostPath(QUASTEL_SELF_UPDATE_HELPER_EXE); }

const std::string asset = "/QuastelBootstrapper.exe";

fs::path plus(fs::path p, const char* suffix) {
  p += suffix;
  return p;
}

std::optional<std::string> contentOf(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return readFile(p);
}

// Files here are executables: shown by size and a hash, never dumped.
std::string describe(const std::optional<std::string>& data) {
  if (!data) return "(absent)";
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : *data) h = (h ^ c) * 1099511628211ull;
  return sformat("%d bytes, hash %d", static_cast<int64_t>(data->size()),
                 static_cast<int64_t>(h >> 1));
}

// Bytes that start like an executable of the given format, headers that
// place nothing else in the file, then `rest`.
std::string executableBytes(ExecutableFormat format, const std::string& rest) {
  if (format == ExecutableFormat::elf) return "\x7F" "ELF\x02\x01\x01" + std::string(57, '\0') + rest;
  std::string pe = "MZ" + std::string(0x3A, '\0');
  pe += std::string("\x80\0\0\0", 4) + std::string(0x40, '\0');
  return pe + std::string("PE\0\0", 4) + std::string(20, '\0') + rest;  // a COFF header: no sections
}
std::string executableBytes(const std::string& rest) {
  return executableBytes(hostExecutableFormat(), rest);
}

#define EXPECT_SAME_FILE(actual, expected) \
  EXPECT_EQ(describe(actual), describe(std::optional<std::string>(expected)))

class SelfUpdate : public test::ServedStoreTest {
 protected:
  void SetUp() override {
    put("bootstrapperversion", "2.4\n");
    put("QuastelBootstrapper.exe", served);
    fs::create_directories(tmp_ / "bin");
    writeFile(exe, current);
    ServedStoreTest::SetUp();
  }
  void offer(const std::string& version) {
    put("bootstrapperversion", version);
  }
  void faults(const std::string& json) {
    Status s = server.setFaults(json);
    ASSERT_TRUE(s) << s.error().message();
  }
  Status update() { return maybeSelfUpdateAt(server.setupServer(), exe); }
  // Runs the update and returns its standard output.
  std::string updateCapturing(Status& result) {
    testing::internal::CaptureStdout();
    result = update();
    return testing::internal::GetCapturedStdout();
  }
  void expectFiles(std::optional<std::string> atExe, std::optional<std::string> atNew,
                   std::optional<std::string> atOld) {
    EXPECT_EQ(describe(contentOf(exe)), describe(atExe)) << "at the executable path";
    EXPECT_EQ(describe(contentOf(plus(exe, ".new"))), describe(atNew)) << ".new";
    EXPECT_EQ(describe(contentOf(plus(exe, ".old"))), describe(atOld)) << ".old";
  }
  int assetRequests() { return server.requestCount(asset).value(); }
  int pausedDownloads() {
    auto n = server.pausedCount(asset);
    return n ? *n : -1;
  }

  TempDir tmp_;
  // A rename refused by another program's hold is waited out this long
  // (the program waits 30 s).
  files::HoldWaitLimitForTest shortWait{std::chrono::milliseconds(500)};
  const std::string served = executableBytes("served bootstrapper\n" + std::string(200000, 'b') + "end");
  const std::string current = executableBytes("current bootstrapper");
  const fs::path exe = tmp_ / "bin" / "Quastel Bootstrapper.exe";
};

TEST_F(SelfUpdate, OwnOrEmptyVersionTouchesNothing) {
  writeFile(plus(exe, ".new"), "stale");
  for (std::string v : {"2.3", "2.3\n", " 2.3 \r\n", "", "\n\t "}) {
    offer(v);
    Status result;
    std::string out = updateCapturing(result);
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, "") << v;
    expectFiles(current, "stale", std::nullopt);
  }
  EXPECT_EQ(assetRequests(), 0);
}

TEST_F(SelfUpdate, AnyOtherVersionReplacesTheExecutable) {
  for (std::string v : {"2.2", "2.30", "beta"}) {
    writeFile(exe, current);
    fs::remove(plus(exe, ".old"));
    offer(v + "\r\n");
    Status result;
    std::string out = updateCapturing(result);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, "Bootstrapper update available: 2.3 -> " + v + "\nBootstrapper updated to " +
                       v + "\n");
    expectFiles(served, std::nullopt, current);
  }
  EXPECT_EQ(assetRequests(), 3);
#ifndef _WIN32
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms(0111), fs::perms(0111));
#endif
}

TEST_F(SelfUpdate, StaleNewIsTruncatedAndStaleOldReplaced) {
  writeFile(plus(exe, ".new"), std::string(500000, 's'));
  writeFile(plus(exe, ".old"), "an older bootstrapper");
  ASSERT_TRUE(update());
  expectFiles(served, std::nullopt, current);
}

TEST_F(SelfUpdate, ExecutablePathFailureIsReturnedUnchanged) {
  testing::internal::CaptureStdout();
  Status result = maybeSelfUpdateWith(server.setupServer(),
                                      []() -> Result<fs::path> { return Error("no own path"); });
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no own path");
  EXPECT_EQ(out, "");
  expectFiles(current, std::nullopt, std::nullopt);
}

// Every failure leaves the files as the failed step left them: nothing
// touched before ".new" exists, ".new" removed after, the executable in
// place, and an older copy at ".old" kept until the renames begin.
TEST_F(SelfUpdate, FailuresLeaveTheExecutableInPlace) {
  const std::string older = executableBytes("an older bootstrapper");
  struct Case {
    const char* name;
    std::string faults;
    std::function<void()> prepare;
    std::string messageStart;
    std::optional<std::string> old;  // what stands at ".old" afterwards
  } cases[] = {
      {"version 500", R"({"/bootstrapperversion": {"status": 500}})", nullptr,
       "server returned status: 500", older},
      {"no reply for the asset", R"({"/QuastelBootstrapper.exe": {"redirectLoop": true}})",
       nullptr, "failed to download update: ", older},
      {"asset 404", R"({"/QuastelBootstrapper.exe": {"status": 404}})", nullptr,
       "update download returned status: 404 Not Found", older},
      // libcurl's own words for the cut: OpenSSL sees the connection close,
      // Schannel a failed receive.
      {"body cut off", R"({"/QuastelBootstrapper.exe": {"dropAfter": 1000}})", nullptr,
#ifdef _WIN32
       "Failure when receiving data from the peer",
#else
       "transfer closed with ",
#endif
       older},
      // A folder at ".old": the executable cannot move there.
      {"old cannot be replaced", "{}",
       [&] {
         fs::remove(plus(exe, ".old"));
         writeFile(plus(exe, ".old") / "inside", "x");
       },
       "rename ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(exe, current);
    writeFile(plus(exe, ".old"), older);
    faults(c.faults);
    if (c.prepare) c.prepare();
    Status result = update();
    ASSERT_FALSE(result);
    EXPECT_TRUE(startsWith(result.error().message(), c.messageStart))
        << result.error().message();
    EXPECT_FALSE(contains(result.error().message(), "another bootstrapper"));
    EXPECT_SAME_FILE(contentOf(exe), current);
    EXPECT_FALSE(fs::exists(plus(exe, ".new")));
    EXPECT_EQ(describe(contentOf(plus(exe, ".old"))), describe(c.old)) << ".old";
    std::error_code ec;
    fs::remove_all(plus(exe, ".old"), ec);
  }
}

// A download that cannot be a bootstrapper of this platform replaces
// nothing: the check is skipped with the reason, every file as it was.
TEST_F(SelfUpdate, ImplausibleDownloadsReplaceNothing) {
  const ExecutableFormat other =
      hostExecutableFormat() == ExecutableFormat::pe ? ExecutableFormat::elf : ExecutableFormat::pe;
  const std::string notIt =
      std::string("the downloaded update is not ") +
      (hostExecutableFormat() == ExecutableFormat::pe ? "a Windows executable" : "a Linux executable");
  std::string badOffset = executableBytes(ExecutableFormat::pe, "");
  badOffset[0x3D] = 0x7F;  // the PE header would lie far past the start
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"empty", "", "the downloaded update is empty"},
      {"html", "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>\n", notIt},
      {"other platform", executableBytes(other, std::string(5000, 'x')), notIt},
      {"bare MZ", "MZ" + std::string(5000, 'x'), notIt},
      {"PE offset out of reach", badOffset + std::string(5000, 'x'), notIt},
      {"text", "2.4\n", notIt},
  };
  writeFile(plus(exe, ".old"), "an older bootstrapper");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(store / "QuastelBootstrapper.exe", c.body);
    Status result;
    std::string out = updateCapturing(result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(out, "Bootstrapper update available: 2.3 -> 2.4\n");
    expectFiles(current, std::nullopt, "an older bootstrapper");
  }
}

// A build with an update key: the asset must come with its signature, which
// is asked for before anything is written. One that can never pass (none,
// another key's, another file's, a trusted comment changed) costs no
// download.
TEST_F(SelfUpdate, SignedBuildTakesOnlyASignedAsset) {
  const test::SigningKey& key = test::SigningKey::update();
  SetupServer signedServer = server.setupServer();
  signedServer.updateKey = key.publicKey;
  const fs::path assetFile = store / "QuastelBootstrapper.exe";
  const std::string url = server.url(asset);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;  // empty: updated
    int assetRequests;
  } cases[] = {
      {"no signature", [&] { fs::remove(plus(assetFile, ".minisig")); },
       "no signature for " + url + ": " + url + ".minisig returned status: 404 Not Found", 0},
      {"signature of other bytes",
       [&] { writeFile(plus(assetFile, ".minisig"), key.sign("other", {.name = "QuastelBootstrapper.exe"})); },
       url + " is not signed by the update key: the signature does not match", 1},
      {"signed by another key", [&] { test::SigningKey::other().signFile(assetFile); },
       url + " is not signed by the update key: the signature's key id " +
           keyIdText(test::SigningKey::other().keyId) + " is not the update key's " + keyIdText(key.keyId),
       0},
      {"asset changed after signing",
       [&] {
         key.signFile(assetFile);
         writeFile(assetFile, served + "x");
       },
       url + " is not signed by the update key: the signature does not match", 1},
      {"signature of another file's bytes, that file named",
       [&] {
         writeFile(plus(assetFile, ".minisig"), key.sign(served, {.name = "QuastelBootstrapper-2.2.exe"}));
       },
       "signature of QuastelBootstrapper.exe is for QuastelBootstrapper-2.2.exe", 0},
      {"trusted comment changed",
       [&] {
         std::string sig = key.sign(served, {.name = "QuastelBootstrapper-2.2.exe"});
         const size_t at = sig.find("QuastelBootstrapper-2.2.exe");
         writeFile(plus(assetFile, ".minisig"), sig.replace(at, 27, "QuastelBootstrapper.exe"));
       },
       url + " is not signed by the update key: the trusted comment's signature does not match", 0},
      {"signed", [&] { key.signFile(assetFile); }, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.reset());
    writeFile(assetFile, served);
    c.prepare();
    Status result = maybeSelfUpdateAt(signedServer, exe);
    EXPECT_EQ(assetRequests(), c.assetRequests);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      expectFiles(served, std::nullopt, current);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      expectFiles(current, std::nullopt, std::nullopt);
    }
  }
}

TEST_F(SelfUpdate, VersionRequestFailureIsReturnedUnchanged) {
  faults(R"({"/bootstrapperversion": {"status": 503}})");
  auto direct = getLatestBootstrapperVersion(server.setupServer());
  ASSERT_FALSE(direct);
  Status result = update();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), direct.error().message());
  expectFiles(current, std::nullopt, std::nullopt);
}

TEST_F(SelfUpdate, NewFileThatCannotBeOpenedStopsBeforeAnything) {
  fs::create_directories(plus(exe, ".new"));
  Status result = update();
  ASSERT_FALSE(result);
  EXPECT_TRUE(startsWith(result.error().message(), "open ")) << result.error().message();
  EXPECT_TRUE(fs::is_directory(plus(exe, ".new")));
  EXPECT_SAME_FILE(contentOf(exe), current);
  EXPECT_EQ(assetRequests(), 0);
}

// The previous executable goes back to the path when the new one cannot be
// moved there, so the path never stays empty.
TEST_F(SelfUpdate, FailedSecondRenameRestoresTheExecutable) {
  writeFile(plus(exe, ".old"), "an older bootstrapper");
  writeFile(plus(exe, ".new"), "");
  st::SecondRenameBlocker blocker(plus(exe, ".new"));
  ASSERT_TRUE(blocker.active());
  Status result = update();
  ASSERT_FALSE(result);
  EXPECT_TRUE(startsWith(result.error().message(), "rename ")) << result.error().message();
  EXPECT_TRUE(contains(result.error().message(), toUtf8(plus(exe, ".new"))));
  EXPECT_SAME_FILE(contentOf(exe), current);
  EXPECT_FALSE(fs::exists(plus(exe, ".old")));
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(plus(exe, ".new")));  // (on Windows the blocker keeps it)
#endif
}

#ifdef _WIN32
// Another program (a scanner) holds the executable open without delete
// sharing, so Windows refuses to rename it to ".old": a hold of 1 s is
// waited out and the update goes through; one past the wait fails the update
// with the executable in place, naming the holder where the system can tell.
TEST_F(SelfUpdate, AScannersHoldOnTheExecutableIsWaitedOut) {
  for (bool outlasts : {false, true}) {
    SCOPED_TRACE(outlasts ? "held past the wait" : "held 1 s");
    writeFile(exe, current);
    std::error_code ec;
    fs::remove(plus(exe, ".old"), ec);
    files::HoldWaitLimitForTest wait{outlasts ? std::chrono::milliseconds(1500) : std::chrono::seconds(10)};
    const fs::path ready = tmp_ / "held";
    fs::remove(ready, ec);
    Result<::quastel::test::ChildProcess> holder = ::quastel::test::ChildProcess::start(
        ::quastel::test::hostPath(QUASTEL_FILE_HOLDER_EXE),
        {toUtf8(exe), toUtf8(ready), outlasts ? "60000" : "1000"});
    ASSERT_TRUE(holder) << holder.error().message();
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    const bool tellable = !files::holdersOf(exe).empty();
    Status result = update();
    if (!outlasts) {
      ASSERT_TRUE(result) << result.error().message();
      expectFiles(served, std::nullopt, current);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(startsWith(result.error().message(), "rename ")) << result.error().message();
    if (tellable) {
      EXPECT_TRUE(contains(result.error().message(), "held open by quastel_file_holder.exe"))
          << result.error().message();
    }
    expectFiles(current, std::nullopt, std::nullopt);
    holder->kill();
  }
}
#endif

// A second update while the first one holds ".new" skips, and does not
// truncate what the first one has written so far.
TEST_F(SelfUpdate, ConcurrentUpdateSkipsWhileAnotherHoldsTheNewFile) {
  faults(R"({"/QuastelBootstrapper.exe": {"pauseAfter": 5000, "times": 1}})");
  std::optional<Status> first;
  std::thread winner([&] { first = update(); });
  // Whatever happens below, the paused reply goes on and the winner ends.
  struct Finish {
    DevServer& server;
    std::thread& winner;
    ~Finish() {
      (void)server.release();
      if (winner.joinable()) winner.join();
    }
  } finish{server, winner};
  for (int i = 0; i < 600 && pausedDownloads() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(pausedDownloads(), 1);
  for (int i = 0; i < 100 && fs::file_size(plus(exe, ".new")) < 5000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  Status second = update();
  ASSERT_FALSE(second);
  EXPECT_TRUE(startsWith(second.error().message(),
                         "another bootstrapper is updating " + toUtf8(exe) + " right now: "))
      << second.error().message();
  // Not truncated. (Its size is all one can see: on Windows the holder
  // shares the file with no reader.)
  EXPECT_EQ(fs::file_size(plus(exe, ".new")), 5000u);
  EXPECT_SAME_FILE(contentOf(exe), current);

  ASSERT_TRUE(server.release());
  winner.join();
  ASSERT_TRUE(first && *first) << first->error().message();
  expectFiles(served, std::nullopt, current);
}

// The real thing: a running bootstrapper (the helper exe) replaces its own
// file, which then runs as the next version.
class RunningSelfUpdate : public SelfUpdate {
 protected:
  void SetUp() override {
    SelfUpdate::SetUp();
    if (HasFatalFailure()) return;
    writeFile(tmp_ / "ca.pem", server.caPem());
    helperBytes = readFile(helperExe());
    // Trailing bytes do not change what an executable does, so the served
    // file is the helper marked as another build.
    newBytes = helperBytes + "\nserved build\n";
    put("QuastelBootstrapper.exe", newBytes);
    writeFile(exe, helperBytes);
    fs::permissions(exe, fs::perms(0755));
  }
  // Runs the executable at `exe` and returns what it wrote.
  std::string run(const std::string& name) {
    fs::path result = tmp_ / (name + ".result");
    Result<ChildProcess> p =
        ChildProcess::start(exe, {server.host(), toUtf8(tmp_ / "ca.pem"), toUtf8(result)});
    if (!p) return "(not started: " + p.error().message() + ")";
    EXPECT_EQ(p->wait(), 0);
    return contentOf(result).value_or("(no result)");
  }
  std::string helperBytes, newBytes;
};

TEST_F(RunningSelfUpdate, ReplacesItsOwnRunningFile) {
  EXPECT_EQ(run("first"), "ok");
  expectFiles(newBytes, std::nullopt, helperBytes);
  // The new file is a working bootstrapper: with its own version offered it
  // runs and changes nothing.
  offer("2.3");
  EXPECT_EQ(run("second"), "ok");
  expectFiles(newBytes, std::nullopt, helperBytes);
}

// A program cut short behind a length that agrees (a proxy's or a cache's
// truncated copy) starts as the program does, but its headers place more
// than came: it replaces nothing.
TEST_F(RunningSelfUpdate, AProgramCutShortReplacesNothing) {
  for (size_t size : {helperBytes.size() / 2, size_t{64} << 10}) {
    SCOPED_TRACE(size);
    put("QuastelBootstrapper.exe", helperBytes.substr(0, size));
    Status result = update();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(
        sformat("the downloaded update is cut short: it has %d bytes, its headers place ", size)))
        << result.error().message();
    expectFiles(helperBytes, std::nullopt, std::nullopt);
  }
}

// A bootstrapper killed in the middle of its download leaves a ".new" that
// nobody holds any more: the next update takes it over.
TEST_F(RunningSelfUpdate, NewFileOfAKilledUpdateIsTakenOver) {
  faults(R"({"/QuastelBootstrapper.exe": {"pauseAfter": 5000, "times": 1}})");
  {
    Result<ChildProcess> p =
        ChildProcess::start(exe, {server.host(), toUtf8(tmp_ / "ca.pem"), toUtf8(tmp_ / "killed.result")});
    ASSERT_TRUE(p) << p.error().message();
    for (int i = 0; i < 600 && pausedDownloads() < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(pausedDownloads(), 1);
    p->kill();
  }
  ASSERT_TRUE(server.release());
  faults("{}");
  EXPECT_TRUE(fs::exists(plus(exe, ".new")));
  EXPECT_SAME_FILE(contentOf(exe), helperBytes);
  Status result = update();
  ASSERT_TRUE(result) << result.error().message();
  expectFiles(newBytes, std::nullopt, helperBytes);
}

TEST_F(RunningSelfUpdate, SimultaneousUpdatesEndWithOneWorkingExecutable) {
  faults(R"({"/QuastelBootstrapper.exe": {"trickle": [65536, 30]}})");
  const int n = 3;
  std::vector<Result<ChildProcess>> procs;
  for (int i = 0; i < n; ++i)
    procs.push_back(ChildProcess::start(
        exe, {server.host(), toUtf8(tmp_ / "ca.pem"),
              toUtf8(tmp_ / ("race" + std::to_string(i) + ".result"))}));
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(procs[i]) << procs[i].error().message();
    EXPECT_EQ(procs[i]->wait(), 0);
    std::string r = contentOf(tmp_ / ("race" + std::to_string(i) + ".result")).value_or("");
    if (r == "ok") ++ok;
    else EXPECT_TRUE(startsWith(r, "another bootstrapper is updating ")) << r;
  }
  EXPECT_GE(ok, 1);
  EXPECT_SAME_FILE(contentOf(exe), newBytes);
  EXPECT_FALSE(fs::exists(plus(exe, ".new")));
  auto old = contentOf(plus(exe, ".old"));
  EXPECT_TRUE(old == helperBytes || old == newBytes);
  offer("2.3");
  faults("{}");
  EXPECT_EQ(run("after"), "ok");
}

}  // namespace
}  // namespace quastel
