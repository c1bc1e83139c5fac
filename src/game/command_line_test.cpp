#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/command_line.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "core/win32_error.h"
#endif

namespace quastel {
namespace {

// Arguments that each break a naive quoting.
const std::vector<std::string> hardArgs = {
    "",
    "plain",
    "two words",
    "tab\there",
    "new\nline",
    "say \"hi\"",
    "\"",
    "a\"b",
    "trailing\\",
    "trailing space\\",
    "C:\\Program Files\\Quastel\\",
    "\\\\server\\share\\\"quoted\"\\\\",
    "back\\\\\"slashes",
    "https://j.example/join?x=\"a b\"&y=c:\\dir\\\\",
    "\xC3\xBC\xC3\xB1\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC",
    "%PATH% ^& | < >",
};

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quoteWindowsArg("--url"), "--url");
  EXPECT_EQ(quoteWindowsArg("a\\b\\"), "a\\b\\");  // no quotes, so no escaping
  EXPECT_EQ(quoteWindowsArg(""), "\"\"");
  EXPECT_EQ(quoteWindowsArg("a b"), "\"a b\"");
  EXPECT_EQ(quoteWindowsArg("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quoteWindowsArg("a\\\"b"), "\"a\\\\\\\"b\"");
  EXPECT_EQ(quoteWindowsArg("dir \\"), "\"dir \\\\\"");
  EXPECT_EQ(windowsCommandLine("C:\\Q Q\\c.exe", {"--url", "x y"}), "\"C:\\Q Q\\c.exe\" --url \"x y\"");
}

#ifdef _WIN32
TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
  const std::string program = "C:\\Users\\J\xC3\xBCrgen O'Neil\\AppData\\Quastel\\Client 2016\\QuastelPlayerWin.exe";
  for (const std::string& arg : hardArgs) {
    const std::vector<std::string> args = {"--url", arg, "last"};
    const std::wstring line = widen(windowsCommandLine(program, args));
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(narrow(argv[i]));
    LocalFree(argv);
    std::vector<std::string> want = {program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(got, want) << narrow(line);
  }
}
#endif

}  // namespace
}  // namespace quastel
