#include "launch/launch_options.h"

#include "core/format.h"
#include "core/strings.h"

namespace quastel {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

LaunchOptions defaultLaunchOptions() { return LaunchOptions{"install", "", "", ""}; }

Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return errorf("invalid URL escape \"%s\"", bad);
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ParsedLaunchOptions parseLaunchOptions(const std::vector<std::string>& args) {
  if (args.size() <= 1) return {defaultLaunchOptions(), std::nullopt};
  std::string a(stripQuotes(args[1]));
  if (startsWith(a, linkPrefix)) {
    if (!startsWith(a, linkPrefixNormal)) a.replace(0, linkPrefix.size(), linkPrefixNormal);
    return parseProtocolArgs(a);
  }
  if (a == "-play") return parseCommandLineArgs(args);
  return {defaultLaunchOptions(), std::nullopt};
}

ParsedLaunchOptions parseProtocolArgs(std::string_view link) {
  if (startsWith(link, linkPrefixNormal)) link.remove_prefix(linkPrefixNormal.size());
  ParsedLaunchOptions result;
  LaunchOptions& o = result.options;
  size_t pos = 0;
  for (;;) {
    size_t plus = link.find('+', pos);
    std::string_view part =
        link.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
    size_t colon = part.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = part.substr(0, colon);
      std::string_view value = part.substr(colon + 1);
      if (key == "launchmode") {
        o.LaunchMode = value;
      } else if (key == "placelauncherurl") {
        Result<std::string> decoded = queryUnescape(value);
        if (!decoded) {
          result.error = errorf("invalid placelauncherurl: %w", decoded.error());
          return result;
        }
        o.Script = std::move(*decoded);
      } else if (key == "gameinfo") {
        o.AuthTicket = value;
      } else if (key == "clientyear") {
        o.ClientYear = value;
      }
    }
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  if (o.LaunchMode != "play") result.error = errorf("unsupported launch mode: %s", o.LaunchMode);
  return result;
}

ParsedLaunchOptions parseCommandLineArgs(const std::vector<std::string>& args) {
  LaunchOptions o{"play", "", "", ""};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-play") {
      o.LaunchMode = "play";
    } else if (arg == "-script" || arg == "-ticket" || arg == "-clientyear") {
      if (i + 1 >= args.size()) continue;
      std::string& field = arg == "-script" ? o.Script : arg == "-ticket" ? o.AuthTicket : o.ClientYear;
      field = args[++i];
    }
  }
  return {o, std::nullopt};
}

}  // namespace quastel
