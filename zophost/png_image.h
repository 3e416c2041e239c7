// Small RGB images read from and written to PNG with libpng: the demo site
// draws its captchas with it and the host decodes them for the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zop::zophost {

struct RgbImage {
  int nWidth = 0;
  int nHeight = 0;
  std::vector<uint8_t> pixels;  // row-major, 3 bytes a pixel

  bool IsEmpty() const { return nWidth <= 0 || nHeight <= 0; }
};

// Empty on any failure (not a PNG, truncated, too large).
RgbImage DecodePng(const std::string& strBytes);
std::string EncodePng(const RgbImage& image);

}  // namespace zop::zophost
