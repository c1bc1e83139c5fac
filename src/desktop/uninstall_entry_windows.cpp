// The Apps & features entry under HKEY_CURRENT_USER. Its key is ours alone:
// every value is written on each registration, except InstallDate, which
// keeps the day of the first installation.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/registry_key_windows.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "desktop/uninstall_entry.h"
#include "core/layout.h"

namespace quastel::windowsprotocol {

namespace {

using registry::Key;

// what is the name of the value being set. A failure to create the key is worded separately in
// writeUninstallEntry.
Error regError(std::string_view what, LSTATUS code) {
  Error inner(win32Message(static_cast<DWORD>(code)), win32Code(static_cast<DWORD>(code)));
  return errorf("failed to set %s: %w", what, inner);
}

LSTATUS setString(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS setDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

// The InstallDate already there when it is a date ("yyyymmdd").
std::wstring keptInstallDate(HKEY key) {
  // The call is offered 30 of the 32 zeroed bytes, so the last character stays NUL even if the
  // stored string lacks its own. Longer data makes the call fail, and the date then counts as
  // absent.
  wchar_t buf[16] = {};
  DWORD type = 0, size = sizeof(buf) - sizeof(wchar_t);
  if (RegQueryValueExW(key, L"InstallDate", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  std::wstring date(buf);
  // Tests the form alone, eight digits, and not whether the day exists: "20200131" is kept, while
  // "last week" gives an empty string and so today's date.
  if (date.size() != 8 || !std::all_of(date.begin(), date.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
    return {};
  return date;
}

std::wstring today() {
  // The day is taken in local time; its eight digits and the NUL fit the buffer.
  std::tm t = log::localTime(std::time(nullptr));
  char buf[16];
  size_t n = std::strftime(buf, sizeof(buf), "%Y%m%d", &t);
  return widen(std::string_view(buf, n));
}

}  // namespace

// Stops at the first value that cannot be set and leaves the earlier ones written. The size is
// measured on disk here, so the new version must already be in the store when this is called.
Status writeUninstallEntry(const fs::path& appDir, std::string_view clientVersion) {
  const std::wstring dir = appDir.wstring();
  const std::wstring copy = (appDir / fromUtf8(layout::handlerCopyName)).wstring();
  const std::wstring uninstaller = (appDir / fromUtf8(layout::uninstallerName)).wstring();
  const uint64_t kib = versionStoreKiB(appDir);

  Key entry;
  const std::wstring path(layout::uninstallKey);
  if (LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &entry.h,
                                   nullptr);
      rc != ERROR_SUCCESS) {
    Error inner(win32Message(static_cast<DWORD>(rc)), win32Code(static_cast<DWORD>(rc)));
    return errorf("failed to create uninstall key: %w", inner);
  }
  // Must be read before the loop below writes InstallDate. Creating the key opened an existing one
  // with its values intact, so an earlier date is still there.
  std::wstring date = keptInstallDate(entry.h);
  if (date.empty()) date = today();

  // The uninstaller's path is quoted so that spaces don't split the command, and the quiet switch
  // follows outside the quotes as an argument of its own.
  struct Text {
    const wchar_t* name;
    std::wstring value;
  } texts[] = {
      {L"DisplayName", widen(layout::displayName)},
      {L"DisplayIcon", copy + L",0"},
      {L"DisplayVersion", widen(clientVersion)},
      {L"Publisher", widen(layout::publisher)},
      {L"InstallLocation", dir},
      {L"InstallDate", date},
      {L"UninstallString", L"\"" + uninstaller + L"\""},
      {L"QuietUninstallString", L"\"" + uninstaller + L"\" " + widen(layout::quietSwitch)},
  };
  for (const Text& t : texts)
    if (LSTATUS rc = setString(entry.h, t.name, t.value); rc != ERROR_SUCCESS)
      return regError(narrow(t.name), rc);
  // EstimatedSize is a 32-bit count of KiB. Without the limit the cast would wrap: 0x100000000 KiB
  // would be stored as 0, where now it is stored as 0xFFFFFFFF.
  struct Number {
    const wchar_t* name;
    DWORD value;
  } numbers[] = {
      {L"EstimatedSize", static_cast<DWORD>(std::min<uint64_t>(kib, 0xFFFFFFFFu))},
      {L"NoModify", 1},
      {L"NoRepair", 1},
  };
  for (const Number& n : numbers)
    if (LSTATUS rc = setDword(entry.h, n.name, n.value); rc != ERROR_SUCCESS)
      return regError(narrow(n.name), rc);
  return {};
}

}  // namespace quastel::windowsprotocol
