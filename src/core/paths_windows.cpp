/*
 * Asks Windows for the program's own path and for two of its folders, turning each failed call
 * into an Error.
 */
#include <windows.h>
#include <shlobj.h>

#include "core/paths.h"
#include "core/win32_error.h"

namespace quastel {

Result<fs::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win32Error("GetModuleFileName", GetLastError());
    // A result that fills the whole buffer was cut off, so the loop doubles the buffer and asks
    // again.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<fs::path> userConfigDir() {
  PWSTR dir = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &dir);
  if (FAILED(hr)) {
    // The shell's buffer is the caller's to free, even when the call failed.
    CoTaskMemFree(dir);
    return win32Error("SHGetKnownFolderPath(RoamingAppData)", static_cast<DWORD>(hr));
  }
  fs::path p(dir);
  CoTaskMemFree(dir);
  return p;
}

Result<fs::path> temporaryDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return win32Error("GetTempPathW", GetLastError());
  return fs::path(std::wstring(buf, n));
}

}  // namespace quastel
