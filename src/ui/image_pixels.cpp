/*
 * Turns PNG bytes held in memory into RGBA pixels and shrinks pictures by averaging areas.
 * stb_image's implementation is compiled here, limited to PNG and without its file functions, with
 * its warnings silenced around the include. Failure travels as an empty image: decodePng returns
 * one, and downscale answers it with a fully transparent picture of the size asked.
 */
#include "ui/image_pixels.h"

#include <algorithm>
#include <cmath>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace quastel::ui {

DecodedImage decodePng(std::span<const unsigned char> bytes) {
  DecodedImage img;
  if (bytes.empty()) return img;
  int w = 0, h = 0, n = 0;
  // The final 4 makes stb_image deliver four channels whatever the file holds, which the copy of w
  // * h * 4 bytes relies on; n only receives the file's own count.
  unsigned char* data =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (!data) return img;
  img.width = w;
  img.height = h;
  img.rgba.assign(data, data + static_cast<size_t>(w) * h * 4);
  stbi_image_free(data);
  return img;
}

std::vector<unsigned char> downscale(const DecodedImage& src, int w, int h) {
  std::vector<unsigned char> out(static_cast<size_t>(w) * h * 4, 0);
  if (src.width == 0 || w <= 0 || h <= 0) return out;
  // Source pixels per output pixel. At 889 into 93 kx is about 9.56, so output column 1 covers
  // 9.56 to 19.12: source column 9 weighs 0.44, columns 10 to 18 weigh 1 and column 19 weighs
  // 0.12.
  const double kx = static_cast<double>(src.width) / w, ky = static_cast<double>(src.height) / h;
  for (int y = 0; y < h; ++y) {
    double sy0 = y * ky, sy1 = (y + 1) * ky;
    for (int x = 0; x < w; ++x) {
      double sx0 = x * kx, sx1 = (x + 1) * kx;
      double acc[4] = {0, 0, 0, 0}, total = 0;
      for (int sy = static_cast<int>(sy0); sy < std::min<double>(std::ceil(sy1), src.height); ++sy) {
        double wy = std::min<double>(sy + 1, sy1) - std::max<double>(sy, sy0);
        if (wy <= 0) continue;
        for (int sx = static_cast<int>(sx0); sx < std::min<double>(std::ceil(sx1), src.width);
             ++sx) {
          double wx = std::min<double>(sx + 1, sx1) - std::max<double>(sx, sx0);
          if (wx <= 0) continue;
          const unsigned char* p = &src.rgba[(static_cast<size_t>(sy) * src.width + sx) * 4];
          double wgt = wx * wy, alpha = p[3] / 255.0;
          acc[0] += p[0] * alpha * wgt;
          acc[1] += p[1] * alpha * wgt;
          acc[2] += p[2] * alpha * wgt;
          acc[3] += alpha * wgt;
          total += wgt;
        }
      }
      unsigned char* q = &out[(static_cast<size_t>(y) * w + x) * 4];
      // A fully transparent area stays at the zeros out was filled with; going on would divide by
      // zero.
      if (total <= 0 || acc[3] <= 0) continue;
      // Colour is divided by the summed alpha, alpha by the covered area. An opaque red pixel and
      // a transparent one in equal parts give red 255 at alpha 128, not a darkened red.
      for (int c = 0; c < 3; ++c)
        q[c] = static_cast<unsigned char>(std::clamp(std::lround(acc[c] / acc[3]), 0L, 255L));
      q[3] = static_cast<unsigned char>(std::clamp(std::lround(acc[3] / total * 255), 0L, 255L));
    }
  }
  return out;
}

}  // namespace quastel::ui
