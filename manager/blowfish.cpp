/*
 * Blowfish key setup and ECB enciphering and deciphering of byte buffers. Initialize must run
 * first: it copies the initial tables, XORs the key into P, then refills P and every S-box from a
 * chained encipherment. Encode and Decode copy the input to the output and transform its whole
 * 8-byte blocks in place, four at a time, then singly.
 */
#include "manager/blowfish.h"

#include <cstring>

#include "manager/blowfish_tables.h"

namespace zop {

namespace {

uint32_t LoadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void StoreBigEndian(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void CBlowFish::Initialize(const uint8_t* key, int32_t keybytes) {
  std::memcpy(m_P.data(), blowfish::kInitialP.data(), sizeof(m_P));
  for (size_t box = 0; box < 4; ++box)
    std::memcpy(m_S[box].data(), blowfish::kInitialS.data() + box * 256, sizeof(m_S[box]));

  if (key != nullptr && keybytes > 0) {
    const auto count = static_cast<uint32_t>(keybytes);
    uint32_t j = 0;
    // Key bytes are taken cyclically, four per P word: with keybytes 5 the first word takes bytes
    // 0 to 3, the second bytes 4, 0, 1 and 2.
    for (uint32_t& word : m_P) {
      uint32_t data = 0;
      for (uint32_t k = 0; k < 4; ++k) data = (data << 8) | key[(j + k) % count];
      word ^= data;
      j = (j + 4) % count;
    }
  }

  // A zero block is enciphered repeatedly, each result replacing the next table pair, so every
  // step already uses the entries just written: 9 steps for P, then 128 per S-box.
  uint32_t left = 0;
  uint32_t right = 0;
  for (size_t i = 0; i < m_P.size(); i += 2) {
    Blowfish_encipher(&left, &right);
    m_P[i] = left;
    m_P[i + 1] = right;
  }
  for (auto& box : m_S) {
    for (size_t i = 0; i < box.size(); i += 2) {
      Blowfish_encipher(&left, &right);
      box[i] = left;
      box[i + 1] = right;
    }
  }
}

// The rounds over N independent blocks at once. The rounds of one block form
// a chain, so interleaving blocks keeps the processor's table loads
// overlapped; the unrolled loops leave every half in a register.
template <bool kDecipher, size_t N>
void CBlowFish::Rounds(uint32_t (&l)[N], uint32_t (&r)[N]) const {
#pragma GCC unroll 16
  for (int round = 0; round < 16; round += 2) {
    // Deciphering walks P backwards, starting with P[17] and P[16] where enciphering starts with
    // P[0] and P[1].
    const uint32_t p0 = m_P[kDecipher ? 17 - round : round];
    const uint32_t p1 = m_P[kDecipher ? 16 - round : round + 1];
#pragma GCC unroll 4
    for (size_t i = 0; i < N; ++i) {
      l[i] ^= p0;
      r[i] ^= F(l[i]);
      r[i] ^= p1;
      l[i] ^= F(r[i]);
    }
  }
  // Undoes the final swap and XORs in the two P entries the round loop did not use.
  const uint32_t pl = m_P[kDecipher ? 0 : 17];
  const uint32_t pr = m_P[kDecipher ? 1 : 16];
#pragma GCC unroll 4
  for (size_t i = 0; i < N; ++i) {
    const uint32_t left = r[i] ^ pl;
    r[i] = l[i] ^ pr;
    l[i] = left;
  }
}

void CBlowFish::Blowfish_encipher(uint32_t* xl, uint32_t* xr) const {
  uint32_t l[1] = {*xl}, r[1] = {*xr};
  Rounds<false>(l, r);
  *xl = l[0];
  *xr = r[0];
}

void CBlowFish::Blowfish_decipher(uint32_t* xl, uint32_t* xr) const {
  uint32_t l[1] = {*xl}, r[1] = {*xr};
  Rounds<true>(l, r);
  *xl = l[0];
  *xr = r[0];
}

template <bool kDecipher, size_t N>
void CBlowFish::Blocks(uint8_t* data) const {
  uint32_t l[N], r[N];
  for (size_t i = 0; i < N; ++i) {
    l[i] = LoadBigEndian(data + 8 * i);
    r[i] = LoadBigEndian(data + 8 * i + 4);
  }
  Rounds<kDecipher>(l, r);
  for (size_t i = 0; i < N; ++i) {
    StoreBigEndian(l[i], data + 8 * i);
    StoreBigEndian(r[i], data + 8 * i + 4);
  }
}

template <bool kDecipher>
void CBlowFish::Transform(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const {
  if (pInput != pOutput && lSize != 0) std::memmove(pOutput, pInput, lSize);
  constexpr uint32_t kLanes = 4;
  // With lSize 45, whole is 40: one four-lane pass covers bytes 0 to 31, one single block covers
  // 32 to 39, and bytes 40 to 44 stay copied but untransformed.
  const uint32_t whole = lSize - lSize % 8;
  uint32_t offset = 0;
  for (; offset + 8 * kLanes <= whole; offset += 8 * kLanes) Blocks<kDecipher, kLanes>(pOutput + offset);
  for (; offset < whole; offset += 8) Blocks<kDecipher, 1>(pOutput + offset);
}

void CBlowFish::Decode(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const {
  Transform<true>(pInput, pOutput, lSize);
}

void CBlowFish::Encode(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const {
  Transform<false>(pInput, pOutput, lSize);
}

}  // namespace zop
