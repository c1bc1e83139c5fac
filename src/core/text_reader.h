// A cursor over a text file of the program's own (the install manifest,
// the delta's journal) that reads numbers, fixed parts and counted bytes,
// or fails without moving.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/strings.h"

namespace quastel {

struct TextReader {
  std::string_view rest;

  // A decimal number (a signed one may begin with '-'), leading zeros
  // allowed, that fits in T.
  template <class T>
  bool number(T& out) {
    const size_t sign = std::is_signed_v<T> && rest.starts_with('-') ? 1 : 0;
    const size_t digits = leadingDigits(rest.substr(sign));
    std::optional<uint64_t> v = parseDecimal(rest.substr(sign, digits));
    if (!v) return false;
    using U = std::make_unsigned_t<T>;
    const uint64_t max = static_cast<U>(std::numeric_limits<T>::max());
    if (sign == 0) {
      if (*v > max) return false;
      out = static_cast<T>(*v);
    } else {
      if (*v > max + 1) return false;
      out = static_cast<T>(static_cast<U>(0) - static_cast<U>(*v));
    }
    rest.remove_prefix(sign + digits);
    return true;
  }
  bool hex(uint32_t& out) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out, 16);
    if (ec != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    return true;
  }
  bool literal(std::string_view s) {
    if (!rest.starts_with(s)) return false;
    rest.remove_prefix(s.size());
    return true;
  }
  bool bytes(size_t n, std::string& out) {
    if (rest.size() < n) return false;
    out.assign(rest.substr(0, n));
    rest.remove_prefix(n);
    return true;
  }
  // A text written as its length in bytes, a blank and its bytes.
  bool counted(std::string& out) {
    size_t n = 0;
    return number(n) && literal(" ") && bytes(n, out);
  }
};

}  // namespace quastel
