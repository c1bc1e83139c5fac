// The Windows uninstaller against the real registry of the test's Wine
// prefix (or of the Windows user running it): the scheme keys and the Apps &
// features entry go only while they name this folder, and whatever else is
// under them stays.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "core/paths.h"
#include "core/win32_error.h"
#include "desktop/protocol.h"
#include "desktop/uninstall_entry.h"
#include "uninstall/layout.h"
#include "uninstall/uninstaller_test_support.h"

namespace quastel::uninstall::test {

namespace {

const std::wstring schemePath = L"Software\\Classes\\quastel-player";
const std::wstring entryPath(uninstallKey);

std::optional<std::wstring> readString(const std::wstring& path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  wchar_t buf[2048];
  DWORD type = 0, size = sizeof(buf) - sizeof(wchar_t);
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  buf[size / sizeof(wchar_t)] = 0;
  return std::wstring(buf);
}

bool keyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

void setString(const std::wstring& path, const wchar_t* name, const std::wstring& data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

std::wstring command(const fs::path& app) { return L"\"" + (app / "Quastel.exe").wstring() + L"\" \"%1\""; }

}  // namespace

void Installation::registerHere() {
  testing::internal::CaptureStdout();
  Status s = windowsprotocol::registerHandler(app_ / "Quastel.exe");
  (void)testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s) << s.error().message();
  Status e = windowsprotocol::writeUninstallEntry(app_, "1.0.0");
  ASSERT_TRUE(e) << e.error().message();
}

bool Installation::registrationIntact() const {
  return readString(schemePath + L"\\shell\\open\\command", nullptr) == command(app_) &&
         readString(entryPath, L"InstallLocation") == app_.wstring();
}

Result<quastel::test::ChildProcess> startWithTemp(const processes::ProcessDescription& desc,
                                                  const fs::path& temp) {
  // GetTempPathW takes TMP first, then TEMP.
  std::wstring old[2];
  const wchar_t* names[] = {L"TMP", L"TEMP"};
  for (int i = 0; i < 2; ++i) {
    wchar_t buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(names[i], buf, MAX_PATH);
    old[i] = n && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
    SetEnvironmentVariableW(names[i], temp.wstring().c_str());
  }
  auto child = quastel::test::ChildProcess::start(desc);
  for (int i = 0; i < 2; ++i) SetEnvironmentVariableW(names[i], old[i].empty() ? nullptr : old[i].c_str());
  return child;
}

TEST(UninstallerRegistry, RemovesOnlyWhatNamesThisFolder) {
  Installation inst;
  // Someone else's value and verb under the scheme key stay.
  setString(schemePath, L"Foreign", L"theirs");
  setString(schemePath + L"\\shell\\edit", nullptr, L"edit it");
  ASSERT_TRUE(inst.registrationIntact());

  Outcome out = inst.run({"/S"});
  ASSERT_EQ(out.status, exitRemoved) << out.err;
  EXPECT_FALSE(keyExists(entryPath));
  EXPECT_FALSE(keyExists(schemePath + L"\\shell\\open"));
  EXPECT_FALSE(keyExists(schemePath + L"\\DefaultIcon"));
  EXPECT_FALSE(readString(schemePath, nullptr));
  EXPECT_FALSE(readString(schemePath, L"URL Protocol"));
  EXPECT_EQ(readString(schemePath, L"Foreign"), L"theirs");
  EXPECT_EQ(readString(schemePath + L"\\shell\\edit", nullptr), L"edit it");
  RegDeleteTreeW(HKEY_CURRENT_USER, schemePath.c_str());

  // Keys and an entry of another folder's copy: all of them stay.
  Installation mine;
  Installation theirs;  // registered last
  ASSERT_EQ(mine.run({"/S"}).status, exitRemoved);
  EXPECT_TRUE(theirs.registrationIntact());
  EXPECT_EQ(readString(schemePath, nullptr), L"URL: Quastel Protocol");
  EXPECT_EQ(readString(entryPath, L"DisplayName"), L"Quastel");
  RegDeleteTreeW(HKEY_CURRENT_USER, schemePath.c_str());
  RegDeleteTreeW(HKEY_CURRENT_USER, entryPath.c_str());
}

}  // namespace quastel::uninstall::test
