// The Windows uninstaller against the real registry of the test's Wine
// prefix (or of the Windows user running it): the scheme keys and the Apps &
// features entry go only while they name this folder, and whatever else is
// under them stays.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "core/layout.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "desktop/protocol.h"
#include "desktop/uninstall_entry.h"
#include "support/file_holder.h"
#include "uninstall/uninstaller_test_support.h"
#include "uninstall/waits_windows.h"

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

// A virus scanner looks at a file of the installation as the uninstaller
// removes it: one that keeps the file from being removed (Windows), one that
// shares deletion but keeps the removed file, and so its folder, there until
// it lets go. Both are waited out.
TEST(UninstallerWaits, WaitsOutAScannersHold) {
  struct Case {
    const char* name;
    const char* file;
    bool sharingDelete;
  };
  const Case cases[] = {
      {"the file held", "Downloads/1.0.0-2016Client-Windows.zip.partial", false},
      {"the file's folder not yet empty", "Logs/Quastel-20260101-120000-1.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    Result<quastel::test::ChildProcess> scanner =
        quastel::test::holdFile(QUASTEL_FILE_HOLDER_EXE, inst.app() / c.file, 1500, c.sharingDelete);
    ASSERT_TRUE(scanner) << scanner.error().message();
    Outcome out = inst.run({"/S"});
    EXPECT_EQ(out.status, exitRemoved) << out.err;
    EXPECT_TRUE(waitGone(inst.app())) << listing(inst.app());
  }
}

// The open the uninstaller makes of its temporary copy right after writing
// it (delete on close, for the copy to go with its process): a scanner that
// looks at the new file meanwhile is waited for, up to the limit.
TEST(UninstallerWaits, TheCopysOpenWaitsOutAScanner) {
  struct Case {
    const char* name;
    int holdMs;
    bool opens;
  };
  const Case cases[] = {{"held 1 s", 1000, true}, {"held past the wait", 60000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quastel::test::TempDir dir;
    const fs::path copy = dir / "Quastel-uninstall-1.exe";
    quastel::test::writeFile(copy, "MZ");
    Result<quastel::test::ChildProcess> scanner =
        quastel::test::holdFile(QUASTEL_FILE_HOLDER_EXE, copy, c.holdMs);
    ASSERT_TRUE(scanner) << scanner.error().message();
    const std::wstring path = files::systemPath(copy);
    ASSERT_EQ(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr),
              INVALID_HANDLE_VALUE);
    HANDLE h = openWaiting(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           FILE_FLAG_DELETE_ON_CLOSE, c.opens ? 5000 : 500);
    if (!c.opens) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    EXPECT_TRUE(waitGone(copy));
  }
}

}  // namespace quastel::uninstall::test
