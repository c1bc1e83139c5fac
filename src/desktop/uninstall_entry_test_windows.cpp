// The Apps & features entry in the real registry of the test's Wine prefix
// (or of the Windows user running it).
#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>

#include "core/layout.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "desktop/uninstall_entry.h"
#include "support/file_holder.h"
#include "support/temp_dir.h"

namespace quastel::windowsprotocol {

namespace {

using quastel::test::TempDir;
using quastel::test::writeFile;

const std::wstring entryPath(layout::uninstallKey);

// text is filled for REG_SZ and number for REG_DWORD; the other one keeps its default, so the test
// can compare both fields for every row.
struct Value {
  DWORD type = 0;
  std::wstring text;
  DWORD number = 0;
};

// Gives an empty result when the key or the value is missing, and also when the data exceeds the
// 4094 bytes offered.
std::optional<Value> read(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, entryPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  BYTE buf[4096];
  DWORD type = 0, size = sizeof(buf) - 2;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, buf, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return {};
  Value v{type, {}, 0};
  if (type == REG_SZ) {
    // The size counts the NUL, so it lands in the string, is checked there and then dropped:
    // "Quastel" is stored as 16 bytes, read as 8 characters and returned as 7.
    v.text.assign(reinterpret_cast<wchar_t*>(buf), size / sizeof(wchar_t));
    EXPECT_EQ(v.text.back(), L'\0') << narrow(name) << ": stored with its NUL";
    v.text.pop_back();
  } else if (type == REG_DWORD && size == 4) {
    // Copied rather than read through a cast, as a byte buffer need not be aligned for a DWORD.
    memcpy(&v.number, buf, 4);
  }
  return v;
}

std::wstring today() {
  std::tm t = log::localTime(std::time(nullptr));
  wchar_t buf[16];
  wcsftime(buf, 16, L"%Y%m%d", &t);
  return buf;
}

TEST(UninstallEntry, NamesTheUninstallerTheCopyAndTheInstalledVersion) {
  TempDir tmp;
  // The space in "App Data" shows which values carry quotes: the two uninstall commands do, while
  // DisplayIcon and InstallLocation hold the bare path.
  const fs::path app = tmp / "App Data" / "Quastel";
  writeFile(app / "Versions" / "2.0.1" / "Client2016" / "c.bin", std::string(5000, 'c'));
  // An entry left by an earlier run would have its InstallDate kept, and the check for today's
  // date would fail.
  RegDeleteTreeW(HKEY_CURRENT_USER, entryPath.c_str());

  ASSERT_TRUE(writeUninstallEntry(app, "2.0.1"));
  const std::wstring dir = app.wstring(), uninstaller = dir + L"\\Uninstall.exe";
  // EstimatedSize follows from the 5000-byte file: (5000 + 1023) / 1024 gives 5. Rows of type
  // REG_DWORD expect an empty text.
  struct Expect {
    const wchar_t* name;
    DWORD type;
    std::wstring text;
    DWORD number;
  } expects[] = {
      {L"DisplayName", REG_SZ, L"Quastel", 0},
      {L"DisplayIcon", REG_SZ, dir + L"\\Quastel.exe,0", 0},
      {L"DisplayVersion", REG_SZ, L"2.0.1", 0},
      {L"Publisher", REG_SZ, L"Quastel", 0},
      {L"InstallLocation", REG_SZ, dir, 0},
      {L"InstallDate", REG_SZ, today(), 0},
      {L"UninstallString", REG_SZ, L"\"" + uninstaller + L"\"", 0},
      {L"QuietUninstallString", REG_SZ, L"\"" + uninstaller + L"\" /S", 0},
      {L"EstimatedSize", REG_DWORD, L"", 5},
      {L"NoModify", REG_DWORD, L"", 1},
      {L"NoRepair", REG_DWORD, L"", 1},
  };
  for (const Expect& e : expects) {
    std::optional<Value> v = read(e.name);
    ASSERT_TRUE(v) << narrow(e.name);
    EXPECT_EQ(v->type, e.type) << narrow(e.name);
    EXPECT_EQ(v->text, e.text) << narrow(e.name);
    EXPECT_EQ(v->number, e.number) << narrow(e.name);
  }

  // A later installation: the new version and size, the first day kept; a
  // date that is none is replaced.
  for (auto [before, after] : {std::pair<std::wstring, std::wstring>{L"20200131", L"20200131"},
                               {L"last week", today()}}) {
    // The date is planted directly in the registry, because writeUninstallEntry would keep the
    // valid one it finds there. The first round uses a date that must survive, the second a text
    // that is no date.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, entryPath.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegSetValueExW(key, L"InstallDate", 0, REG_SZ, reinterpret_cast<const BYTE*>(before.c_str()),
                   static_cast<DWORD>((before.size() + 1) * 2));
    RegCloseKey(key);
    // Version 2.0.1 stays in the store, so the size covers both: 5000 + 7000 = 12000 bytes, and
    // (12000 + 1023) / 1024 gives 12. The second round writes the same file again, which leaves
    // the sum unchanged.
    writeFile(app / "Versions" / "2.1.0" / "Client2016" / "c.bin", std::string(7000, 'c'));
    ASSERT_TRUE(writeUninstallEntry(app, "2.1.0"));
    EXPECT_EQ(read(L"InstallDate")->text, after);
    EXPECT_EQ(read(L"DisplayVersion")->text, L"2.1.0");
    EXPECT_EQ(read(L"EstimatedSize")->number, 12u);  // 12000 bytes
  }
  // The entry lies outside the temporary folder and must be removed by hand.
  RegDeleteTreeW(HKEY_CURRENT_USER, entryPath.c_str());
}

}  // namespace

// A scanner looks at the Uninstall.exe in place (it opened it without
// sharing deletion) when another version's bootstrapper brings its own: the
// replacement waits for it, so the Apps & features entry is still written.
TEST(UninstallerPlacement, ReplacesTheOneInPlaceOnceAScannerLetsGo) {
  TempDir tmp;
  const fs::path app = tmp / "Quastel";
  ASSERT_TRUE(placeUninstaller(app, "MZ uninstaller 1"));
  // The holder is a process of its own, started on the first uninstaller before the second is
  // placed.
  Result<test::ChildProcess> scanner = test::holdFile(QUASTEL_FILE_HOLDER_EXE, app / "Uninstall.exe", 1000);
  ASSERT_TRUE(scanner) << scanner.error().message();
  // Both texts are 16 bytes long, so it is their content and not their size that makes this a
  // replacement.
  Status placed = placeUninstaller(app, "MZ uninstaller 2");
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(test::readFile(app / "Uninstall.exe"), "MZ uninstaller 2");
}

}  // namespace quastel::windowsprotocol
