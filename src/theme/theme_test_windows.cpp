// The detection against the real registry of the test's Wine prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "theme/theme.h"

namespace quastel::themecode {
namespace {

constexpr const wchar_t* personalize =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t* valueName = L"AppsUseLightTheme";

struct Detected {
  unsigned variant;
  std::string log;
};

// The variant is stored before the capture is read, so the log holds everything the detection
// wrote to stderr.
Detected detect() {
  testing::internal::CaptureStderr();
  unsigned v = themecode::DetectSystemTheme();
  return {v, testing::internal::GetCapturedStderr()};
}

// Writes the value with a type and size chosen separately, so a test can store combinations that
// do not match. A failed ASSERT_EQ leaves only this helper; the calling test goes on.
void setValue(DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  // Opens the key if it is there and creates it if not, so no test depends on the user's starting
  // state.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, personalize, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, valueName, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The Personalize key as a test found it (whether it existed, and its
// values), put back when the test ends: the tests change the value and
// delete the key of the user running them.
class DetectSystemTheme : public testing::Test {
 protected:
  // Type and raw bytes are kept uninterpreted, so a value of another registry type goes back
  // unchanged.
  struct Saved {
    std::wstring name;
    DWORD type;
    std::vector<BYTE> data;
  };
  void SetUp() override {
    HKEY key = nullptr;
    existed_ = RegOpenKeyExW(HKEY_CURRENT_USER, personalize, 0, KEY_QUERY_VALUE, &key) ==
               ERROR_SUCCESS;
    if (!existed_) return;
    for (DWORD i = 0;; ++i) {
      wchar_t name[16384];
      DWORD nameLen = 16384, type = 0, size = 0;
      // The null data pointer asks for the size only; the bytes are fetched by name below. nameLen
      // goes in as the buffer's capacity and comes back as the length without the terminator.
      if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        break;
      Saved v{std::wstring(name, nameLen), type, std::vector<BYTE>(size)};
      DWORD got = size;
      if (RegQueryValueExW(key, v.name.c_str(), nullptr, nullptr, v.data.data(), &got) ==
          ERROR_SUCCESS) {
        // got now holds the byte count really read, and TearDown writes back exactly that many.
        v.data.resize(got);
        saved_.push_back(std::move(v));
      }
    }
    RegCloseKey(key);
  }
  void TearDown() override {
    if (!existed_) {
      RegDeleteKeyW(HKEY_CURRENT_USER, personalize);
      return;
    }
    HKEY key = nullptr;
    // Create rather than open, because a test may have deleted the key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, personalize, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The one value the tests write goes if it was not there before.
    const bool hadValue = std::any_of(saved_.begin(), saved_.end(),
                                      [](const Saved& v) { return v.name == valueName; });
    if (!hadValue) RegDeleteValueW(key, valueName);
    for (const Saved& v : saved_)
      EXPECT_EQ(RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(),
                               static_cast<DWORD>(v.data.size())),
                ERROR_SUCCESS);
    RegCloseKey(key);
  }

 private:
  // Tells a missing key from one that had no values: saved_ is empty in both cases, but only the
  // missing key is deleted at the end.
  bool existed_ = false;
  std::vector<Saved> saved_;
};

const std::string readWarning = "Could not read registry value, falling back to dark theme: ";
const std::string openWarning = "Could not open registry key, falling back to dark theme: ";

// Each case overwrites the same value. The REG_SZ text is two 2-byte characters, 4 bytes in all,
// the size of a proper DWORD, so only the type check can turn it down. The wrong-sized cases carry
// the number 1 as well, so a reader that ignored the size could answer light.
TEST_F(DetectSystemTheme, RegistryValues) {
  const std::uint32_t d0 = 0, d1 = 1, d2 = 2;
  const std::uint64_t q0 = 0, q1 = 1;
  const std::uint16_t shortValue = 1;
  const wchar_t text[] = L"1";
  struct Case {
    const char* what;
    DWORD type;
    const void* data;
    DWORD size;
    unsigned want;
    bool warns;
  } cases[] = {
      {"DWORD 1", REG_DWORD, &d1, 4, variantLight, false},
      {"QWORD 1", REG_QWORD, &q1, 8, variantLight, false},
      {"DWORD 0", REG_DWORD, &d0, 4, variantDark, false},
      {"QWORD 0", REG_QWORD, &q0, 8, variantDark, false},
      {"DWORD 2", REG_DWORD, &d2, 4, variantDark, false},
      {"REG_SZ \"1\"", REG_SZ, text, sizeof text, variantDark, true},
      {"2-byte DWORD", REG_DWORD, &shortValue, 2, variantDark, true},
      {"8-byte DWORD", REG_DWORD, &q1, 8, variantDark, true},
      {"4-byte QWORD", REG_QWORD, &d1, 4, variantDark, true},
      {"binary", REG_BINARY, &d1, 4, variantDark, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setValue(c.type, c.data, c.size);
    Detected d = detect();
    EXPECT_EQ(d.variant, c.want);
    if (c.warns) {
      EXPECT_NE(d.log.find(readWarning), std::string::npos) << d.log;
      // The first newline being the last character means exactly one line. On an empty log both
      // sides equal npos, so the check above is what proves that something was written.
      EXPECT_EQ(d.log.find('\n'), d.log.size() - 1) << "one line: " << d.log;
    } else {
      EXPECT_EQ(d.log, "");
    }
  }
}

TEST_F(DetectSystemTheme, MissingValueAndMissingKey) {
  const std::uint32_t d1 = 1;
  // Writing the value first makes sure that both the key and the value exist, so the delete below
  // cannot fail for want of them.
  setValue(REG_DWORD, &d1, 4);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, personalize, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, valueName), ERROR_SUCCESS);
  RegCloseKey(key);
  Detected d = detect();
  EXPECT_EQ(d.variant, variantDark);
  EXPECT_NE(d.log.find(readWarning), std::string::npos) << d.log;

  // With the key gone the detection stops at the open, so the second run must give the open
  // warning and no read warning.
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, personalize), ERROR_SUCCESS);
  d = detect();
  EXPECT_EQ(d.variant, variantDark);
  EXPECT_NE(d.log.find(openWarning), std::string::npos) << d.log;
  EXPECT_EQ(d.log.find(readWarning), std::string::npos) << d.log;
  EXPECT_EQ(d.log.find('\n'), d.log.size() - 1) << "one line: " << d.log;
}

}  // namespace
}  // namespace quastel::themecode
