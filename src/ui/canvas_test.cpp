// The window's renderer on hand-made draw lists: which pixels a triangle
// covers, how colours blend and textures are sampled, and clipping.
#include <gtest/gtest.h>
#include <imgui.h>

#include "ui/canvas.h"

namespace quastel::ui {
namespace {

constexpr std::uint32_t background = 0x202020;

// One draw list of commands built by hand, as ImGui builds them.
struct Scene {
  ImDrawList list{nullptr};

  void quad(ImVec2 a, ImVec2 b, ImU32 col, const Texture* tex = nullptr,
            ImVec4 clip = {0, 0, 1e4f, 1e4f}, ImVec2 uv0 = {0, 0}, ImVec2 uv1 = {1, 1}) {
    auto first = static_cast<ImDrawIdx>(list.VtxBuffer.Size);
    list.VtxBuffer.push_back({{a.x, a.y}, {uv0.x, uv0.y}, col});
    list.VtxBuffer.push_back({{b.x, a.y}, {uv1.x, uv0.y}, col});
    list.VtxBuffer.push_back({{b.x, b.y}, {uv1.x, uv1.y}, col});
    list.VtxBuffer.push_back({{a.x, b.y}, {uv0.x, uv1.y}, col});
    ImDrawCmd cmd;
    cmd.ClipRect = clip;
    cmd.TextureId = const_cast<Texture*>(tex);
    cmd.IdxOffset = static_cast<unsigned>(list.IdxBuffer.Size);
    cmd.ElemCount = 6;
    for (int i : {0, 1, 2, 0, 2, 3}) list.IdxBuffer.push_back(static_cast<ImDrawIdx>(first + i));
    list.CmdBuffer.push_back(cmd);
  }

  Frame frame() {
    ImDrawList* lists[] = {&list};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.DisplayPos = {0, 0};
    data.DisplaySize = {1e4f, 1e4f};
    data.FramebufferScale = {1, 1};
    return frameOf(data);
  }

  Canvas draw(int w = 16, int h = 16) {
    Canvas c;
    c.resize(w, h);
    c.fill(rgb(background), c.whole());
    rasterize(c, frame(), c.whole());
    return c;
  }
};

int countOf(const Canvas& c, std::uint32_t value) {
  return static_cast<int>(std::count(c.pixels.begin(), c.pixels.end(), value));
}

TEST(Canvas, ARectangleCoversThePixelsWhoseCentresItHoldsEachOnce) {
  struct Case {
    ImVec2 a, b;
    int x0, y0, x1, y1;  // covered pixels, end exclusive
  } cases[] = {
      {{2, 3}, {10, 7}, 2, 3, 10, 7},          // on the pixel grid
      {{2.4f, 3.6f}, {9.5f, 7.5f}, 2, 4, 9, 7},  // a centre on the edge: left/top in, right/bottom out
      {{-5, -5}, {4, 20}, 0, 0, 4, 16},        // beyond the canvas
  };
  for (const Case& t : cases) {
    Scene s;
    // Half transparent: a pixel drawn twice (the shared diagonal) would come out darker.
    s.quad(t.a, t.b, IM_COL32(255, 255, 255, 128));
    Canvas c = s.draw();
    std::uint32_t once = 0x909090;  // 0x20 + (0xFF - 0x20) * 128/255, rounded
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        bool inside = x >= t.x0 && x < t.x1 && y >= t.y0 && y < t.y1;
        ASSERT_EQ(c.at(x, y), inside ? once : background)
            << "pixel " << x << "," << y << " of " << t.a.x << "," << t.a.y << " - " << t.b.x
            << "," << t.b.y;
      }
  }
}

TEST(Canvas, TexturesAreSampledTexelForTexelAndTintedByTheVertexColour) {
  // 2 × 2 texels: red, green / blue, transparent.
  Texture tex{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0}};
  Scene s;
  s.quad({4, 4}, {6, 6}, IM_COL32_WHITE, &tex);
  s.quad({8, 4}, {10, 6}, IM_COL32(255, 255, 255, 128), &tex);  // half the opacity
  Canvas c = s.draw();
  EXPECT_EQ(c.at(4, 4), 0xFF0000u);
  EXPECT_EQ(c.at(5, 4), 0x00FF00u);
  EXPECT_EQ(c.at(4, 5), 0x0000FFu);
  EXPECT_EQ(c.at(5, 5), background);  // a transparent texel leaves the canvas as it was
  EXPECT_EQ(c.at(8, 4), 0x900000u + 0x1010u);
  // Between texels the samples mix (bilinear): a 4-pixel-wide quad over the 2 texels.
  Scene wide;
  wide.quad({0, 0}, {4, 1}, IM_COL32_WHITE, &tex, {0, 0, 1e4f, 1e4f}, {0, 0}, {1, 0.5f});
  Canvas w = wide.draw();
  EXPECT_EQ(w.at(0, 0), 0xFF0000u);  // clamped at the edge
  EXPECT_EQ(w.at(3, 0), 0x00FF00u);
  std::uint32_t mixed = w.at(1, 0);
  EXPECT_GT(mixed >> 16, 0x80u);
  EXPECT_GT((mixed >> 8) & 0xFF, 0x20u);
}

TEST(Canvas, ClipRectanglesAndTheCanvasBoundEveryCommand) {
  Scene s;
  s.quad({0, 0}, {16, 16}, IM_COL32(0, 255, 0, 255), nullptr, {4, 5, 8, 12});
  s.quad({0, 0}, {16, 16}, IM_COL32(255, 0, 0, 255), nullptr, {20, 20, 30, 30});  // outside
  s.quad({0, 0}, {16, 16}, IM_COL32(255, 0, 0, 255), nullptr, {6, 6, 6, 9});      // empty
  Canvas c = s.draw();
  EXPECT_EQ(countOf(c, 0x00FF00), 4 * 7);
  EXPECT_EQ(c.at(4, 5), 0x00FF00u);
  EXPECT_EQ(c.at(7, 11), 0x00FF00u);
  EXPECT_EQ(c.at(8, 11), background);
  EXPECT_EQ(countOf(c, 0xFF0000), 0);
}

TEST(Canvas, ColoursAreInterpolatedAcrossATriangle) {
  // ImGui's anti-aliased edges: opaque inside, transparent at the outer
  // vertices, a ramp between.
  Scene s;
  s.list.VtxBuffer.push_back({{0, 0}, {0, 0}, IM_COL32(255, 255, 255, 255)});
  s.list.VtxBuffer.push_back({{0, 4}, {0, 0}, IM_COL32(255, 255, 255, 255)});
  s.list.VtxBuffer.push_back({{16, 0}, {0, 0}, IM_COL32(255, 255, 255, 0)});
  s.list.VtxBuffer.push_back({{16, 4}, {0, 0}, IM_COL32(255, 255, 255, 0)});
  for (int i : {0, 1, 2, 2, 1, 3}) s.list.IdxBuffer.push_back(static_cast<ImDrawIdx>(i));
  ImDrawCmd cmd;
  cmd.ClipRect = {0, 0, 16, 16};
  cmd.ElemCount = 6;
  s.list.CmdBuffer.push_back(cmd);
  Canvas c = s.draw();
  std::uint32_t previous = 0xFFFFFF;
  for (int x = 0; x < 16; ++x) {
    std::uint32_t v = c.at(x, 1) & 0xFF;
    EXPECT_LE(v, previous) << x;
    previous = v;
  }
  EXPECT_GT(c.at(0, 1) & 0xFF, 0xF0u);
  EXPECT_LT(c.at(15, 1) & 0xFF, 0x30u);
  EXPECT_EQ(c.at(8, 1), c.at(8, 2));  // the same across the shared edge
}

TEST(Canvas, AFrameDrawnOverTheLastOneWhereItChangedEqualsOneDrawnFromScratch) {
  Texture tex{2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 255, 255, 0}};
  auto scene = [&](float barEnd, ImU32 buttonColour) {
    Scene s;
    s.quad({2, 2}, {14, 14}, IM_COL32(90, 90, 90, 255));                 // a panel
    s.quad({3, 3}, {7, 7}, IM_COL32_WHITE, &tex);                        // a picture
    s.quad({2, 16}, {barEnd, 19}, IM_COL32(40, 200, 80, 255));           // the bar's fill
    s.quad({9.5f, 4.5f}, {13, 9}, buttonColour);                        // a translucent button
    s.quad({0, 15}, {40, 20}, IM_COL32(255, 255, 255, 60), nullptr, {0, 15, 30, 20});  // over the bar
    return s;
  };
  Scene a = scene(10, IM_COL32(200, 0, 0, 160)), b = scene(17.5f, IM_COL32(200, 0, 0, 160)),
        c = scene(17.5f, IM_COL32(0, 0, 200, 100));
  Frame fa = a.frame(), fb = b.frame(), fc = c.frame();
  Canvas shown = a.draw(40, 24);
  // The bar grew: only its row is drawn again.
  PixelRect area = changedArea(fb, fa, shown.whole());
  EXPECT_EQ(area, (PixelRect{2, 16, 18, 19}));
  shown.fill(rgb(background), area);
  rasterize(shown, fb, area);
  EXPECT_EQ(shown.pixels, b.draw(40, 24).pixels);
  // A colour changed: the button's rectangle.
  area = changedArea(fc, fb, shown.whole());
  EXPECT_EQ(area, (PixelRect{9, 4, 13, 9}));
  shown.fill(rgb(background), area);
  rasterize(shown, fc, area);
  EXPECT_EQ(shown.pixels, c.draw(40, 24).pixels);
  // Nothing changed; another number of triangles is everything.
  EXPECT_TRUE(changedArea(fc, fc, shown.whole()).empty());
  Scene d = scene(17.5f, IM_COL32(0, 0, 200, 100));
  d.quad({1, 1}, {2, 2}, IM_COL32_WHITE);
  EXPECT_EQ(changedArea(d.frame(), fc, shown.whole()), shown.whole());
}

}  // namespace
}  // namespace quastel::ui
