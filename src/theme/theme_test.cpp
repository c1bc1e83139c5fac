// The detection's warning line, as the standard logger writes it.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "theme/theme.h"

namespace quastel::themecode {
namespace {

TEST(ThemeWarning, LocalDateAndTimePrefixThenTextAndError) {
  testing::internal::CaptureStderr();
  logWarning("Could not open registry key, falling back to dark theme:", Error("access denied"));
  std::string line = testing::internal::GetCapturedStderr();
  std::smatch m;
  // regex_match has to cover the whole string, so a second line or a missing final newline fails
  // too.
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) Could not open registry key, )"
                 R"(falling back to dark theme: access denied\n)")))
      << line;
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 stand for 2024 and 03, which stoi reads
  // as 3.
  EXPECT_EQ(std::stoi(m[1]), local.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[2]), local.tm_mon + 1);
}

}  // namespace
}  // namespace quastel::themecode
