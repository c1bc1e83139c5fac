// What a widget needs while it draws: the frame's ImGui draw list, the
// units-to-pixels scale, the theme lookups and a list of actions to run
// once the frame is done (taps change the tree, which must not happen while
// it is being walked). Internal to the toolkit.
#pragma once

#include <imgui.h>

#include <functional>
#include <vector>

#include "ui/app.h"

namespace quastel::ui {

struct DrawContext {
  ImDrawList* list = nullptr;
  float scale = 1;
  Application* app = nullptr;
  ImFont* font = nullptr;
  float fontPx = 14;
  // The widget that draws the keyboard's focus (null while the window does
  // not have the keyboard).
  const Widget* focus = nullptr;
  std::vector<std::function<void()>> afterFrame;

  // Units to whole pixels, so fills and text sit on the pixel grid.
  ImVec2 px(Vec2 u) const;
  ImU32 color(std::string_view name) const;
};

ImU32 toImU32(Rgba c);

}  // namespace quastel::ui
