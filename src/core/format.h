// Formatting with the placeholders the program's texts are written in:
// %s a text, %d an integer, %v a value's default text (an error's message),
// %w an error's message while the resulting Error wraps that error, %% a
// percent sign. Keeping the texts in this form lets them be written exactly
// as the program shows them, e.g. errorf("failed to download %s client: %w", y, e).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace quastel {

namespace detail {

struct FormatArg {
  std::string text;
  const Error* error = nullptr;  // set when the argument was an Error
};

inline FormatArg toFormatArg(const Error& e) { return {e.message(), &e}; }
inline FormatArg toFormatArg(std::string_view s) { return {std::string(s), nullptr}; }
inline FormatArg toFormatArg(const std::string& s) { return {s, nullptr}; }
inline FormatArg toFormatArg(const char* s) { return {s ? s : "", nullptr}; }
inline FormatArg toFormatArg(char c) { return {std::string(1, c), nullptr}; }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
FormatArg toFormatArg(I i) {
  return {std::to_string(i), nullptr};
}
inline FormatArg toFormatArg(bool b) { return {b ? "true" : "false", nullptr}; }
inline FormatArg toFormatArg(double d) {
  std::string s = std::to_string(d);
  return {s, nullptr};
}
// Paths are shown as UTF-8 with the platform's own separators.
FormatArg toFormatArg(const std::filesystem::path& p);

// Fills `fmt`; *wrapped is set to the argument used by the first %w.
std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args,
                       const Error** wrapped);

}  // namespace detail

template <class... Args>
std::string sformat(std::string_view fmt, const Args&... args) {
  std::vector<detail::FormatArg> list{detail::toFormatArg(args)...};
  return detail::formatArgs(fmt, list, nullptr);
}

// An Error with the formatted message; if the format has %w, the Error wraps
// the error given for it.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  std::vector<detail::FormatArg> list{detail::toFormatArg(args)...};
  const Error* wrapped = nullptr;
  std::string message = detail::formatArgs(fmt, list, &wrapped);
  if (wrapped) return Error::wrapping(std::move(message), *wrapped);
  return Error(std::move(message));
}

}  // namespace quastel
