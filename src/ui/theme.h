// The toolkit's theme hook: every colour, font, icon and size a widget draws
// with is asked for by name, so a wrapper (the program's green accent) can
// replace one answer and pass the rest through. Colours come with the variant
// the toolkit draws in (0 dark, 1 light); the built-in theme can be fixed to
// one variant so it answers in that variant whatever is asked.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/theme_variant.h"

namespace quastel::ui {

// Non-premultiplied 8-bit RGBA.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};
// 0xRRGGBB, opaque.
constexpr Rgba rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
          static_cast<std::uint8_t>(hex), 255};
}
constexpr Rgba rgba(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 24), static_cast<std::uint8_t>(hex >> 16),
          static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex)};
}

// Named bytes built into the program (a font, a PNG).
struct Resource {
  std::string name;
  std::span<const unsigned char> bytes;
  bool operator==(const Resource& o) const {
    return name == o.name && bytes.data() == o.bytes.data() && bytes.size() == o.bytes.size();
  }
};

enum class TextStyle { regular, bold };

class Theme {
 public:
  virtual ~Theme() = default;
  // Names: "background", "foreground", "button", "hover", "pressed",
  // "disabled", "primary", "shadow". Unknown names answer transparent.
  virtual Rgba Color(std::string_view name, ThemeVariant variant) const = 0;
  virtual Resource Font(TextStyle style) const = 0;
  // No icons are built in: every name answers an empty resource.
  virtual Resource Icon(std::string_view name) const = 0;
  // Sizes in toolkit units: "padding" (4), "text" (14), "radius" (4).
  virtual float Size(std::string_view name) const = 0;
};

// The built-in theme, answering every colour in `fixed` whatever variant
// the lookup names.
std::shared_ptr<const Theme> builtinTheme(ThemeVariant fixed);

}  // namespace quastel::ui
