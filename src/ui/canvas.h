// The window's renderer: Dear ImGui's draw lists drawn into pixels in
// memory, which the presenter (ui/present.h) puts on the screen. A window of
// a logo, a line of text, a bar and a button is a few thousand small
// triangles; drawing them on the CPU takes well under a millisecond, needs
// no graphics driver at all, and keeps the process free of an OpenGL
// driver's memory and threads. Internal to the toolkit.
#pragma once

#include <cstdint>
#include <vector>

#include <imgui.h>

#include "ui/theme.h"

namespace quastel::ui {

// A picture the renderer samples, as ImGui's texture id points to it: RGBA
// bytes with straight (not premultiplied) alpha, rows top to bottom.
struct Texture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// A rectangle of pixels, end exclusive.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  PixelRect intersect(PixelRect o) const;
  PixelRect unite(PixelRect o) const;  // the smallest rectangle holding both
  bool operator==(const PixelRect&) const = default;
};

// What the window shows: one 32-bit word per pixel, 0x00RRGGBB (blue in the
// lowest byte, the layout of X11's 24-bit TrueColor images and of Windows'
// 32-bit bitmaps), rows top to bottom.
struct Canvas {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;

  void resize(int w, int h);
  void fill(Rgba c, PixelRect area);
  std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  PixelRect whole() const { return {0, 0, width, height}; }
};

// One triangle of a frame, as Dear ImGui's draw data gives it: positions in
// canvas pixels, the clip rectangle of its command in whole pixels (as the
// OpenGL backends' scissor rectangle), its texture (null: the vertex
// colours alone) and that texture's pixels when the frame was made.
struct Triangle {
  const Texture* texture = nullptr;
  const unsigned char* texels = nullptr;
  PixelRect clip;
  ImDrawVert v[3];
};
using Frame = std::vector<Triangle>;

// The triangles of the draw data, in drawing order. Texture ids are
// `const Texture*`.
Frame frameOf(const ImDrawData& data);

// The pixels in which `now`, drawn over `before`, can differ from it: where
// any triangle that is not the same in both reaches, in either frame.
// `whole` when the frames do not have the same number of triangles.
PixelRect changedArea(const Frame& now, const Frame& before, PixelRect whole);

// Draws the triangles of `frame` clipped to `area` as Dear ImGui's OpenGL
// backends do: colours and texture coordinates interpolated across each
// triangle, textures sampled bilinearly (clamped at the edges) and
// multiplied by the vertex colour, blended source-alpha over, each clipped
// to its clip rectangle. Pixel centres decide coverage; an edge shared by
// two triangles draws its pixels once. Drawn over the frame it follows with
// `area` from changedArea, it gives the same pixels as drawn from scratch.
void rasterize(Canvas& canvas, const Frame& frame, PixelRect area);

}  // namespace quastel::ui
