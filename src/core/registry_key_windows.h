#pragma once
// An open registry key, closed when it goes out of scope. Declared in the
// order of opening, such keys close in the reverse order on every path.
// Header only: the uninstaller, which links nothing of the core library,
// uses it too.
#include <windows.h>

namespace quastel::registry {

struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace quastel::registry
