// Runs against the real registry of the test's Wine prefix (or of the
// Windows user running it).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "core/registry_key_windows.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "desktop/protocol.h"
#include "desktop/protocol_test_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quastel::windowsprotocol {


namespace {

using quastel::test::ChildProcess;
using quastel::test::readFile;
using quastel::test::TempDir;
using quastel::test::waitForFile;

// Relative to HKEY_CURRENT_USER. The whole tree below it is deleted at the start and the end of
// the test.
const wchar_t* const schemePath = L"Software\\Classes\\quastel-player";

using registry::Key;

// Holds the raw bytes, so that a comparison also covers the terminating NUL and the stored length.
struct Value {
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Asks for the size with a null buffer first, then reads the data into a buffer of that size. A
// null name reads the key's default value. A missing key and a missing value both give an empty
// result.
std::optional<Value> query(HKEY root, const std::wstring& path, const wchar_t* name) {
  Key key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.h) != ERROR_SUCCESS) return {};
  Value v;
  DWORD size = 0;
  if (RegQueryValueExW(key.h, name, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) return {};
  v.data.resize(size);
  if (RegQueryValueExW(key.h, name, nullptr, &v.type, v.data.data(), &size) != ERROR_SUCCESS)
    return {};
  // The second call sets size to the number of bytes it delivered, so the buffer is cut to that.
  v.data.resize(size);
  return v;
}

// REG_SZ bytes as the program must store them: UTF-16 with the NUL.
std::vector<BYTE> regSz(const std::wstring& s) {
  // c_str() guarantees a NUL after the last character, so reading size() + 1 characters is within
  // bounds: L"x" gives 4 bytes, and an empty string gives 2.
  const BYTE* p = reinterpret_cast<const BYTE*>(s.c_str());
  return std::vector<BYTE>(p, p + (s.size() + 1) * sizeof(wchar_t));
}

// Walks the index upwards until the call fails, which it does once past the last subkey. A missing
// key gives an empty list. The result is sorted so that comparisons don't depend on the order of
// enumeration. Key names have at most 255 characters, so 256 leaves room for the NUL.
std::vector<std::wstring> subkeys(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> out;
  Key key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.h) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Must be set anew for each name: the call takes the buffer's capacity in it and returns the
    // name's length without the NUL.
    DWORD len = 256;
    if (RegEnumKeyExW(key.h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    out.emplace_back(name, len);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Works as subkeys does, for the values of one key. The default value, once set, is listed under
// an empty name, hence the L"" in the expected lists.
std::vector<std::wstring> valueNames(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> out;
  Key key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.h) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (RegEnumValueW(key.h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    out.emplace_back(name, len);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Creates the key along with missing parents, so shell\edit can be planted in one call. It returns
// void because the ASSERT macros require that; a failure leaves this helper but does not stop the
// calling test.
void setValue(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& data) {
  Key key;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.h,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key.h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * 2)),
            ERROR_SUCCESS);
}

// Compares type and exact bytes of the four values that make up the scheme. The path and %1 are
// quoted separately, so a space in either does not split the command, and the icon index stays
// outside the quotes.
void expectSchemeKeys(const fs::path& copy) {
  const std::wstring exe = copy.wstring();
  struct Expect {
    std::wstring key;
    const wchar_t* name;
    std::wstring data;
  } expects[] = {
      {schemePath, nullptr, L"URL: Quastel Protocol"},
      {schemePath, L"URL Protocol", L""},
      {std::wstring(schemePath) + L"\\DefaultIcon", nullptr, L"\"" + exe + L"\",0"},
      {std::wstring(schemePath) + L"\\shell\\open\\command", nullptr,
       L"\"" + exe + L"\" \"%1\""},
  };
  for (const auto& e : expects) {
    auto v = query(HKEY_CURRENT_USER, e.key, e.name);
    ASSERT_TRUE(v) << narrow(e.key) << " " << (e.name ? narrow(e.name) : "(default)");
    EXPECT_EQ(v->type, DWORD{REG_SZ}) << narrow(e.key);
    EXPECT_EQ(v->data, regSz(e.data)) << narrow(e.key) << " = " << narrow(e.data);
  }
}

// Wine does not merge HKCU\Software\Classes into HKEY_CLASSES_ROOT (Windows
// does), so the dispatch test mirrors the keys there first.
void copyTree(HKEY from, const std::wstring& fromPath, HKEY to, const std::wstring& toPath) {
  // The target key is created first because RegCopyTreeW copies into an open key. The null subkey
  // name means everything below src, values included.
  Key src, dst;
  ASSERT_EQ(RegOpenKeyExW(from, fromPath.c_str(), 0, KEY_READ, &src.h), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(to, toPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &dst.h,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCopyTreeW(src.h, nullptr, dst.h), ERROR_SUCCESS);
}

// A link started through the desktop runs the registered copy with the link,
// spaces and all, as its one argument.
void expectLinkStartsTheCopy(const fs::path& app) {
  // RegCopyTreeW adds to what the target holds, so leftovers of an earlier run are removed first.
  // The result is ignored because the key is usually not there.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"quastel-player");
  copyTree(HKEY_CURRENT_USER, schemePath, HKEY_CLASSES_ROOT, L"quastel-player");

  // The space in "a b" checks the quotes around %1, and the percent escapes must arrive undecoded.
  const std::string link =
      "quastel-player://launchmode:play+placelauncherurl:https%3A%2F%2Fx+gameinfo:a b+clientyear:2016";
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  Result<ChildProcess> start = ChildProcess::start(fs::path(system) / L"start.exe", {link});
  ASSERT_TRUE(start) << start.error().message();
  // This waits for start.exe, not for the handler it launches, so the handler's record file is
  // waited for separately below.
  start->wait(std::chrono::seconds(30));

  fs::path record = app / "Quastel.exe.args";
  EXPECT_EQ(waitForFile(record, 30), link + "\n");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"quastel-player");
}

// One case, since the keys are the prefix's (or the user's) own and cases may
// run in parallel.
TEST(Registry, WritesTheSchemeKeysThatDispatchLinks) {
  TempDir tmp;
  // Clears what an interrupted run may have left, which could otherwise satisfy or upset the
  // checks below.
  RegDeleteTreeW(HKEY_CURRENT_USER, schemePath);
  // Someone else's value and verb under the scheme key stay.
  setValue(HKEY_CURRENT_USER, schemePath, L"Foreign", L"theirs");
  setValue(HKEY_CURRENT_USER, std::wstring(schemePath) + L"\\shell\\edit", nullptr, L"edit it");

  // The space in the folder name makes the quoting in the icon and command values matter.
  fs::path app = tmp / "App Dir";
  testing::internal::CaptureStdout();
  Status st = registerProtocolFrom(test::helperExe(), app);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  fs::path copy = app / "Quastel.exe";
  EXPECT_EQ(out, "Registering protocol handler for quastel-player using " + toUtf8(copy) +
                     "\nSuccessfully registered protocol handler\n");
  EXPECT_EQ(readFile(copy), readFile(test::helperExe()));

  expectSchemeKeys(copy);
  // The full list is compared, so a value the program should not have added would fail the test
  // just as a lost one would.
  EXPECT_EQ(valueNames(HKEY_CURRENT_USER, schemePath),
            (std::vector<std::wstring>{L"", L"Foreign", L"URL Protocol"}));
  EXPECT_EQ(query(HKEY_CURRENT_USER, schemePath, L"Foreign")->data, regSz(L"theirs"));
  EXPECT_EQ(subkeys(HKEY_CURRENT_USER, schemePath),
            (std::vector<std::wstring>{L"DefaultIcon", L"shell"}));
  EXPECT_EQ(subkeys(HKEY_CURRENT_USER, std::wstring(schemePath) + L"\\shell"),
            (std::vector<std::wstring>{L"edit", L"open"}));
  EXPECT_EQ(subkeys(HKEY_CURRENT_USER, std::wstring(schemePath) + L"\\shell\\open"),
            (std::vector<std::wstring>{L"command"}));
  for (const wchar_t* k : {L"\\DefaultIcon", L"\\shell\\open\\command"})
    EXPECT_EQ(valueNames(HKEY_CURRENT_USER, std::wstring(schemePath) + k),
              (std::vector<std::wstring>{L""}));
  EXPECT_EQ(query(HKEY_CURRENT_USER, std::wstring(schemePath) + L"\\shell\\edit", nullptr)->data,
            regSz(L"edit it"));

  // Run from the copy itself (as when started through a link): nothing is
  // copied, the keys are written again with the same values.
  setValue(HKEY_CURRENT_USER, std::wstring(schemePath) + L"\\shell\\open\\command", nullptr, L"x");
  // The command was just overwritten with "x", so expectSchemeKeys can pass only if this run
  // really wrote it again.
  ASSERT_TRUE(registerProtocolFrom(copy, app));
  expectSchemeKeys(copy);

  // Must follow a successful registration, since it mirrors the keys as they stand and needs the
  // command to name the copy.
  expectLinkStartsTheCopy(app);

  // A run whose copy fails writes no keys.
  setValue(HKEY_CURRENT_USER, std::wstring(schemePath) + L"\\shell\\open\\command", nullptr, L"x");
  // The source does not exist, so the copy step fails. The planted "x" surviving shows that the
  // command was not touched.
  ASSERT_FALSE(registerProtocolFrom(tmp / "missing.exe", tmp / "Other"));
  EXPECT_EQ(query(HKEY_CURRENT_USER, std::wstring(schemePath) + L"\\shell\\open\\command",
                  nullptr)->data,
            regSz(L"x"));
  // The registry is not part of the temporary folder, so the keys would outlive the test.
  RegDeleteTreeW(HKEY_CURRENT_USER, schemePath);
}

}  // namespace
}  // namespace quastel::windowsprotocol
