#include <windows.h>

#include <random>

#include "core/format.h"
#include "core/paths.h"
#include "game/client_launch_platform.h"

namespace quastel::detail {

namespace {

uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

processes::NativeHandle createClientLog(const fs::path& dir) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  for (int tries = 0; tries < 10000; ++tries) {
    const fs::path path = dir / fromUtf8(sformat("client-%d.log", randomNumber()));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) break;
  }
  return processes::noHandle;
}

}  // namespace quastel::detail
