// Terminal output: images drawn with Unicode upper-half blocks in 24-bit
// colour (two pixel rows a text line), and whether a stream is a terminal.
#pragma once

#include <cstdio>
#include <string>

#include "zophost/png_image.h"

namespace zop::zophost {

// The image scaled down (never up) to at most nMaxColumns columns.
std::string DrawImage(const RgbImage& image, int nMaxColumns);
bool IsTerminal(std::FILE* pStream);

}  // namespace zop::zophost
