// Launch options: how the program was started. The browser's URL-scheme
// dispatch hands over one quastel-player link, a shortcut may use the
// "-play" command-line form, and with neither the program installs or
// repairs the client. Parsing keeps no state and touches nothing but the
// argument list, so it is a set of pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quastel {

struct LaunchOptions {
  std::string LaunchMode;  // "play" is play mode; anything else installs
  std::string Script;      // PlaceLauncher URL or join script URL
  std::string AuthTicket;  // carried along, used by nothing
  std::string ClientYear;  // selects the client folder; empty means 2016

  bool operator==(const LaunchOptions&) const = default;
};

// A parser's answer: always a record, and an error when the input was bad.
// The record then holds what was parsed before the error.
struct ParsedLaunchOptions {
  LaunchOptions options;
  std::optional<Error> error;
};

inline constexpr std::string_view linkPrefix = "quastel-player:";
inline constexpr std::string_view linkPrefixNormal = "quastel-player://";

LaunchOptions defaultLaunchOptions();

// The whole decision from the process's argument list (program path first).
ParsedLaunchOptions parseLaunchOptions(const std::vector<std::string>& args);
// A link in its normal form, "quastel-player://" followed by the body.
ParsedLaunchOptions parseProtocolArgs(std::string_view link);
// The "-play" form; never fails.
ParsedLaunchOptions parseCommandLineArgs(const std::vector<std::string>& args);

// Decodes a URL query component: %XX to its byte, "+" to a blank.
Result<std::string> queryUnescape(std::string_view s);

}  // namespace quastel
