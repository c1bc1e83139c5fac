#include <windows.h>

#include <thread>

#include "app/no_window.h"
#include "core/process_end.h"
#include "core/win32_error.h"

namespace quastel {

// On a thread of its own: MessageBoxW runs its own message loop until the
// user closes it, while the run goes on.
void showNoWindowMessage(const std::string& text, std::function<void()> closed) {
  std::thread([text = widen(text), closed = std::move(closed)] {
    MessageBoxW(nullptr, text.c_str(), L"Quastel Installer",
                MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    closed();
    waitForTheProcessEnd();
  }).detach();
}

}  // namespace quastel
