// Terminal output: images drawn with Unicode upper-half blocks in 24-bit
// colour (two pixel rows a text line), whether a stream is a terminal, and
// the one filter every text from a site or a zopster passes before it is
// printed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "zophost/png_image.h"

namespace zop::zophost {

// The image scaled down (never up) to at most nMaxColumns columns.
std::string DrawImage(const RgbImage& image, int nMaxColumns);
bool IsTerminal(std::FILE* pStream);

// The text with every control character (C0, DEL, C1) and every byte that is
// not part of valid UTF-8 replaced by cReplacement, so a site or a zopster
// can never move the cursor, retitle the window or clear the screen.
std::string Printable(std::string_view text, char cReplacement = '?');

}  // namespace zop::zophost
