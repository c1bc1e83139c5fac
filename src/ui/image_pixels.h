// PNG decoding and good-quality downscaling for Image and the window icon.
// The logo is drawn far smaller than it is stored (889 × 916 into about
// 93 × 96), where plain bilinear sampling would alias; an area average over
// premultiplied colour keeps the edges smooth without dark fringes.
// Internal to the toolkit.
#pragma once

#include <span>
#include <vector>

namespace quastel::ui {

struct DecodedImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;  // non-premultiplied
};

// Empty (0 × 0) when the bytes are not an image stb_image reads.
DecodedImage decodePng(std::span<const unsigned char> bytes);

// The picture resampled to w × h (RGBA, non-premultiplied).
std::vector<unsigned char> downscale(const DecodedImage& src, int w, int h);

}  // namespace quastel::ui
