// The client launch, end to end: the version from the local setup server,
// the stand-in client installed in the version store and really started,
// natively through posix_spawn and under Wine through CreateProcessW. The
// stand-in's record shows how it was started.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/process.h"
#include "game/client_launch.h"
#include "game/clientlaunchcalls.h"
#include "install/client_install.h"
#include "install/version_store.h"
#include "support-net/served_store.h"
#include "support-net/scoped_env.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quastel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

fs::path standinExe() { return test::hostPath(QUASTEL_STANDIN_EXE); }

std::vector<fs::path> clientLogs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = toUtf8(e.path().filename());
    if (n.starts_with("client-") && n.ends_with(".log")) out.push_back(e.path());
  }
  return out;
}

class ClientLaunch : public test::ServedStoreTest {
 protected:
  void SetUp() override {
    // Blanks and characters beyond ASCII on the way to the client.
    appDir = tmp.path() / fromUtf8("App Data J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC") / "Quastel";
    put("version", "1.0\r\n");
    ServedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    clientFolder = clientDir(appDir, "1.0", "2016");
    fs::create_directories(clientFolder);
    fs::copy_file(standinExe(), clientFolder / "QuastelPlayerWin.exe");
    record = tmp / "record.json";
  }

  Status launch(const LaunchOptions& options, std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    Status s = launchClient(setup, appDir, "Windows", "QuastelPlayerWin.exe", {}, options, 1ms);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return s;
  }

  // The stand-in's record, once it has written it.
  json waitForRecord() {
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
      if (fs::exists(record, ec)) return json::parse(test::readFile(record));
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the client never wrote its record";
    return json::object();
  }

  test::TempDir tmp;
  fs::path appDir, clientFolder, record;
  test::ScopedEnv recordEnv{"QUASTEL_STANDIN_RECORD", toUtf8(tmp.path() / "record.json")};
};

TEST_F(ClientLaunch, StartsTheClientDetachedHiddenWithItsArgumentsWhole) {
  const std::string join =
      "https://games.example/Join Script.ashx?name=\"J\xC3\xBCrgen O'Neil\"&path=C:\\dir with space\\\\&t=\xE6\x97\xA5";
  const LaunchOptions options{"play", join, "SECRET-TICKET-77", ""};
  std::string printed;
  Status s = launch(options, &printed);
  ASSERT_TRUE(s) << s.error().message();

  const fs::path exe = clientFolder / "QuastelPlayerWin.exe";
  EXPECT_EQ(printed, "Launching client with command:\n" + toUtf8(exe) + " --url " + join + "\n");

  json rec = waitForRecord();
  EXPECT_EQ(rec["args"], json::array({"--url", join}));
  EXPECT_TRUE(fs::equivalent(fromUtf8(rec["cwd"].get<std::string>()), clientFolder));
  EXPECT_TRUE(fs::equivalent(fromUtf8(rec["argv0"].get<std::string>()), exe));
  EXPECT_EQ(rec["hasConsole"], false);
#ifdef _WIN32
  const unsigned flags = rec["startupFlags"];
  EXPECT_EQ(flags & (STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES),
            unsigned{STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES});
  EXPECT_EQ(rec["showWindow"], SW_HIDE);
  EXPECT_EQ(rec["stdin"], "char");  // the null device
  EXPECT_EQ(rec["stdout"], "disk");
  EXPECT_EQ(rec["commandLine"], processes::windowsCommandLine(toUtf8(exe), {"--url", join}));
  // A new process group ignores Ctrl+C; a detached process has no console
  // handle (Windows writes -1, Wine 0).
  EXPECT_EQ(rec["consoleFlags"].get<unsigned>() & 1, 1u);
  const auto consoleHandle = rec["consoleHandle"].get<long long>();
  EXPECT_TRUE(consoleHandle == -1 || consoleHandle == 0) << consoleHandle;
#else
  EXPECT_EQ(rec["sessionLeader"], true);
  EXPECT_EQ(rec["stdin"], "/dev/null");
  EXPECT_EQ(rec["openFds"], json::array({0, 1, 2}));
#endif

  std::vector<fs::path> logs = clientLogs(appDir);
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = test::readFile(logs[0]);
  EXPECT_NE(log.find("standin-client: a line on standard output\n"), std::string::npos) << log;
  EXPECT_NE(log.find("standin-client: a line on standard error\n"), std::string::npos) << log;
  const std::string name = toUtf8(logs[0].filename());
  const std::string number = name.substr(7, name.size() - 11);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_LE(std::stoull(number), 0xFFFFFFFFull) << name;

  // The ticket reaches neither the client nor anything written.
  EXPECT_EQ(rec.dump().find("SECRET-TICKET-77"), std::string::npos);
  EXPECT_EQ(log.find("SECRET-TICKET-77"), std::string::npos);
  EXPECT_EQ(printed.find("SECRET-TICKET-77"), std::string::npos);
}

TEST_F(ClientLaunch, InstallModeStartsWithoutArguments) {
  std::string printed;
  Status s = launch({"install", "https://games.example/PlaceLauncher.ashx", "", ""}, &printed);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(printed, "Launching client with command:\n" + toUtf8(clientFolder / "QuastelPlayerWin.exe") + " \n");
  EXPECT_EQ(waitForRecord()["args"], json::array());
  EXPECT_EQ(*server.requestCount("/PlaceLauncher.ashx"), 0);
}

TEST_F(ClientLaunch, KeepsTheTwoNewestLogsBeforeEachLaunch) {
  struct Case {
    int existing;
    std::set<std::string> survivors;
  } cases[] = {{4, {"client-1.log", "client-2.log"}}, {2, {"client-1.log", "client-2.log"}},
               {0, {}}};
  for (const Case& c : cases) {
    for (const fs::path& p : clientLogs(appDir)) fs::remove(p);
    fs::remove(record);
    fs::create_directories(appDir);
    // client-1.log is the newest, client-4.log the oldest.
    const auto now = fs::file_time_type::clock::now();
    for (int i = 1; i <= c.existing; ++i) {
      const fs::path p = appDir / ("client-" + std::to_string(i) + ".log");
      test::writeFile(p, "old");
      fs::last_write_time(p, now - std::chrono::hours(i));
    }
    test::writeFile(appDir / "client-notes.txt", "not a log");
    ASSERT_TRUE(launch({"play", "https://games.example/join", "", ""}));
    waitForRecord();
    std::set<std::string> old;
    size_t fresh = 0;
    for (const fs::path& p : clientLogs(appDir)) {
      if (test::readFile(p) == "old") old.insert(toUtf8(p.filename()));
      else ++fresh;
    }
    EXPECT_EQ(old, c.survivors) << c.existing << " logs before";
    EXPECT_EQ(fresh, 1u) << c.existing << " logs before";
    EXPECT_TRUE(fs::exists(appDir / "client-notes.txt"));
  }
}

TEST_F(ClientLaunch, NamesNoClientOutsideTheStore) {
  struct Case {
    const char* year;
    const char* version;  // what the setup server says at launch time
    fs::path exe;         // the path in the message
  } cases[] = {
      {"2015", "1.0", clientDir(appDir, "1.0", "2015") / "QuastelPlayerWin.exe"},
      {"../../../x", "1.0", {}},
      {"..\\..\\x", "1.0", {}},
      {"", "2.0", clientDir(appDir, "2.0", "2016") / "QuastelPlayerWin.exe"},
      {"", "..", {}},
      {"", "a/b", {}},
  };
  test::writeFile(appDir / "Client2016" / "QuastelPlayerWin.exe", "not to be found via ..");
  for (const Case& c : cases) {
    put("version", c.version);
    Status s = launch({"play", server.url("/Game/PlaceLauncher.ashx"), "", c.year});
    ASSERT_FALSE(s) << c.year << " " << c.version;
    EXPECT_TRUE(s.error().message().starts_with("client executable not found: ")) << s.error().message();
    if (!c.exe.empty()) {
      EXPECT_EQ(s.error().message(), "client executable not found: " + toUtf8(c.exe.lexically_normal()));
    }
  }
  EXPECT_EQ(*server.requestCount("/Game/PlaceLauncher.ashx"), 0);
  EXPECT_TRUE(clientLogs(appDir).empty());
}

TEST_F(ClientLaunch, FailuresBeforeTheStartTouchNoLog) {
  fs::create_directories(appDir);
  for (int i = 1; i <= 4; ++i) test::writeFile(appDir / ("client-" + std::to_string(i) + ".log"), "old");

  ASSERT_TRUE(server.setPlaceLauncherScript(R"([{"status": 503}])"));
  Status s = launch({"play", server.url("/Game/PlaceLauncher.ashx"), "", ""});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "PlaceLauncher returned: 503 Service Unavailable");

  ASSERT_TRUE(server.setFaults(R"({"/version": {"status": 404}})"));
  s = launch({"play", "https://games.example/join", "", ""});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to get latest version: server returned status: 404 Not Found");

  EXPECT_EQ(clientLogs(appDir).size(), 4u);
}

TEST_F(ClientLaunch, AFailedStartIsAnError) {
  // Present, so the launch goes on, but nothing that can be started.
  fs::remove(clientFolder / "QuastelPlayerWin.exe");
  test::writeFile(clientFolder / "QuastelPlayerWin.exe", "this is not a program\n");
#ifndef _WIN32
  fs::permissions(clientFolder / "QuastelPlayerWin.exe", fs::perms::owner_read | fs::perms::owner_write);
#endif
  Status s = launch({"play", "https://games.example/join", "", ""});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to start client: ")) << s.error().message();
  ASSERT_NE(s.error().cause(), nullptr);
  // The new, empty log stays.
  std::vector<fs::path> logs = clientLogs(appDir);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(fs::file_size(logs[0]), 0u);
}

// The client outlives the launch, and it gets none of the parent's handles
// beyond its three streams, even one marked inheritable.
TEST_F(ClientLaunch, TheClientIsNotWaitedForAndInheritsOnlyItsStreams) {
  test::ScopedEnv linger("QUASTEL_STANDIN_LINGER_MS", "3000");
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const fs::path probeFile = tmp / "probe.bin";
  test::writeFile(probeFile, std::string(4321, 'p'));
  HANDLE probe = CreateFileW(probeFile.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  test::ScopedEnv probeEnv("QUASTEL_STANDIN_PROBE", std::to_string(reinterpret_cast<uintptr_t>(probe)));
  test::ScopedEnv probeSize("QUASTEL_STANDIN_PROBE_SIZE", "4321");
#else
  const int probe = ::open("/dev/zero", O_RDONLY);  // no close-on-exec
  ASSERT_GE(probe, 0);
  test::ScopedEnv probeEnv("QUASTEL_STANDIN_PROBE", std::to_string(probe));
#endif

  ASSERT_TRUE(launch({"play", "https://games.example/join", "", ""}));
  json rec = waitForRecord();
  EXPECT_EQ(rec["probeInherited"], false);

  // Still running after the launch has returned and the record is written.
  Result<processes::Process> client = processes::Process::attach(rec["pid"].get<unsigned long>());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE(client->exited());
  EXPECT_EQ(client->wait(30s), 0);  // it holds its log open until it ends
#ifdef _WIN32
  // The probe works, and so do the console checks: a child started plainly,
  // with this process's streams and the probe to inherit, sees the handle,
  // shares this process's group and gets this process's console handle.
  const json detached = rec;
  fs::remove(record);
  processes::ProcessDescription plainStart;
  plainStart.program = standinExe();
  plainStart.dir = tmp.path();
  plainStart.in = plainStart.out = plainStart.err = processes::Stream::parent();
  plainStart.inherit = {probe};
  test::ScopedEnv noLinger("QUASTEL_STANDIN_LINGER_MS", "0");
  Result<processes::Process> plainChild = processes::start(plainStart);
  ASSERT_TRUE(plainChild) << plainChild.error().message();
  const json plain = waitForRecord();
  EXPECT_EQ(plain["probeInherited"], true);
  EXPECT_EQ(plain["consoleFlags"].get<unsigned>() & 1, 0u);
  EXPECT_NE(plain["consoleHandle"], detached["consoleHandle"]);
  CloseHandle(probe);
#else
  ::close(probe);
#endif
}

// An installation that replaces the version folder while the play run waits
// for its join script: the launch looks again under the install lock, so it
// starts the client out of the new whole folder, or reports it missing when
// the folder is gone; never out of a folder being removed.
TEST_F(ClientLaunch, AConcurrentInstallBetweenTheCheckAndTheStart) {
  struct Case {
    const char* name;
    bool putBack;  // the installation puts a whole client folder in place
  };
  for (const Case& c : {Case{"removed", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(record, ec);
    fs::create_directories(clientFolder);
    fs::copy_file(standinExe(), clientFolder / "QuastelPlayerWin.exe",
                  fs::copy_options::overwrite_existing);
    // The other installation holds the lock the whole time it works.
    Result<files::File> installing = holdInstallLock(appDir, {});
    ASSERT_TRUE(installing) << installing.error().message();
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false;
    auto status = [&](std::string_view text) {
      if (text != "Waiting for another installation to finish...") return;
      std::lock_guard lock(m);
      waiting = true;
      cv.notify_all();
    };
    Status launched;
    testing::internal::CaptureStdout();
    std::thread play([&] {
      launched = launchClient(setup, appDir, "Windows", "QuastelPlayerWin.exe", status,
                              {"play", "https://games.example/join.ashx", "", ""}, 1ms);
    });
    bool waited;
    {
      std::unique_lock lock(m);
      waited = cv.wait_for(lock, 60s, [&] { return waiting; });
    }
    if (!waited) {
      (void)installing->close();
      play.join();
      (void)testing::internal::GetCapturedStdout();
      FAIL() << "the launch did not wait for the installation";
    }
    fs::remove_all(clientFolder);
    if (c.putBack) {
      fs::create_directories(clientFolder);
      fs::copy_file(standinExe(), clientFolder / "QuastelPlayerWin.exe");
    }
    (void)installing->close();
    play.join();
    (void)testing::internal::GetCapturedStdout();
    if (c.putBack) {
      ASSERT_TRUE(launched) << launched.error().message();
      EXPECT_EQ(waitForRecord()["args"][0], "--url");
    } else {
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().message(),
                "client executable not found: " + toUtf8(clientFolder / "QuastelPlayerWin.exe"));
      EXPECT_FALSE(fs::exists(record, ec));
    }
  }
}

// An install lock that cannot be taken (a folder where its file should be)
// fails the launch with that error: no client starts without it.
TEST_F(ClientLaunch, AnInstallLockThatCannotBeTakenFailsTheLaunch) {
  fs::create_directories(clientFolder);
  fs::copy_file(standinExe(), clientFolder / "QuastelPlayerWin.exe", fs::copy_options::overwrite_existing);
  fs::create_directories(appDir / "install.lock" / "in the way");
  Status s = launch({"play", "https://games.example/join", "", ""});
  ASSERT_FALSE(s);
  EXPECT_FALSE(files::heldElsewhere(s.error()));
  EXPECT_NE(s.error().message().find("install.lock"), std::string::npos) << s.error().message();
  std::error_code ec;
  EXPECT_FALSE(fs::exists(record, ec)) << "the client started";
}

}  // namespace
}  // namespace quastel
