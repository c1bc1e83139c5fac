// Small text helpers shared by the stages.
#pragma once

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

}  // namespace quastel
