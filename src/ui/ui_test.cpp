// The theme lookups, the font it carries and the layout rules of the widget
// layer, without a window.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Relative luminance (sRGB, as for contrast ratios), to say which of two
// colours reads lighter.
double luminance(ui::Rgba c) {
  auto channel = [](std::uint8_t v) {
    double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

bool isGreen(ui::Rgba c) { return c.g > c.r && c.g > c.b && c.a == 255; }

// The accent is a green chosen by the lookup's variant alone: brighter on
// dark, deeper on light (any variant but dark is light), whatever the base,
// and never the base's own accent.
TEST(GreenTheme, PrimaryFollowsTheLookupsVariantOverAFixedBase) {
  for (ThemeVariant base : {variantDark, variantLight}) {
    auto baseTheme = ui::builtinTheme(base);
    greenTheme g(baseTheme);
    const ui::Rgba onDark = g.Color("primary", variantDark), onLight = g.Color("primary", variantLight);
    EXPECT_TRUE(isGreen(onDark)) << base;
    EXPECT_TRUE(isGreen(onLight)) << base;
    EXPECT_GT(luminance(onDark), luminance(onLight)) << base;
    EXPECT_EQ(g.Color("primary", 2), onLight) << base;
    EXPECT_EQ(onDark, greenTheme(ui::builtinTheme(variantDark)).Color("primary", variantDark));
    EXPECT_EQ(onLight, greenTheme(ui::builtinTheme(variantLight)).Color("primary", variantLight));
    EXPECT_NE(g.Color("primary", base), baseTheme->Color("primary", base)) << base;
  }
  // Each stands out from the background it is drawn on.
  auto dark = ui::builtinTheme(variantDark), light = ui::builtinTheme(variantLight);
  EXPECT_GT(luminance(greenTheme(dark).Color("primary", variantDark)),
            luminance(dark->Color("background", variantDark)));
  EXPECT_LT(luminance(greenTheme(light).Color("primary", variantLight)),
            luminance(light->Color("background", variantLight)));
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

// A built-in theme answers its own variant whatever the lookup asks, and
// its track (the "disabled" colour) shows on its background: lighter on
// dark, darker on light.
TEST(BuiltinTheme, FixedVariantAndTrackColours) {
  auto dark = ui::builtinTheme(variantDark), light = ui::builtinTheme(variantLight);
  for (const char* name : {"disabled", "background", "foreground", "primary"}) {
    for (ThemeVariant lookup : {0u, 1u, 7u}) {
      EXPECT_EQ(dark->Color(name, lookup), dark->Color(name, variantDark)) << name << lookup;
      EXPECT_EQ(light->Color(name, lookup), light->Color(name, variantLight)) << name << lookup;
    }
  }
  EXPECT_NE(dark->Color("disabled", variantLight), light->Color("disabled", variantDark));
  EXPECT_GT(luminance(dark->Color("disabled", variantLight)),
            luminance(dark->Color("background", variantLight)));
  EXPECT_LT(luminance(light->Color("disabled", variantDark)),
            luminance(light->Color("background", variantDark)));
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
