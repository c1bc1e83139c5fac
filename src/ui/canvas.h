// The window's renderer: Dear ImGui's draw lists drawn into pixels in
// memory, which the presenter (ui/present.h) puts on the screen. A window of
// a logo, a line of text, a bar and a button is a few thousand small
// triangles; drawing them on the CPU takes well under a millisecond, needs
// no graphics driver at all, and keeps the process free of an OpenGL
// driver's memory and threads. Internal to the toolkit.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/theme.h"

struct ImDrawData;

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
  bool operator==(const PixelRect&) const = default;
};

// What the window shows: one 32-bit word per pixel, 0x00RRGGBB (blue in the
// lowest byte, the layout of X11's 24-bit TrueColor images and of Windows'
// 32-bit bitmaps), rows top to bottom.
struct Canvas {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;

  void resize(int w, int h);
  void fill(Rgba c);
  std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  PixelRect whole() const { return {0, 0, width, height}; }
};

// The smallest rectangle that holds every pixel in which `now` differs from
// `before`; all of `now` when their sizes differ, empty when nothing does.
PixelRect changedArea(const Canvas& now, const Canvas& before);

// Draws every command of `data` onto `canvas` as Dear ImGui's OpenGL
// backends do: triangles with colours and texture coordinates interpolated
// across them, sampled bilinearly (clamped at the edges), multiplied by the
// vertex colour, blended source-alpha over, clipped to each command's clip
// rectangle. Pixel centres decide coverage; an edge shared by two triangles
// draws its pixels once. Texture ids are `const Texture*`; a null id draws
// the vertex colours alone.
void renderDrawData(Canvas& canvas, const ImDrawData& data);

}  // namespace quastel::ui
