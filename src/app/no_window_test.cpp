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

#include "core/win32_error.h"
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
    box = FindWindowW(L"#32770", L"Quastel Installer");
  ASSERT_NE(box, nullptr) << "no message box titled \"Quastel Installer\" within 20 s";
  // Its text, in the box's static control.
  std::wstring said;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t cls[32], buf[512];
        if (GetClassNameW(child, cls, 32) && std::wstring(cls) == L"Static" &&
            GetWindowTextW(child, buf, 512) > 0)
          *reinterpret_cast<std::wstring*>(out) += buf;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&said));
  EXPECT_EQ(narrow(said), text);
  EXPECT_FALSE(quit.isOpen()) << "ended while the message was still open";

  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(quit.waitFor(std::chrono::seconds(20))) << "not ended once the message was closed";
}
#endif

}  // namespace
}  // namespace quastel
