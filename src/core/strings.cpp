#include "core/strings.h"

#include <cstdint>

namespace quastel {

namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the UTF-8 rune starting at s[i]; returns its length, 0 if invalid.
size_t runeAt(std::string_view s, size_t i, uint32_t* r) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t v = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  *r = v;
  return len;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t r = 0;
    size_t n = runeAt(s, start, &r);
    if (n == 0 || !isSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t i = end - 1;
    while (i > start && (static_cast<unsigned char>(s[i]) >> 6) == 2 && end - i < 4) --i;
    uint32_t r = 0;
    size_t n = runeAt(s, i, &r);
    if (n == 0 || i + n != end || !isSpaceRune(r)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quastel
