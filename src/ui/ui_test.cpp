// The theme lookups and the layout rules of the widget layer, without a window.
#include <gtest/gtest.h>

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
  EXPECT_GT(dark->Font(ui::TextStyle::regular).bytes.size(), 100000u);  // the real TTF
}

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
