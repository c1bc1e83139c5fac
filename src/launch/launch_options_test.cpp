#include "launch/launch_options.h"

#include <gtest/gtest.h>

namespace quastel {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program path
  LaunchOptions want;
  const char* error;  // expected message, or null for none
};

LaunchOptions def() { return defaultLaunchOptions(); }
LaunchOptions opts(const char* m, const char* s, const char* t, const char* y) { return {m, s, t, y}; }

const Case kCases[] = {
    {"no arguments", {}, def(), nullptr},
    {"some other first argument", {"hello", "-play"}, def(), nullptr},
    {"play alone", {"-play"}, opts("play", "", "", ""), nullptr},
    {"play with all options",
     {"-play", "-script", "S", "-ticket", "T", "-clientyear", "2016"},
     opts("play", "S", "T", "2016"), nullptr},
    {"trailing option ignored", {"-play", "-script"}, opts("play", "", "", ""), nullptr},
    {"option value taken verbatim", {"-play", "-script", "-ticket", "T"}, opts("play", "-ticket", "", ""), nullptr},
    {"last value wins", {"-play", "-script", "S", "-script", "U"}, opts("play", "U", "", ""), nullptr},
    {"-play again in the walk", {"-play", "-clientyear", "2015", "-play"}, opts("play", "", "", "2015"), nullptr},
    {"case of -play matters", {"-PLAY"}, def(), nullptr},
    {"--play", {"--play"}, def(), nullptr},
    {"/play", {"/play"}, def(), nullptr},
    {"quoted -play", {"'-play'"}, opts("play", "", "", ""), nullptr},
    {"link without slashes", {"quastel-player:launchmode:play"}, opts("play", "", "", ""), nullptr},
    {"full link",
     {"quastel-player://launchmode:play+placelauncherurl:https%3A%2F%2Fgame.example%2FGame%2FPlaceLauncher.ashx%3Fid%3D7%26x%3D1+gameinfo:TICKET+clientyear:2016"},
     opts("play", "https://game.example/Game/PlaceLauncher.ashx?id=7&x=1", "TICKET", "2016"), nullptr},
    {"parts in any order",
     {"quastel-player://clientyear:2016+gameinfo:T+placelauncherurl:u+launchmode:play"},
     opts("play", "u", "T", "2016"), nullptr},
    {"%2B decodes to plus", {"quastel-player://launchmode:play+placelauncherurl:a%2Bb"}, opts("play", "a+b", "", ""), nullptr},
    {"non-ASCII escapes and bytes",
     {"quastel-player://launchmode:play+placelauncherurl:%C3%A9t%C3%A9+gameinfo:\xC3\xBC"},
     opts("play", "\xC3\xA9t\xC3\xA9", "\xC3\xBC", ""), nullptr},
    {"value keeps further colons", {"quastel-player://gameinfo:a:b+launchmode:play"}, opts("play", "", "a:b", ""), nullptr},
    {"empty body", {"quastel-player://"}, opts("", "", "", ""), "unsupported launch mode: "},
    {"install mode link", {"quastel-player://launchmode:install"}, opts("install", "", "", ""), "unsupported launch mode: install"},
    {"key case matters", {"quastel-player://Launchmode:play"}, opts("", "", "", ""), "unsupported launch mode: "},
    {"trailing slash kept", {"quastel-player://launchmode:play/"}, opts("play/", "", "", ""), "unsupported launch mode: play/"},
    {"empty and colon-less parts skipped", {"quastel-player://launchmode:play++clientyear"}, opts("play", "", "", ""), nullptr},
    {"bad escape stops parsing",
     {"quastel-player://launchmode:play+placelauncherurl:%zz+clientyear:2016"},
     opts("play", "", "", ""), "invalid placelauncherurl: invalid URL escape \"%zz\""},
    {"bad escape keeps earlier script",
     {"quastel-player://placelauncherurl:ok+placelauncherurl:x%4+launchmode:play"},
     opts("", "ok", "", ""), "invalid placelauncherurl: invalid URL escape \"%4\""},
    {"escape cut at the end", {"quastel-player://launchmode:play+placelauncherurl:%"}, opts("play", "", "", ""),
     "invalid placelauncherurl: invalid URL escape \"%\""},
    {"quotes stripped from a link", {"\"'\"quastel-player://launchmode:play+clientyear:2016'\"'"},
     opts("play", "", "", "2016"), nullptr},
    {"capitals in the prefix", {"Quastel-Player://launchmode:play"}, def(), nullptr},
    {"link as second argument", {"x", "quastel-player://launchmode:play"}, def(), nullptr},
    {"blanks and quotes inside a link",
     {"quastel-player://launchmode:play+placelauncherurl:https%3A%2F%2Fh%2Fa%20b%22c+gameinfo:t t"},
     opts("play", "https://h/a b\"c", "t t", ""), nullptr},
};

TEST(ParseLaunchOptions, Cases) {
  for (const Case& c : kCases) {
    std::vector<std::string> args{"QuastelBootstrapper.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParsedLaunchOptions got = parseLaunchOptions(args);
    EXPECT_EQ(got.options, c.want) << c.name << ": got {" << got.options.LaunchMode << "|"
                                   << got.options.Script << "|" << got.options.AuthTicket << "|"
                                   << got.options.ClientYear << "}";
    if (c.error) {
      ASSERT_TRUE(got.error.has_value()) << c.name;
      EXPECT_EQ(got.error->message(), c.error) << c.name;
    } else {
      EXPECT_FALSE(got.error.has_value()) << c.name << ": " << got.error->message();
    }
  }
}

TEST(ParseLaunchOptions, EscapeErrorWrapsTheDecoderError) {
  ParsedLaunchOptions got = parseProtocolArgs("quastel-player://placelauncherurl:%g1");
  ASSERT_TRUE(got.error);
  ASSERT_NE(got.error->cause(), nullptr);
  EXPECT_EQ(got.error->cause()->message(), "invalid URL escape \"%g1\"");
}

TEST(ParseLaunchOptions, ProtocolArgsTakesTheNormalForm) {
  // parseProtocolArgs itself does not add the slashes: a body without them
  // is read as it stands.
  ParsedLaunchOptions got = parseProtocolArgs("quastel-player://launchmode:play");
  EXPECT_EQ(got.options, opts("play", "", "", ""));
  EXPECT_FALSE(got.error);
}

}  // namespace
}  // namespace quastel
