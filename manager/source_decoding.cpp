/*
 * Converts between the enciphered ".ecs" source format and plain text, using a cipher keyed by
 * MakeSourceCipher. DecipherSourceText decodes a file image and maps it to ASCII, and
 * EncipherSourceText pads text to 8-byte blocks and encodes it.
 */
#include "manager/source_decoding.h"

#include <algorithm>

#include "manager/source_key.h"

namespace zop {

bool IsEncipheredSource(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".ecs";
}

std::string DecipherSourceText(std::vector<uint8_t> bytes, const CBlowFish& cipher) {
  cipher.Decode(bytes.data(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::string text(bytes.size(), '\0');
  std::transform(bytes.begin(), bytes.end(), text.begin(),
                 [](uint8_t b) { return b > 127 ? '?' : static_cast<char>(b); });
  return text;
}

std::vector<uint8_t> EncipherSourceText(std::string_view text, const CBlowFish& cipher) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // Pads with spaces up to whole 8-byte blocks: 13 bytes become 16, 16 stay 16, and empty text
  // stays empty.
  bytes.resize((bytes.size() + 7) / 8 * 8, ' ');
  cipher.Encode(bytes.data(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

CBlowFish MakeSourceCipher() {
  CBlowFish cipher;
  cipher.Initialize(reinterpret_cast<const uint8_t*>(kZopsterSourceKey.data()),
                    static_cast<int32_t>(kZopsterSourceKey.size()));
  return cipher;
}

}  // namespace zop
