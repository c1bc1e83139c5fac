/*
 * Reads one registry value, accepts it as an integer only when its type and size agree, and maps
 * it to a variant. DetectSystemTheme closes the key before it looks at readInteger's result, so
 * success and failure share one close. A failed open or read is logged once, while an integer
 * other than 1 gives dark without a log entry.
 */
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/win32_error.h"
#include "theme/theme.h"

namespace quastel::themecode {

namespace {

constexpr const wchar_t* personalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// The value as an integer: a 4-byte REG_DWORD or an 8-byte REG_QWORD.
Result<std::uint64_t> readInteger(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  unsigned char data[8] = {};
  DWORD size = sizeof data;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, data, &size);
  // Data longer than the 8-byte buffer ends here whatever its type, so a long string is reported
  // as a wrong size.
  if (rc == ERROR_MORE_DATA) return Error("unexpected size of registry value");
  if (rc != ERROR_SUCCESS) return win32Error("RegQueryValueEx", static_cast<DWORD>(rc));
  if (type == REG_DWORD && size == 4) {
    std::uint32_t v;
    std::memcpy(&v, data, 4);
    return std::uint64_t{v};
  }
  if (type == REG_QWORD && size == 8) {
    std::uint64_t v;
    std::memcpy(&v, data, 8);
    return v;
  }
  // Reached by a right type with a wrong length, such as a REG_DWORD of 2 bytes.
  if (type == REG_DWORD || type == REG_QWORD) return Error("unexpected size of registry value");
  return Error("unexpected type of registry value");
}

}  // namespace

ThemeVariant DetectSystemTheme() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, personalizeKey, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    log::warning("Could not open registry key, falling back to dark theme:",
                 win32Error("RegOpenKeyEx", static_cast<DWORD>(rc)));
    return variantDark;
  }
  Result<std::uint64_t> value = readInteger(key, L"AppsUseLightTheme");
  RegCloseKey(key);
  if (!value) {
    log::warning("Could not read registry value, falling back to dark theme:", value.error());
    return variantDark;
  }
  return *value == 1 ? variantLight : variantDark;
}

}  // namespace quastel::themecode
