// Small text helpers shared by the stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quastel {

// Removes leading and trailing white space: ASCII blanks, tabs and line
// breaks and the other Unicode white-space characters (UTF-8 encoded).
std::string_view trimSpace(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view part);
// ASCII lower case; other bytes unchanged.
std::string asciiLower(std::string_view s);

// A strict decimal number: one or more ASCII digits and nothing else (no
// sign, no blank), whose value fits in 64 bits. Leading zeros are digits
// like the others; a caller that refuses them says so itself.
std::optional<uint64_t> parseDecimal(std::string_view digits);
// How many ASCII digits `s` begins with.
size_t leadingDigits(std::string_view s);

// The text with every ill-formed UTF-8 sequence (each maximal part of one
// that could have begun a character) replaced by U+FFFD, the way tolerant
// decoders read text from elsewhere.
std::string toValidUtf8(std::string_view s);

// Text that came from a server, made fit for the status line and the log:
// valid UTF-8, control characters (C0, DEL, C1) removed, and cut to at most
// `limit` characters, with "..." marking a cut.
inline constexpr size_t serverTextLimit = 200;
std::string printableText(std::string_view s, size_t limit = serverTextLimit);

}  // namespace quastel
