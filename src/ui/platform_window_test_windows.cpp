// The window's answers to Windows when its monitor scale changes, sent to a
// real window of the toolkit from inside its own loop.
#include <gtest/gtest.h>
#include <windows.h>

#include "ui/app.h"

namespace quastel::ui {
namespace {

TEST(PlatformWindow, TakesTheRectangleWindowsSuggestsForANewScale) {
  std::unique_ptr<Application> app = Application::create();
  std::shared_ptr<Window> window = app->newWindow("Quastel scale test");
  window->setContent(newSpacer());
  window->resize({440, 280});
  window->setFixedSize(true);
  bool done = false;
  app->setFrameHook([&] {
    if (done) return;
    done = true;
    HWND hwnd = FindWindowW(nullptr, L"Quastel scale test");
    ASSERT_NE(hwnd, nullptr);
    auto style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    auto exStyle = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE));
    // Moved to a monitor at twice the scale: the content's 440 × 280 units
    // take 880 × 560 pixels there, frame included in the size asked.
    const UINT dpi = 2 * GetDpiForWindow(hwnd);
    RECT want{0, 0, 880, 560};
    ASSERT_TRUE(AdjustWindowRectExForDpi(&want, style, FALSE, exStyle, dpi));
    SIZE size{want.right - want.left - 40, want.bottom - want.top - 40};  // the system's guess
    EXPECT_TRUE(SendMessageW(hwnd, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(&size)));
    EXPECT_EQ(size.cx, want.right - want.left);
    EXPECT_EQ(size.cy, want.bottom - want.top);
    // The rectangle Windows then suggests (under the pointer mid-drag) is
    // where the window goes: not resized about its old centre.
    RECT suggested{100, 120, 100 + size.cx, 120 + size.cy};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    RECT now{};
    GetWindowRect(hwnd, &now);
    EXPECT_EQ(now.left, suggested.left);
    EXPECT_EQ(now.top, suggested.top);
    EXPECT_EQ(now.right, suggested.right);
    EXPECT_EQ(now.bottom, suggested.bottom);
    app->quit();
  });
  window->showAndRun();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quastel::ui
