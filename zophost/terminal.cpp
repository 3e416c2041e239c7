#include "zophost/terminal.h"

#include <unistd.h>

#include <algorithm>

namespace zop::zophost {
namespace {

const uint8_t* Pixel(const RgbImage& image, int x, int y) {
  return &image.pixels[(static_cast<size_t>(y) * image.nWidth + x) * 3];
}

}  // namespace

std::string DrawImage(const RgbImage& image, int nMaxColumns) {
  if (image.IsEmpty() || nMaxColumns < 1) return {};
  const int nStep = (image.nWidth + nMaxColumns - 1) / nMaxColumns;  // whole-pixel steps keep it crisp
  std::string out;
  char sz[64];
  for (int y = 0; y < image.nHeight; y += 2 * nStep) {
    for (int x = 0; x < image.nWidth; x += nStep) {
      const uint8_t* top = Pixel(image, x, y);
      const int yLow = std::min(y + nStep, image.nHeight - 1);
      const uint8_t* low = y + nStep < image.nHeight ? Pixel(image, x, yLow) : top;
      std::snprintf(sz, sizeof sz, "\x1b[38;2;%d;%d;%dm\x1b[48;2;%d;%d;%dm\xe2\x96\x80", top[0], top[1], top[2],
                    low[0], low[1], low[2]);
      out += sz;
    }
    out += "\x1b[0m\n";
  }
  return out;
}

bool IsTerminal(std::FILE* pStream) { return ::isatty(::fileno(pStream)) == 1; }

}  // namespace zop::zophost
