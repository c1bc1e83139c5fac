#include "game/url.h"

#include "core/format.h"

namespace quastel {

namespace {

enum class Part { path, host, zone, userinfo, fragment };

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a host may hold the ASCII character as it is: letters, digits, the
// unreserved marks, the sub-delimiters, ':' for the port, brackets for IPv6
// literals and the few characters some resolvers accept.
bool allowedInHost(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

Error escapeError(std::string_view s, size_t i) {
  return errorf("invalid URL escape \"%s\"", s.substr(i, 3));
}

// Decodes the percent escapes of one component, checking them as that
// component requires.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s, i);
      const auto byte = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      const bool pct25 = s.substr(i, 3) == "%25";
      // In a host only bytes of multi-byte characters may be escaped; a zone
      // identifier may escape what a host may hold, and blanks.
      if (part == Part::host && byte < 0x80 && !pct25) return escapeError(s, i);
      if (part == Part::zone && !pct25 && byte != ' ' && byte < 0x80 &&
          !allowedInHost(static_cast<char>(byte)))
        return escapeError(s, i);
      out.push_back(static_cast<char>(byte));
      i += 3;
      continue;
    }
    if ((part == Part::host || part == Part::zone) && static_cast<unsigned char>(c) < 0x80 &&
        !allowedInHost(c))
      return errorf("invalid character \"%s\" in host name", s.substr(i, 1));
    out.push_back(c);
    ++i;
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Status checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1)))
      return errorf("invalid port \"%s\" after host", host.substr(close + 1));
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto r = unescape(host.substr(0, zone), Part::host); !r) return r.takeError();
      if (auto r = unescape(host.substr(zone, close - zone), Part::zone); !r) return r.takeError();
      if (auto r = unescape(host.substr(close), Part::host); !r) return r.takeError();
      return {};
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon)))
      return errorf("invalid port \"%s\" after host", host.substr(colon));
  }
  if (auto r = unescape(host, Part::host); !r) return r.takeError();
  return {};
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status checkAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (Status s = checkHost(at == std::string_view::npos ? authority : authority.substr(at + 1)); !s)
    return s;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("invalid userinfo");
  const size_t colon = userinfo.find(':');
  if (auto r = unescape(userinfo.substr(0, colon), Part::userinfo); !r) return r.takeError();
  if (colon != std::string_view::npos)
    if (auto r = unescape(userinfo.substr(colon + 1), Part::userinfo); !r) return r.takeError();
  return {};
}

}  // namespace

Result<std::string> urlPath(std::string_view ref) {
  for (char c : ref) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Error("invalid control character in URL");
  }

  std::string_view rest = ref;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto r = unescape(rest.substr(hash + 1), Part::fragment); !r) return r.takeError();
    rest = rest.substr(0, hash);
  }

  // A scheme is a letter followed by letters, digits, '+', '-' or '.', ending
  // at the first ':'. Anything else before a ':' means there is no scheme.
  bool hasScheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with('/')) {
    if (hasScheme) return std::string();  // opaque: "mailto:x" has no path
    // "a:b/c" would read as a scheme; as a relative reference it is refused.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Error("first path segment in URL cannot contain colon");
  }

  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status s = checkAuthority(authority); !s) return s.takeError();
  }

  return unescape(rest, Part::path);
}

}  // namespace quastel
