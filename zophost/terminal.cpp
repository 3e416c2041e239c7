/*
 * Turns RGB images into ANSI 24-bit colour text and filters text before it is printed. DrawImage
 * samples one pixel per nStep-by-nStep block and packs two sampled rows into each text line.
 * Printable walks the text one UTF-8 sequence at a time: Utf8Length validates each sequence, and
 * IsControl rejects control code points.
 */
#include "zophost/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace zop::zophost {
namespace {

const uint8_t* Pixel(const RgbImage& image, int x, int y) {
  // Pixels are stored row by row, three bytes each (R, G, B), so the offset is (y * width + x) *
  // 3. It is widened to size_t before multiplying.
  return &image.pixels[(static_cast<size_t>(y) * image.nWidth + x) * 3];
}

}  // namespace

std::string DrawImage(const RgbImage& image, int nMaxColumns) {
  if (image.IsEmpty() || nMaxColumns < 1) return {};
  // Ceiling division. A 200-pixel width with 80 columns gives nStep 3, which is 67 columns. Any
  // width up to 80 gives nStep 1, so an image is never enlarged.
  const int nStep = (image.nWidth + nMaxColumns - 1) / nMaxColumns;  // whole-pixel steps keep it crisp
  std::string out;
  char sz[64];
  // Each text line covers 2 * nStep pixel rows: the upper half-block takes the sample at y, the
  // lower half the sample nStep rows below.
  for (int y = 0; y < image.nHeight; y += 2 * nStep) {
    for (int x = 0; x < image.nWidth; x += nStep) {
      const uint8_t* top = Pixel(image, x, y);
      const int yLow = std::min(y + nStep, image.nHeight - 1);
      // When no row remains below, the lower half repeats the top pixel instead of reading past
      // the image.
      const uint8_t* low = y + nStep < image.nHeight ? Pixel(image, x, yLow) : top;
      std::snprintf(sz, sizeof sz, "\x1b[38;2;%d;%d;%dm\x1b[48;2;%d;%d;%dm\xe2\x96\x80", top[0], top[1], top[2], low[0],
                    low[1], low[2]);
      out += sz;
    }
    // Colours are reset at each line end so they do not bleed into the rest of the terminal line.
    out += "\x1b[0m\n";
  }
  return out;
}

bool IsTerminal(std::FILE* pStream) { return ::isatty(::fileno(pStream)) == 1; }

namespace {

// Length of the valid UTF-8 sequence starting at p (at most n bytes), 0 when
// it is not one. Overlong forms and surrogates count as invalid.
size_t Utf8Length(const unsigned char* p, size_t n) {
  // ASCII is one byte. Lead bytes 0x80..0xBF (continuation bytes) and 0xF8 and up reach the final
  // return 0.
  if (p[0] < 0x80) return 1;
  size_t nLength = 0;
  uint32_t nCode = 0;
  if ((p[0] & 0xE0) == 0xC0)
    nLength = 2, nCode = p[0] & 0x1F;
  else if ((p[0] & 0xF0) == 0xE0)
    nLength = 3, nCode = p[0] & 0x0F;
  else if ((p[0] & 0xF8) == 0xF0)
    nLength = 4, nCode = p[0] & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the text is invalid.
  if (nLength > n) return 0;
  for (size_t i = 1; i < nLength; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    nCode = (nCode << 6) | (p[i] & 0x3F);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Example: 0xC0 0x80 decodes to 0, below kSmallest[2] (0x80), and is rejected as overlong.
  // Values above U+10FFFF and UTF-16 surrogate halves are rejected too.
  if (nCode < kSmallest[nLength] || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) return 0;
  return nLength;
}

bool IsControl(const unsigned char* p, size_t nLength) {
  // The C0 range includes ESC, so no escape sequence reaches the terminal.
  if (nLength == 1) return p[0] < 0x20 || p[0] == 0x7F;
  return nLength == 2 && p[0] == 0xC2 && p[1] < 0xA0;  // C1: U+0080..U+009F
}

}  // namespace

std::string Printable(std::string_view text, char cReplacement) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(p + i, text.size() - i);
    if (n == 0 || IsControl(p + i, n)) {
      out += cReplacement;
      // An invalid byte is replaced and skipped alone, and scanning resumes at the next byte. A
      // valid two-byte C1 control becomes a single replacement.
      i += n == 0 ? 1 : n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zop::zophost
