/*
 * Checks the core helpers: error chains and results, formatting, the log, text cleaning, number
 * parsing, argument erasing and path conversion. The string tests run tables of inputs and print
 * the one that failed. The log test works in a temporary folder and must close the log before
 * reading it back, because the log is reached through free functions rather than an object. The
 * argument test is built only off Windows, where erasing has an effect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/error.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "support/temp_dir.h"

namespace quastel {
namespace {

// Only the innermost error carries a code. The outer two have none of their own, so is() has to
// walk the chain to find it, and innermost() has to follow two causes.
TEST(Error, WrappingReadsAsChainAndKeepsTheCause) {
  Error inner("open /x: no such file", std::make_error_code(std::errc::no_such_file_or_directory));
  Error mid = errorf("failed to fetch version: %w", inner);
  Error outer = errorf("failed to get latest version: %w", mid);
  EXPECT_EQ(outer.message(), "failed to get latest version: failed to fetch version: open /x: no such file");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), mid.message());
  EXPECT_EQ(outer.innermost().message(), "open /x: no such file");
  EXPECT_TRUE(outer.is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(outer.is(std::errc::permission_denied));
  // %v shows the text but does not wrap.
  Error plain = errorf("Error: %v", inner);
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_FALSE(plain.is(std::errc::no_such_file_or_directory));
}

TEST(Format, Placeholders) {
  EXPECT_EQ(sformat("%s-%sClient-%s.zip", "1.0", "2016", "Windows"), "1.0-2016Client-Windows.zip");
  // An Error argument prints as its message, and a doubled percent sign prints as one without
  // using up an argument.
  EXPECT_EQ(sformat("(%d) %% %v", 42, Error("boom")), "(42) % boom");
  EXPECT_EQ(sformat("\"%s\" \"%%1\"", "C:\\Q.exe"), "\"C:\\Q.exe\" \"%1\"");
  // The value does not fit in 32 bits, so this fails if the formatter narrows its argument.
  EXPECT_EQ(sformat("%d", int64_t{-9000000000}), "-9000000000");
  // A placeholder with no argument leaves a visible marker in the text instead of failing.
  EXPECT_EQ(sformat("%s %s", "one"), "one %!s(MISSING)");
}

// The standard logger's warning line, which the theme detection writes.
TEST(LogWarning, LocalDateAndTimePrefixThenTextAndError) {
  testing::internal::CaptureStderr();
  log::warning("Could not open registry key, falling back to dark theme:", Error("access denied"));
  std::string line = testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) Could not open registry key, )"
                 R"(falling back to dark theme: access denied\n)")))
      << line;
  // The clock is read after the warning was written, so only year and month are compared; the
  // seconds may have moved on. tm_year counts from 1900 and tm_mon from 0.
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  EXPECT_EQ(std::stoi(m[1]), local.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[2]), local.tm_mon + 1);
}

TEST(Result, ValueAndError) {
  Result<int> good = 3;
  Result<int> bad = Error("nope");
  // An assertion rather than an expectation: dereferencing a Result that holds an Error makes
  // std::get throw.
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  // A default-constructed Status holds no error and therefore means success.
  Status fine;
  Status failed = Error("x");
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(failed.ok());
}

TEST(LogFile, EveryLineStampedAndTheNewestRunsKept) {
  test::TempDir dir;
  fs::path logs = dir / "Logs";
  fs::create_directories(logs);
  // The padded index keeps the names in numeric order when sorted, from 000000 to 000011.
  for (int i = 0; i < 12; ++i)
    test::writeFile(logs / ("Quastel-20000101-0000" + std::string(i < 10 ? "0" : "") +
                            std::to_string(i) + "-1.log"),
                    "old\n");
  test::writeFile(logs / "notes.txt", "kept\n");

  Result<fs::path> path = log::openFile(logs);
  ASSERT_TRUE(path.ok()) << path.error().message();
  log::fileOnly("only in the file\n");
  // One call with two lines must give two stamped lines, while the two calls after it build a
  // single line and must give one stamp.
  log::printf("two\nlines\n");
  log::fileOnly("a line in ");
  log::fileOnly("two writes\n");
  log::warning("a warning:", Error("why"));
  log::closeFile();
  // Written after closeFile(), so it must be missing from the lines compared below.
  log::printf("after the file\n");

  std::string text = test::readFile(*path);
  std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> lines;
  size_t start = 0;
  // Each pass takes the text up to the next newline. When none is left, `start` lies just past the
  // last one, which equals the text's size only if the file ends with a newline.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch m;
    std::string line = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    lines.push_back(m[1]);
  }
  EXPECT_EQ(start, text.size()) << "the file ends in the middle of a line";
  EXPECT_EQ(lines, (std::vector<std::string>{"only in the file", "two", "lines",
                                             "a line in two writes", "a warning: why"}));

  // Twelve older runs and this one: the three oldest went, other files stay.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Ten logs remain of the thirteen, and notes.txt makes eleven names. Capital Q sorts before
  // small n, so notes.txt comes last and this run's log, dated after 2000, just before it.
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names.front(), "Quastel-20000101-000003-1.log");
  EXPECT_EQ(names.back(), "notes.txt");
  EXPECT_EQ(fs::path(names[names.size() - 2]), path->filename());
}

// Trimming works on whole UTF-8 characters at both ends and leaves inner spaces alone. The byte C2
// starts the no-break space C2 A0, but by itself it must stay.
TEST(Strings, TrimSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"1.2.3\r\n", "1.2.3"},
      {"  1.2.3  ", "1.2.3"},
      {"\t\v\f 2.3 \n", "2.3"},
      {"", ""},
      {" \r\n ", ""},
      {"\xC2\xA0v1\xE3\x80\x80", "v1"},           // no-break space, ideographic space
      {"\xE2\x80\x83 a b \xE2\x80\xA8", "a b"},   // em space, line separator
      {"\xC3\xA9", "\xC3\xA9"},                   // é stays
      {"x\xC2", "x\xC2"},                         // a broken rune is not space
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << "input: " << c.in;
}

// The one decimal parser the header numbers, the kept download's info file
// and the install manifest read their numbers with.
TEST(Strings, StrictDecimal) {
  // The limit is the value, not the length: the largest 64-bit number still parses with a zero in
  // front, at 21 digits. Ending in 16 it overflows when the last digit is added, and ending in 20
  // already when the leading digits are multiplied by ten. The last case is built with an explicit
  // length because its second character is a NUL.
  struct Case {
    std::string in;
    std::optional<uint64_t> out;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},  // leading zeros are digits
      {"123456789012", 123456789012},
      {"18446744073709551615", UINT64_MAX},
      {"018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"18446744073709551620", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit
      {std::string("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.in), c.out) << "input: " << c.in;
  // The result is a count of digits, not their value, so leading zeros count too.
  EXPECT_EQ(leadingDigits("123 4"), 3u);
  EXPECT_EQ(leadingDigits("-1"), 0u);
  EXPECT_EQ(leadingDigits(""), 0u);
  EXPECT_EQ(leadingDigits("0099"), 4u);
}

// A sequence cut short gets one replacement for all its bytes, and the character that broke it off
// is kept: F0 9F 98 followed by x gives one replacement and x. In E0 80 80 the second byte can
// never follow the first, so the three bytes are replaced one by one.
TEST(Strings, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + fffd},                         // Latin-1
      {"\xC0\xAF", fffd + fffd},                         // overlong: no lead byte
      {"\xE0\x80\x80", fffd + fffd + fffd},            // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xE2\x9C", fffd},                               // truncated: one replacement
      {"\xF0\x9F\x98x", fffd + "x"},
      {"\xE2\x9Cz\x80", fffd + "z" + fffd},
      {"\xFF\xFE", fffd + fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out) << "input: " << c.in;
}

TEST(Strings, PrintableTextDropsControlsAndCuts) {
  EXPECT_EQ(printableText("Server full"), "Server full");
  // Only the escape byte goes, so the rest of the colour sequence stays as plain text. C2 85 is
  // the control U+0085; the literal is split after it because the hex escape would otherwise
  // swallow the e.
  EXPECT_EQ(printableText("a\r\nb\tc\x1B[31md\x7F\xC2\x85" "e"), "abc[31mde");
  EXPECT_EQ(printableText("bad\xE9"), "bad\xEF\xBF\xBD");
  // The cut and its dots appear only past the default limit of 200 characters; exactly 200 pass
  // unchanged.
  EXPECT_EQ(printableText(std::string(250, 'x')), std::string(200, 'x') + "...");
  EXPECT_EQ(printableText(std::string(200, 'x')), std::string(200, 'x'));
  // Cut between characters, never inside one; controls do not count.
  std::string wide;
  for (int i = 0; i < 5; ++i) wide += "\xE2\x9C\x93\n";
  EXPECT_EQ(printableText(wide, 3), "\xE2\x9C\x93\xE2\x9C\x93\xE2\x9C\x93...");
  // A megabyte of dropped NULs uses up none of the limit, so the text after them survives.
  EXPECT_EQ(printableText(std::string(1 << 20, '\0') + "ok"), "ok");
}

#ifndef _WIN32
TEST(Args, SecretIsOverwrittenInPlace) {
  std::string a0 = "prog", a1 = "quastel-player://launchmode:play+gameinfo:T0K+x:T0K", a2 = "T0K",
              a3 = "other";
  // Built from the strings' own writable buffers, since the erasing writes through argv. The
  // length never changes: three secret characters become three stars.
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  eraseFromArguments(4, argv, "T0K");
  EXPECT_STREQ(argv[1], "quastel-player://launchmode:play+gameinfo:***+x:***");
  EXPECT_STREQ(argv[2], "***");
  EXPECT_STREQ(argv[3], "other");
  eraseFromArguments(4, argv, "");  // no ticket: nothing changes
  EXPECT_STREQ(argv[3], "other");
}
#endif

TEST(Paths, Utf8RoundTrip) {
  std::string name = "Cli\xC3\xA9nt \xE2\x9C\x93/sub";
  // Comparing paths instead of strings lets the slash in the name match whatever separator the
  // platform's `/` operator inserts.
  EXPECT_EQ(fromUtf8(name), fromUtf8("Cli\xC3\xA9nt \xE2\x9C\x93") / "sub");
  EXPECT_EQ(toUtf8(fromUtf8("\xC3\xA9")), "\xC3\xA9");
}

}  // namespace
}  // namespace quastel
