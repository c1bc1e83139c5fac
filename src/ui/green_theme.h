// The program's look: the base theme with its accent colour, "primary",
// replaced by a green that follows the variant of each lookup (bright on
// dark, deeper on light, so it keeps its contrast). Everything else is the
// base theme's answer. It holds no state beyond the base, so lookups are safe
// from any thread.
#pragma once

#include <memory>

#include "ui/theme.h"

namespace quastel {

struct greenTheme final : ui::Theme {
  explicit greenTheme(std::shared_ptr<const ui::Theme> base) : Theme(std::move(base)) {}

  ui::Rgba Color(std::string_view name, ThemeVariant variant) const override {
    if (name == "primary") return variant == variantDark ? ui::rgb(0x6BE48F) : ui::rgb(0x27B53D);
    return Theme->Color(name, variant);
  }
  ui::Resource Font(ui::TextStyle style) const override { return Theme->Font(style); }
  ui::Resource Icon(std::string_view name) const override { return Theme->Icon(name); }
  float Size(std::string_view name) const override { return Theme->Size(name); }

  std::shared_ptr<const ui::Theme> Theme;
};

}  // namespace quastel
