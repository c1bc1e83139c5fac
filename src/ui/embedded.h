// Files built into the program at build time by assets/embed.cmake (called
// from src/ui/CMakeLists.txt): the text font and the logo. The bytes live as
// long as the program.
#pragma once

#include <span>

namespace quastel::ui {

// DejaVu Sans (fonts-dejavu-core).
std::span<const unsigned char> embeddedFont();
// The installer's logo, "logo.png".
std::span<const unsigned char> embeddedLogo();

}  // namespace quastel::ui
