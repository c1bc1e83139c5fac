/*
 * Text helpers that work on the bytes of a string view and share no mutable state. Cleaning and
 * display text walk forward with a strict UTF-8 decoder, which gives either a character's length
 * or the number of bytes to skip, so the walk advances on bad input too. Trimming uses a simpler
 * decoder from both ends and stops at whatever that cannot decode. The other functions look at
 * single bytes, so the locale plays no part.
 */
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
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0x7F >> 3 = 0x0F, so 0xE3
  // gives 3.
  uint32_t v = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  *r = v;
  return len;
}

// The length of the well-formed UTF-8 character at s[i], 0 when there is
// none; then *bad is the length of the maximal part of one that is there
// (at least 1), which becomes one U+FFFD.
size_t wellFormedAt(std::string_view s, size_t i, uint32_t* r, size_t* bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  *bad = 1;
  if (b < 0x80) {
    *r = b;
    return 1;
  }
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 fall through to the final return: they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b == 0xE0) len = 3, lo = 0xA0;
  else if (b == 0xED) len = 3, hi = 0x9F;  // no surrogates
  else if (b >= 0xE1 && b <= 0xEF) len = 3;
  else if (b == 0xF0) len = 4, lo = 0x90;
  else if (b == 0xF4) len = 4, hi = 0x8F;  // nothing past U+10FFFF
  else if (b >= 0xF1 && b <= 0xF3) len = 4;
  else return 0;
  uint32_t v = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    // The refused byte is not counted in *bad, so the caller looks at it afresh: E2 82 41 gives
    // one U+FFFD for two bytes, then "A".
    if (k == 1 ? (c < lo || c > hi) : (c >> 6) != 2) return 0;
    v = (v << 6) | (c & 0x3F);
    *bad = k + 1;
  }
  *r = v;
  return len;
}

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

}  // namespace

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t bad = 0;
    if (size_t n = wellFormedAt(s, i, &r, &bad)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(replacementChar);
      i += bad;
    }
  }
  return out;
}

std::string printableText(std::string_view s, size_t limit) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t bad = 0;
    const size_t n = wellFormedAt(s, i, &r, &bad);
    const std::string_view piece = n ? s.substr(i, n) : replacementChar;
    i += n ? n : bad;
    if (n && (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F))) continue;  // control: dropped
    // Tested only once another character is due, so text of exactly limit characters, or with just
    // controls after them, gets no dots.
    if (kept == limit) {
      out.append("...");
      break;
    }
    out.append(piece);
    ++kept;
  }
  return out;
}

// The result points into the bytes of s and must not outlive them.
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
    // A stray continuation byte ends the trimming: for 20 80 the step back lands on the space,
    // whose length 1 does not reach end.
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

std::optional<uint64_t> parseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so v never wraps: at v = 1844674407370955161 a final 5 still fits
    // and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

size_t leadingDigits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

}  // namespace quastel
