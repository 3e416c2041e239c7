/*
 * Turns PNG bytes into packed 8-bit RGB pixels and back through libpng's simplified in-memory API.
 * Each failure gives an empty image or an empty string.
 */
#include "zophost/png_image.h"

#include <png.h>

#include <cstring>

namespace zop::zophost {
namespace {

// Anything larger than this is not a captcha; refusing it keeps a hostile
// image from making us allocate gigabytes.
constexpr png_uint_32 kMaxSide = 4096;

}  // namespace

RgbImage DecodePng(const std::string& strBytes) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, strBytes.data(), strBytes.size())) return {};
  // Only the header has been read here, so an oversized or zero-sized image is refused before any
  // pixel buffer is allocated.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return {};
  }
  // Asking for RGB makes libpng convert grey, palette and alpha images to 3 bytes a pixel.
  image.format = PNG_FORMAT_RGB;
  RgbImage result;
  result.nWidth = static_cast<int>(image.width);
  result.nHeight = static_cast<int>(image.height);
  // Rows are packed, as row stride 0 below requires: 100×50 needs 100·3·50 = 15000 bytes.
  result.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return result;
}

std::string EncodePng(const RgbImage& source) {
  if (source.IsEmpty()) return {};
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(source.nWidth);
  image.height = static_cast<png_uint_32>(source.nHeight);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t nSize = 0;
  // Given no buffer, the first call only stores the needed size in nSize. The second call writes
  // into a buffer of that size and sets nSize to the bytes actually written.
  if (!png_image_write_to_memory(&image, nullptr, &nSize, 0, source.pixels.data(), 0, nullptr)) return {};
  std::string strBytes(nSize, '\0');
  if (!png_image_write_to_memory(&image, strBytes.data(), &nSize, 0, source.pixels.data(), 0, nullptr)) return {};
  strBytes.resize(nSize);
  return strBytes;
}

}  // namespace zop::zophost
