/*
 * Draws a string of digits as a noisy RGB image and reads such an image back into digits.
 * DrawCaptcha fills a light background, then paints each digit's 5-row, 3-column glyph from
 * kGlyphs, each glyph pixel enlarged to a kScale square inside a kCellWidth cell past a kMargin
 * border. ReadCaptcha checks that geometry, samples the centre of each enlarged square and matches
 * the five rows against the same table. The two agree only while they share these constants.
 */
#include "zophost/demo/captcha_font.h"

#include <cstdint>

namespace zop::zophost {
namespace {

constexpr int kScale = 4;
constexpr int kMargin = 4;
constexpr int kCellWidth = 4 * kScale;  // three columns and a gap
// 5 * 4 + 2 * 4 = 28 pixels.
constexpr int kHeight = 5 * kScale + 2 * kMargin;

// Rows of three bits, top to bottom.
constexpr uint8_t kGlyphs[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

bool IsInk(const RgbImage& image, int x, int y) {
  const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.nWidth + x) * 3];
  // Ink means a channel sum below 330; the background sums at least 200 + 190 + 210 = 600, the
  // first digit's ink 20 + 30 + 90 = 140.
  return p[0] + p[1] + p[2] < 3 * 110;
}

}  // namespace

RgbImage DrawCaptcha(const std::string& strDigits) {
  RgbImage image;
  // "42" gives 2 * 16 + 2 * 4 = 40 by 28 pixels.
  image.nWidth = static_cast<int>(strDigits.size()) * kCellWidth + 2 * kMargin;
  image.nHeight = kHeight;
  image.pixels.resize(static_cast<size_t>(image.nWidth) * image.nHeight * 3);
  for (int y = 0; y < image.nHeight; ++y) {
    for (int x = 0; x < image.nWidth; ++x) {
      uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.nWidth + x) * 3];
      // A light pastel stripe pattern: noise that never reaches the ink level.
      p[0] = static_cast<uint8_t>(200 + (x * 7 + y * 3) % 50);
      p[1] = static_cast<uint8_t>(190 + (x * 3 + y * 11) % 60);
      p[2] = static_cast<uint8_t>(210 + (x * 5 + y * 5) % 40);
    }
  }
  for (size_t i = 0; i < strDigits.size(); ++i) {
    const int d = strDigits[i] - '0';
    // Characters other than 0-9 leave their cell as background.
    if (d < 0 || d > 9) continue;
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        // Column 0 tests bit 2, so the highest of the three bits is the leftmost column.
        if (((kGlyphs[d][row] >> (2 - col)) & 1) == 0) continue;
        for (int dy = 0; dy < kScale; ++dy) {
          for (int dx = 0; dx < kScale; ++dx) {
            // Digit 1, column 2, dx 0 gives x = 4 + 16 + 8 = 28.
            const int x = kMargin + static_cast<int>(i) * kCellWidth + col * kScale + dx;
            const int y = kMargin + row * kScale + dy;
            uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.nWidth + x) * 3];
            p[0] = static_cast<uint8_t>(20 + 40 * i);
            p[1] = 30;
            p[2] = static_cast<uint8_t>(90 - 20 * i);
          }
        }
      }
    }
  }
  return image;
}

std::string ReadCaptcha(const RgbImage& image) {
  // Width 40 passes: (40 - 8) % 16 == 0, giving two digits.
  if (image.IsEmpty() || image.nHeight != kHeight || (image.nWidth - 2 * kMargin) % kCellWidth != 0) return {};
  const int nDigits = (image.nWidth - 2 * kMargin) / kCellWidth;
  std::string strDigits;
  for (int i = 0; i < nDigits; ++i) {
    uint8_t rows[5] = {};
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        // The + kScale / 2 offset samples inside each square; digit 0, row 0, column 0 reads (6,
        // 6).
        const int x = kMargin + i * kCellWidth + col * kScale + kScale / 2;
        const int y = kMargin + row * kScale + kScale / 2;
        if (IsInk(image, x, y)) rows[row] |= static_cast<uint8_t>(1 << (2 - col));
      }
    }
    char found = 0;
    for (int d = 0; d < 10 && found == 0; ++d) {
      bool same = true;
      for (int row = 0; row < 5; ++row) same &= rows[row] == kGlyphs[d][row];
      if (same) found = static_cast<char>('0' + d);
    }
    // One cell that matches no glyph fails the whole read.
    if (found == 0) return {};
    strDigits += found;
  }
  return strDigits;
}

}  // namespace zop::zophost
