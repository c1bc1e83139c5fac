/*
 * Flattens Dear ImGui's draw data into a list of triangles, finds where two such lists differ, and
 * blends a list into the canvas on the CPU. frameOf settles offsets, scale and clipping once, so
 * the later steps work in canvas pixels. changedArea and rasterize bound a triangle by the same
 * reach, so the area from the one holds the pixels the other may change. Drawing blends over what
 * the canvas holds, so a caller must fill that area with the background first, or translucent
 * triangles build up on their earlier selves.
 */
#include "ui/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quastel::ui {

PixelRect PixelRect::intersect(PixelRect o) const {
  PixelRect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  // Rectangles that don't meet would give inverted corners; returning 0,0,0,0 makes all empty
  // results compare equal.
  return r.empty() ? PixelRect{} : r;
}

PixelRect PixelRect::unite(PixelRect o) const {
  // An empty rectangle adds nothing. Without this, the default one that changedArea starts from
  // would stretch each union to the origin.
  if (empty()) return o;
  if (o.empty()) return *this;
  return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

void Canvas::resize(int w, int h) {
  width = std::max(0, w);
  height = std::max(0, h);
  // The old picture is lost, so the whole window has to be drawn again after a resize.
  pixels.assign(static_cast<size_t>(width) * height, 0);
}

void Canvas::fill(Rgba c, PixelRect area) {
  // Keeps the row pointers below within the pixels; an empty result runs no row at all.
  area = area.intersect(whole());
  std::uint32_t word = (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | std::uint32_t{c.b};
  for (int y = area.y0; y < area.y1; ++y) {
    std::uint32_t* row = &pixels[static_cast<size_t>(y) * width];
    std::fill(row + area.x0, row + area.x1, word);
  }
}

Frame frameOf(const ImDrawData& data) {
  Frame frame;
  const ImVec2 off = data.DisplayPos, scale = data.FramebufferScale;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;  // the program sets none
      float cx0 = (cmd.ClipRect.x - off.x) * scale.x, cy0 = (cmd.ClipRect.y - off.y) * scale.y;
      float cx1 = (cmd.ClipRect.z - off.x) * scale.x, cy1 = (cmd.ClipRect.w - off.y) * scale.y;
      if (cx1 <= cx0 || cy1 <= cy0) continue;
      // Origin and size are truncated separately, as for a scissor rectangle: 1.5 to 4.4 gives 1 +
      // int(2.9) = 3 as the end, not 4.
      PixelRect clip{static_cast<int>(cx0), static_cast<int>(cy0),
                     static_cast<int>(cx0) + static_cast<int>(cx1 - cx0),
                     static_cast<int>(cy0) + static_cast<int>(cy1 - cy0)};
      clip = clip.intersect({0, 0, 1 << 30, 1 << 30});
      if (clip.empty()) continue;
      const auto* tex = static_cast<const Texture*>(cmd.TextureId);
      // A texture without pixels counts as none, since sample needs at least one texel to clamp
      // to.
      if (tex && (tex->width <= 0 || tex->height <= 0)) tex = nullptr;
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
      for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
        // The texel pointer is kept beside the texture so that same() notices a replaced pixel
        // buffer; it compares addresses, not the bytes behind them.
        Triangle t{tex, tex ? tex->rgba.data() : nullptr, clip, {}};
        for (int k = 0; k < 3; ++k) {
          t.v[k] = list->VtxBuffer.Data[cmd.VtxOffset + idx[i + k]];
          t.v[k].pos = {(t.v[k].pos.x - off.x) * scale.x, (t.v[k].pos.y - off.y) * scale.y};
        }
        frame.push_back(t);
      }
    }
  }
  return frame;
}

namespace {

// The pixels a triangle can cover.
PixelRect reach(const Triangle& t) {
  float x0 = std::min({t.v[0].pos.x, t.v[1].pos.x, t.v[2].pos.x});
  float x1 = std::max({t.v[0].pos.x, t.v[1].pos.x, t.v[2].pos.x});
  float y0 = std::min({t.v[0].pos.y, t.v[1].pos.y, t.v[2].pos.y});
  float y1 = std::max({t.v[0].pos.y, t.v[1].pos.y, t.v[2].pos.y});
  // Rounded outwards, so 2.4 to 9.5 becomes 2 to 10. This may hold pixels the triangle misses;
  // drawTriangle decides those by their centres.
  PixelRect r{static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
              static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1))};
  return r.intersect(t.clip);
}

bool same(const Triangle& a, const Triangle& b) {
  // Compares vertices bit for bit: a difference without visible effect, such as 0.0 against -0.0,
  // merely costs some redrawing.
  return a.texture == b.texture && a.texels == b.texels && a.clip == b.clip &&
         std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

}  // namespace

PixelRect changedArea(const Frame& now, const Frame& before, PixelRect whole) {
  // Triangles are paired by position in the list, which means little once one was added or
  // removed.
  if (now.size() != before.size()) return whole;
  PixelRect r;
  for (size_t i = 0; i < now.size(); ++i)
    if (!same(now[i], before[i])) r = r.unite(reach(now[i])).unite(reach(before[i]));
  return r.intersect(whole);
}

namespace {

struct Color {
  float r, g, b, a;  // 0..1
};

Color unpack(ImU32 c) {
  constexpr float k = 1.0f / 255;
  return {static_cast<float>((c >> IM_COL32_R_SHIFT) & 0xFF) * k,
          static_cast<float>((c >> IM_COL32_G_SHIFT) & 0xFF) * k,
          static_cast<float>((c >> IM_COL32_B_SHIFT) & 0xFF) * k,
          static_cast<float>((c >> IM_COL32_A_SHIFT) & 0xFF) * k};
}

// GL_LINEAR with GL_CLAMP_TO_EDGE.
Color sample(const Texture& t, float u, float v) {
  // Texel centres lie at halves, so the shift puts them on whole numbers: with width 2, u = 0.25
  // gives 0, the first texel exactly, and u = 0.5 gives 0.5, an even mix of both.
  float x = u * static_cast<float>(t.width) - 0.5f, y = v * static_cast<float>(t.height) - 0.5f;
  float fx0 = std::floor(x), fy0 = std::floor(y);
  float fx = x - fx0, fy = y - fy0;
  auto clampTo = [](float i, int n) { return std::clamp(static_cast<int>(i), 0, n - 1); };
  // At u = 0 and width 2, x is -0.5 and the neighbours -1 and 0 both clamp to 0, so the edge texel
  // mixes with itself.
  int x0 = clampTo(fx0, t.width), x1 = clampTo(fx0 + 1, t.width);
  int y0 = clampTo(fy0, t.height), y1 = clampTo(fy0 + 1, t.height);
  auto texel = [&](int tx, int ty) { return &t.rgba[(static_cast<size_t>(ty) * t.width + tx) * 4]; };
  if (fx == 0 && fy == 0) {
    // A texel's centre: the picture drawn pixel for pixel, as the logo and text are.
    const unsigned char* p = texel(x0, y0);
    constexpr float k = 1.0f / 255;
    return {p[0] * k, p[1] * k, p[2] * k, p[3] * k};
  }
  const unsigned char *a = texel(x0, y0), *b = texel(x1, y0), *c = texel(x0, y1), *d = texel(x1, y1);
  float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
  auto mix = [&](int i) {
    return (a[i] * w00 + b[i] * w10 + c[i] * w01 + d[i] * w11) * (1.0f / 255);
  };
  return {mix(0), mix(1), mix(2), mix(3)};
}

struct Vertex {
  float x, y, u, v;
  Color c;
};

// Twice the signed area of (a, b, p): positive when p is inside of the
// edge a→b for the triangles as ordered below.
float edge(const Vertex& a, const Vertex& b, float px, float py) {
  return (px - a.x) * (b.y - a.y) - (py - a.y) * (b.x - a.x);
}

// With that orientation and y growing downwards, a left edge runs down and
// a top edge runs right to left; pixels centred exactly on such an edge
// belong to the triangle, on any other edge to its neighbour.
bool topLeft(const Vertex& a, const Vertex& b) {
  return b.y > a.y || (b.y == a.y && b.x < a.x);
}

std::uint32_t blendOver(std::uint32_t dst, Color s) {
  float keep = 1 - s.a;
  auto channel = [&](int shift, float src) {
    float d = static_cast<float>((dst >> shift) & 0xFF);
    // White at alpha 128/255 over 0x20 gives 128 + 15.9 = 143.9, which the added half rounds to
    // 144, 0x90.
    float out = src * s.a * 255 + d * keep;
    return static_cast<std::uint32_t>(std::clamp(out + 0.5f, 0.0f, 255.0f)) << shift;
  };
  return channel(16, s.r) | channel(8, s.g) | channel(0, s.b);
}

// `box`: the pixels the triangle can cover, within its clip (not empty).
void drawTriangle(Canvas& canvas, const PixelRect& box, const Texture* tex, Vertex v0, Vertex v1,
                  Vertex v2) {
  float area = edge(v0, v1, v2.x, v2.y);
  // A triangle without area covers nothing, and its inverse below would divide by zero.
  if (area == 0) return;
  if (area < 0) {
    // Swapping two vertices flips the sign of the edge values, so triangles of either winding pass
    // the same inside test.
    std::swap(v1, v2);
    area = -area;
  }
  const int x0 = box.x0, x1 = box.x1, y0 = box.y0, y1 = box.y1;
  // Each flag belongs to the edge opposite its vertex, in the same pairing as w0, w1 and w2.
  const bool tl0 = topLeft(v1, v2), tl1 = topLeft(v2, v0), tl2 = topLeft(v0, v1);
  // One texel and one colour for the whole triangle (the plain fills: their
  // texture coordinates all name the atlas' white pixel).
  const bool flatUv = v0.u == v1.u && v1.u == v2.u && v0.v == v1.v && v1.v == v2.v;
  const bool flatColor = v0.c.r == v1.c.r && v1.c.r == v2.c.r && v0.c.g == v1.c.g &&
                         v1.c.g == v2.c.g && v0.c.b == v1.c.b && v1.c.b == v2.c.b &&
                         v0.c.a == v1.c.a && v1.c.a == v2.c.a;
  // Without a texture, white leaves the vertex colour unchanged in the product below.
  const Color texel = tex && flatUv ? sample(*tex, v0.u, v0.v) : Color{1, 1, 1, 1};
  const float inv = 1 / area;
  for (int y = y0; y < y1; ++y) {
    float py = static_cast<float>(y) + 0.5f;
    std::uint32_t* row = &canvas.pixels[static_cast<size_t>(y) * canvas.width];
    for (int x = x0; x < x1; ++x) {
      float px = static_cast<float>(x) + 0.5f;
      // Computed afresh from the pixel's own centre, not stepped along from the box's corner, so a
      // pixel comes out the same whichever area is being redrawn.
      float w0 = edge(v1, v2, px, py), w1 = edge(v2, v0, px, py), w2 = edge(v0, v1, px, py);
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      if ((w0 == 0 && !tl0) || (w1 == 0 && !tl1) || (w2 == 0 && !tl2)) continue;
      // The edge values add up to the area, so these weights add up to 1, but for rounding; each
      // is 1 at its own vertex.
      float b0 = w0 * inv, b1 = w1 * inv, b2 = w2 * inv;
      Color c = flatColor ? v0.c
                          : Color{b0 * v0.c.r + b1 * v1.c.r + b2 * v2.c.r,
                                  b0 * v0.c.g + b1 * v1.c.g + b2 * v2.c.g,
                                  b0 * v0.c.b + b1 * v1.c.b + b2 * v2.c.b,
                                  b0 * v0.c.a + b1 * v1.c.a + b2 * v2.c.a};
      Color t = texel;
      if (tex && !flatUv)
        t = sample(*tex, b0 * v0.u + b1 * v1.u + b2 * v2.u, b0 * v0.v + b1 * v1.v + b2 * v2.v);
      Color s{c.r * t.r, c.g * t.g, c.b * t.b, c.a * t.a};
      if (s.a <= 0) continue;
      row[x] = blendOver(row[x], s);
    }
  }
}

}  // namespace

void rasterize(Canvas& canvas, const Frame& frame, PixelRect area) {
  // drawTriangle indexes pixels unchecked and relies on this bound.
  area = area.intersect(canvas.whole());
  if (area.empty()) return;
  // List order is drawing order: later triangles blend over earlier ones, so it must be kept.
  for (const Triangle& t : frame) {
    PixelRect box = reach(t).intersect(area);
    if (box.empty()) continue;
    auto vertex = [](const ImDrawVert& v) {
      return Vertex{v.pos.x, v.pos.y, v.uv.x, v.uv.y, unpack(v.col)};
    };
    drawTriangle(canvas, box, t.texture, vertex(t.v[0]), vertex(t.v[1]), vertex(t.v[2]));
  }
}

}  // namespace quastel::ui
