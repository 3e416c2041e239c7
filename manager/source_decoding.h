// Turning ".ecs" zopster sources into compilable text, and back for the
// authors' encoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manager/blowfish.h"

namespace zop {

// True when the file's extension is ".ecs", in any case.
bool IsEncipheredSource(const std::filesystem::path& path);

// Deciphers the whole file image in place and reads it as ASCII: one character
// per byte, bytes above 127 become '?'. Padding bytes of the last block stay
// in the text (they are spaces when our encoder wrote the file).
std::string DecipherSourceText(std::vector<uint8_t> bytes, const CBlowFish& cipher);

// Enciphers source text for shipping, padded with spaces to whole blocks.
std::vector<uint8_t> EncipherSourceText(std::string_view text, const CBlowFish& cipher);

// A cipher keyed with the built-in source key.
CBlowFish MakeSourceCipher();

}  // namespace zop
