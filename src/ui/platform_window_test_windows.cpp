// The window's answers to Windows when its monitor scale changes, and to a
// screen reader asking where the keyboard is, sent to a real window of the
// toolkit from inside its own loop.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <oleacc.h>

#include "ui/app.h"
#include "ui/widgets.h"

namespace quastel::ui {
namespace {

// The test's own window: looked up among this thread's windows, since
// another test process (or another copy of this one) may show a window of
// the same title at the same time.
HWND thisThreadsWindow(const wchar_t* title) {
  struct Search {
    const wchar_t* title;
    HWND found;
  } search{title, nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t text[64] = {};
        GetWindowTextW(hwnd, text, 64);
        if (wcscmp(text, s->title) != 0) return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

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
    HWND hwnd = thisThreadsWindow(L"Quastel scale test");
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

// get_accFocus: the button while it has the keyboard's focus, the client
// area itself (CHILDID_SELF) while the window has the keyboard and the
// button does not.
TEST(PlatformWindow, TellsScreenReadersWhereTheKeyboardIs) {
  std::unique_ptr<Application> app = Application::create();
  std::shared_ptr<Window> window = app->newWindow("Quastel focus test");
  std::shared_ptr<Button> button = newButton("Cancel", [] {});
  window->setContent(newCenter({button}));
  window->setAccessibleParts({nullptr, nullptr, nullptr, button});
  window->resize({440, 280});
  HWND hwnd = nullptr;
  int stage = 0, frames = 0;
  auto focusOf = [&]() -> long {
    IAccessible* acc = nullptr;
    if (FAILED(AccessibleObjectFromWindow(hwnd, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                          reinterpret_cast<void**>(&acc))))
      return -2;
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = acc->get_accFocus(&v);
    acc->Release();
    return hr == S_OK && v.vt == VT_I4 ? v.lVal : -1;
  };
  app->setFrameHook([&] {
    app->markDirty();  // frames keep coming while the test waits
    if (++frames > 2000) {
      ADD_FAILURE() << "the window never got the keyboard";
      app->quit();
      return;
    }
    if (stage == 0) {
      hwnd = thisThreadsWindow(L"Quastel focus test");
      ASSERT_NE(hwnd, nullptr);
      stage = 1;
    }
    if (!window->hasKeyboard()) {
      // (Again, should another test's window have taken it meanwhile.)
      SetForegroundWindow(hwnd);
      SetFocus(hwnd);
      return;
    }
    if (stage == 1) {
      EXPECT_EQ(focusOf(), CHILDID_SELF);  // no focus button
      window->setFocus(button);
      stage = 2;
    } else if (stage == 2) {
      EXPECT_EQ(focusOf(), 3);  // the button
      app->quit();
    }
  });
  window->showAndRun();
  EXPECT_EQ(stage, 2);
}

}  // namespace
}  // namespace quastel::ui
