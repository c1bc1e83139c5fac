// The variant of the look: the number the widget layer passes with every
// colour lookup, and what the desktop's light-or-dark setting is read as.
#pragma once

namespace quastel {

using ThemeVariant = unsigned;
inline constexpr ThemeVariant variantDark = 0;
inline constexpr ThemeVariant variantLight = 1;

}  // namespace quastel
