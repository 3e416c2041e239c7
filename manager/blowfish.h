// Blowfish block cipher (64-bit blocks, 16 rounds, key-dependent S-boxes) used
// to decipher ".ecs" zopster sources. Blocks are read big-endian from the byte
// stream and processed in electronic-codebook mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zop {

class CBlowFish {
 public:
  CBlowFish() = default;

  // Key setup. Key indices wrap modulo keybytes, so only the first 72 key
  // bytes matter. A null key or a count <= 0 leaves the tables unkeyed
  // (the published initial values run through the usual chain).
  void Initialize(const uint8_t* key, int32_t keybytes);

  void Blowfish_encipher(uint32_t* xl, uint32_t* xr) const;
  void Blowfish_decipher(uint32_t* xl, uint32_t* xr) const;

  // Deciphers lSize bytes. When pInput differs from pOutput the input is
  // copied first and left unchanged. A trailing partial block (lSize not a
  // multiple of 8) has no whole cipher block to undo and is left as it is:
  // nothing before pOutput or past pOutput + lSize is ever touched.
  void Decode(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const;

  // The inverse of Decode, with the same rules; used by the authors' encoder.
  void Encode(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const;

 private:
  uint32_t F(uint32_t x) const {
    return ((m_S[0][x >> 24] + m_S[1][(x >> 16) & 0xFF]) ^ m_S[2][(x >> 8) & 0xFF]) + m_S[3][x & 0xFF];
  }
  template <bool kDecipher, size_t N>
  void Rounds(uint32_t (&l)[N], uint32_t (&r)[N]) const;
  template <bool kDecipher, size_t N>
  void Blocks(uint8_t* data) const;
  template <bool kDecipher>
  void Transform(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const;

  std::array<uint32_t, 18> m_P{};
  std::array<std::array<uint32_t, 256>, 4> m_S{};
};

}  // namespace zop
