/*
 * Answers theme lookups from two fixed colour tables and one embedded font. builtinTheme chooses
 * the table once, when the theme is made; each later colour lookup compares the name with the
 * known ones and reads that table, ignoring the variant it is passed.
 */
#include "ui/theme.h"

#include "ui/embedded.h"

namespace quastel::ui {

namespace {

struct Palette {
  Rgba background, foreground, button, hover, pressed, disabled, primary, shadow;
};

// Neutral greys with a blue accent; the program replaces the accent.
constexpr Palette darkPalette{rgb(0x1C1C1E), rgb(0xF2F2F3), rgb(0x2E2E31), rgba(0xFFFFFF14),
                              rgba(0xFFFFFF2E), rgb(0x39393A), rgb(0x3D8BFD), rgba(0x00000066)};
// Hover and pressed are mostly transparent because a button blends them over its own fill:
// 0x0000000F is black at 15/255, about 6 %.
constexpr Palette lightPalette{rgb(0xFAFAFB), rgb(0x1D1D20), rgb(0xE9E9EC), rgba(0x0000000F),
                               rgba(0x00000026), rgb(0xE3E3E3), rgb(0x1A73E8), rgba(0x00000033)};

class BuiltinTheme final : public Theme {
 public:
  // Any variant other than variantLight gets the dark table.
  explicit BuiltinTheme(ThemeVariant fixed)
      : p_(fixed == variantLight ? lightPalette : darkPalette) {}

  Rgba Color(std::string_view name, ThemeVariant) const override {
    if (name == "background") return p_.background;
    if (name == "foreground") return p_.foreground;
    if (name == "button") return p_.button;
    if (name == "hover") return p_.hover;
    if (name == "pressed") return p_.pressed;
    if (name == "disabled") return p_.disabled;
    if (name == "primary") return p_.primary;
    if (name == "shadow") return p_.shadow;
    return {};
  }
  Resource Font(TextStyle) const override { return {"DejaVuSans.ttf", embeddedFont()}; }
  Resource Icon(std::string_view) const override { return {}; }
  float Size(std::string_view name) const override {
    if (name == "padding") return 4;
    if (name == "text") return 14;
    if (name == "radius") return 4;
    return 0;
  }

 private:
  Palette p_;
};

}  // namespace

std::shared_ptr<const Theme> builtinTheme(ThemeVariant fixed) {
  return std::make_shared<BuiltinTheme>(fixed);
}

}  // namespace quastel::ui
