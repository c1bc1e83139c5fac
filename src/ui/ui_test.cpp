// The theme lookups, the font it carries and the layout rules of the widget
// layer, without a window.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "ui/green_theme.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace quastel {
namespace {

using ui::rgb;

TEST(GreenTheme, PrimaryFollowsTheLookupsVariantOverAFixedBase) {
  struct Case {
    ThemeVariant base, lookup;
    ui::Rgba want;
  } cases[] = {
      {variantDark, 0, rgb(0x6BE48F)},  {variantDark, 1, rgb(0x27B53D)},
      {variantDark, 2, rgb(0x27B53D)},  {variantLight, 0, rgb(0x6BE48F)},
      {variantLight, 1, rgb(0x27B53D)}, {variantLight, 2, rgb(0x27B53D)},
  };
  for (const Case& c : cases) {
    greenTheme g(ui::builtinTheme(c.base));
    EXPECT_EQ(g.Color("primary", c.lookup), c.want) << c.base << "/" << c.lookup;
  }
}

TEST(GreenTheme, EverythingElseIsTheBaseThemesAnswer) {
  for (ThemeVariant v : {variantDark, variantLight}) {
    auto base = ui::builtinTheme(v);
    greenTheme g(base);
    for (const char* name : {"Primary", "primary ", "background", "foreground", "disabled", "nope"})
      for (ThemeVariant lookup : {0u, 1u, 7u})
        EXPECT_EQ(g.Color(name, lookup), base->Color(name, lookup)) << name;
    EXPECT_EQ(g.Font(ui::TextStyle::regular), base->Font(ui::TextStyle::regular));
    EXPECT_EQ(g.Icon("app"), base->Icon("app"));
    EXPECT_EQ(g.Size("padding"), 4);
    EXPECT_EQ(g.Size("text"), base->Size("text"));
  }
}

TEST(BuiltinTheme, FixedVariantAndTrackColours) {
  auto dark = ui::builtinTheme(variantDark), light = ui::builtinTheme(variantLight);
  EXPECT_EQ(dark->Color("disabled", variantLight), rgb(0x39393A));
  EXPECT_EQ(light->Color("disabled", variantDark), rgb(0xE3E3E3));
  EXPECT_NE(dark->Color("background", 1), light->Color("background", 1));
}

// The atlas ImGui bakes from `ttf` at `px` pixels, set up as the window does.
struct BakedFont {
  ImFontAtlas atlas;
  ImFont* font = nullptr;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  BakedFont(std::span<const unsigned char> ttf, float px) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 2;
    cfg.PixelSnapH = true;
    font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()),
                                      static_cast<int>(ttf.size()), px, &cfg);
    if (font) atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
  }
};

bool printableLatin1(ImWchar c) { return (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF); }

TEST(BuiltinTheme, FontHasEveryPrintableLatin1Character) {
  BakedFont baked(ui::builtinTheme(variantDark)->Font(ui::TextStyle::regular).bytes, 16);
  ASSERT_TRUE(baked.font && baked.pixels);
  for (ImWchar c = 0x20; c <= 0xFF; ++c) {
    if (!printableLatin1(c)) continue;
    EXPECT_NE(baked.font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
  }
}

#ifndef _WIN32
// The program carries a cut-down copy of the system's DejaVu Sans: at the
// sizes the window uses, ImGui must bake exactly what the whole font gives.
TEST(BuiltinTheme, FontBakesLikeTheWholeDejaVuSans) {
  std::ifstream in(QUASTEL_FONT_SOURCE, std::ios::binary);
  ASSERT_TRUE(in) << QUASTEL_FONT_SOURCE;
  std::vector<unsigned char> whole{std::istreambuf_iterator<char>(in), {}};
  auto embedded = ui::builtinTheme(variantDark)->Font(ui::TextStyle::regular).bytes;
  EXPECT_LT(embedded.size(), whole.size() / 4);
  for (float px : {14.0f, 21.0f, 28.0f}) {  // 100 %, 150 % and 200 %
    BakedFont a(whole, px), b(embedded, px);
    ASSERT_TRUE(a.pixels && b.pixels) << px;
    EXPECT_EQ(a.font->Ascent, b.font->Ascent) << px;
    EXPECT_EQ(a.font->Descent, b.font->Descent) << px;
    for (ImWchar c = 0x20; c <= 0xFF; ++c) {
      const ImFontGlyph *ga = a.font->FindGlyphNoFallback(c), *gb = b.font->FindGlyphNoFallback(c);
      ASSERT_EQ(ga == nullptr, gb == nullptr) << px << " " << std::hex << c;
      if (!ga) continue;
      EXPECT_TRUE(ga->AdvanceX == gb->AdvanceX && ga->X0 == gb->X0 && ga->Y0 == gb->Y0 &&
                  ga->X1 == gb->X1 && ga->Y1 == gb->Y1 && ga->U0 == gb->U0 && ga->V0 == gb->V0)
          << px << " " << std::hex << c;
    }
    ASSERT_EQ(std::pair(a.w, a.h), std::pair(b.w, b.h)) << px;
    EXPECT_TRUE(std::equal(a.pixels, a.pixels + a.w * a.h, b.pixels)) << px;
  }
}
#endif

TEST(Layout, VBoxSpacersShareTheFreeHeightAndCentreKeepsMinimumSize) {
  auto logo = ui::newRectangle({});
  logo->setMinSize({96, 96});
  auto bar = ui::newWithoutLayout({ui::newRectangle({}), ui::newRectangle({})});
  auto gap = ui::newRectangle({});
  gap->setMinSize({0, 12});
  auto top = ui::newSpacer(), bottom = ui::newSpacer();
  auto centre = ui::newCenter({logo});
  auto box = ui::newVBox({top, centre, bar, gap, bottom});
  box->resize({424, 264});
  // 96 + 1 + 12 fixed, four gaps of 4: 264 - 109 - 16 = 139 free.
  EXPECT_FLOAT_EQ(top->size().y, 69.5f);
  EXPECT_FLOAT_EQ(bottom->size().y, 69.5f);
  EXPECT_FLOAT_EQ(centre->position().y, 73.5f);
  EXPECT_EQ(centre->size(), (ui::Vec2{424, 96}));
  EXPECT_EQ(logo->position(), (ui::Vec2{164, 0}));
  EXPECT_EQ(logo->size(), (ui::Vec2{96, 96}));
  EXPECT_EQ(bar->size(), (ui::Vec2{424, 1}));  // its minimum height only
  EXPECT_FLOAT_EQ(gap->position().y, bar->position().y + 1 + 4);

  // A hidden item leaves the layout; the others close up.
  bar->hide();
  box->resize({424, 264});
  EXPECT_FLOAT_EQ(gap->position().y, centre->position().y + 96 + 4);
}

TEST(Layout, ContainerWithoutLayoutLeavesChildrenAlone) {
  auto a = ui::newRectangle({}), b = ui::newRectangle({});
  a->move({-76, 0});
  a->resize({80, 8});
  auto c = ui::newWithoutLayout({a, b});
  c->resize({424, 1});
  EXPECT_EQ(a->position(), (ui::Vec2{-76, 0}));
  EXPECT_EQ(a->size(), (ui::Vec2{80, 8}));
  EXPECT_EQ(b->size(), (ui::Vec2{0, 0}));
}

}  // namespace
}  // namespace quastel
