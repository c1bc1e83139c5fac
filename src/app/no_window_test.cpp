// The end of a run without a window: the program ends once the run has
// returned and the message saying why there is no window has been closed,
// in whichever order the three come, and only then.
#include "app/no_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/latch.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "core/paths.h"
#include "core/process.h"
#include "core/win32_error.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
#endif

namespace quastel {
namespace {

// A message the test closes when it chooses.
struct FakeMessage {
  std::vector<std::string> shown;
  std::function<void()> close;
  WindowlessEnd::ShowMessage show() {
    return [this](const std::string& text, std::function<void()> closed) {
      shown.push_back(text);
      close = std::move(closed);
    };
  }
};

TEST(WindowlessEnd, EndsOnlyOnceTheRunHasEndedAndTheMessageIsClosed) {
  enum Step { windowFails, runEnds, messageCloses };
  struct Case {
    const char* name;
    std::vector<Step> order;
  } cases[] = {
      {"window, run, message", {windowFails, runEnds, messageCloses}},
      {"window, message, run", {windowFails, messageCloses, runEnds}},
      {"run, window, message", {runEnds, windowFails, messageCloses}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int quits = 0;
    FakeMessage message;
    WindowlessEnd end([&] { ++quits; }, message.show());
    for (size_t i = 0; i < c.order.size(); ++i) {
      EXPECT_EQ(quits, 0) << "ended before step " << i;
      switch (c.order[i]) {
        case windowFails:
          end.windowFailed("No window could be opened.");
          break;
        case runEnds:
          end.runEnded();
          break;
        case messageCloses:
          ASSERT_TRUE(message.close) << "no message was shown";
          message.close();
          break;
      }
    }
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(message.shown, std::vector<std::string>{"No window could be opened."});
  }
}

TEST(WindowlessEnd, ARunWithItsWindowIsNotEndedHere) {
  int quits = 0;
  FakeMessage message;
  WindowlessEnd end([&] { ++quits; }, message.show());
  end.runEnded();
  EXPECT_EQ(quits, 0) << "the window's own close ends that loop";
  EXPECT_TRUE(message.shown.empty());
}

#ifndef _WIN32
// Natively there is nothing to show the message with: the reason is in the
// log file, and the end follows the run's.
TEST(WindowlessEnd, NativelyTheEndFollowsTheRun) {
  int quits = 0;
  WindowlessEnd end([&] { ++quits; });
  end.windowFailed("No window could be opened.");
  EXPECT_EQ(quits, 0);
  end.runEnded();
  EXPECT_EQ(quits, 1);
}
#else
// The message box's titled window of the process `pid`, if it shows one.
HWND messageBoxOf(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[32], title[64];
        if (owner == s->pid && GetClassNameW(w, cls, 32) && std::wstring(cls) == L"#32770" &&
            GetWindowTextW(w, title, 64) && std::wstring(title) == L"Quastel Installer") {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The text of a message box, in its static control.
std::wstring staticText(HWND box) {
  std::wstring said;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t cls[32], buf[2048];
        if (GetClassNameW(child, cls, 32) && std::wstring(cls) == L"Static" &&
            GetWindowTextW(child, buf, 2048) > 0)
          *reinterpret_cast<std::wstring*>(out) += buf;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&said));
  return said;
}

// The Windows message box, as a user meets it: titled "Quastel Installer",
// it says why, it holds nothing up, and the program ends once the run has
// ended and the box has been closed.
TEST(WindowlessEnd, TheMessageBoxSaysWhyAndTheEndWaitsForItsClose) {
  test::Latch quit;
  WindowlessEnd end([&] { quit.open(); });
  const std::string text = "No window could be opened: no display. The log file is here.";
  end.windowFailed(text);
  end.runEnded();

  HWND box = nullptr;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !box && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    box = messageBoxOf(GetCurrentProcessId());
  ASSERT_NE(box, nullptr) << "no message box titled \"Quastel Installer\" within 20 s";
  const std::wstring said = staticText(box);
  EXPECT_EQ(narrow(said), text);
  EXPECT_FALSE(quit.isOpen()) << "ended while the message was still open";

  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(quit.waitFor(std::chrono::seconds(20))) << "not ended once the message was closed";
}

// The whole program (its end-to-end build, bound to a setup server that is
// not there) on a desktop whose window system fails to start: the run goes
// on and ends, the box says why and where the log is, and the program
// stays until the box is closed, then ends.
TEST(WindowlessEnd, TheProgramWithoutAWindowEndsWhenItsMessageIsClosed) {
  test::TempDir dir;
  const fs::path exe = dir / "QuastelBootstrapper.exe";
  fs::copy_file(test::hostPath(QUASTEL_E2E_EXE), exe);
  SetEnvironmentVariableW(L"QUASTEL_E2E_NO_WINDOW", L"1");
  processes::ProcessDescription desc;
  desc.program = exe;
  Result<processes::Process> program = processes::start(desc);
  SetEnvironmentVariableW(L"QUASTEL_E2E_NO_WINDOW", nullptr);
  ASSERT_TRUE(program) << program.error().message();
  struct Ender {
    processes::Process& p;
    ~Ender() {
      if (!p.exited()) p.kill();
    }
  } ender{*program};

  HWND box = nullptr;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !box && !program->exited() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    box = messageBoxOf(program->id());
  ASSERT_NE(box, nullptr) << "no message box within 60 s; the program "
                          << (program->exited() ? "ended" : "runs");
  const std::string said = narrow(staticText(box));
  EXPECT_TRUE(said.starts_with("The Quastel Installer window could not open: failed to start "
                               "the window system: "))
      << said;
  EXPECT_NE(said.find("\n\nQuastel installs without it."), std::string::npos) << said;
  // The log file it names is this run's, and says the same (read once the
  // program has let go of it).
  const std::string logIntro = " The log file has the details:\n";
  const size_t at = said.find(logIntro);
  ASSERT_NE(at, std::string::npos) << said;
  const fs::path log = fromUtf8(said.substr(at + logIntro.size()));
  struct Removed {
    fs::path p;
    ~Removed() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } removeLog{log};

  // The run ends (it cannot reach the setup server) while the box is open.
  const fs::path trace = dir / "ui-trace.log";
  bool runEnded = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !runEnded && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    runEnded = test::readFile(trace).find("Failed to install client: ") != std::string::npos;
  ASSERT_TRUE(runEnded) << "the run did not end within 60 s:\n" << test::readFile(trace);
  EXPECT_EQ(program->wait(std::chrono::milliseconds(500)), std::nullopt)
      << "the program ended with its message still open";

  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program->wait(std::chrono::seconds(20)), 0) << "not ended once the message was closed";
  EXPECT_NE(test::readFile(log).find("The window could not open: failed to start the window system"),
            std::string::npos)
      << toUtf8(log);
}
#endif

}  // namespace
}  // namespace quastel
