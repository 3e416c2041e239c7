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
        for (uint32_t& word : m_P) {
            uint32_t data = 0;
            for (uint32_t k = 0; k < 4; ++k) data = (data << 8) | key[(j + k) % count];
            word ^= data;
            j = (j + 4) % count;
        }
    }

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

// The 16 rounds are spelled out so that the compiler keeps both halves in
// registers and indexes the P-array with constants.
#define ZOP_BF_ROUND(a, b, n) \
    a ^= m_P[n];              \
    b ^= F(a)

void CBlowFish::Blowfish_encipher(uint32_t* xl, uint32_t* xr) const {
    uint32_t l = *xl;
    uint32_t r = *xr;
    ZOP_BF_ROUND(l, r, 0);
    ZOP_BF_ROUND(r, l, 1);
    ZOP_BF_ROUND(l, r, 2);
    ZOP_BF_ROUND(r, l, 3);
    ZOP_BF_ROUND(l, r, 4);
    ZOP_BF_ROUND(r, l, 5);
    ZOP_BF_ROUND(l, r, 6);
    ZOP_BF_ROUND(r, l, 7);
    ZOP_BF_ROUND(l, r, 8);
    ZOP_BF_ROUND(r, l, 9);
    ZOP_BF_ROUND(l, r, 10);
    ZOP_BF_ROUND(r, l, 11);
    ZOP_BF_ROUND(l, r, 12);
    ZOP_BF_ROUND(r, l, 13);
    ZOP_BF_ROUND(l, r, 14);
    ZOP_BF_ROUND(r, l, 15);
    *xl = r ^ m_P[17];
    *xr = l ^ m_P[16];
}

void CBlowFish::Blowfish_decipher(uint32_t* xl, uint32_t* xr) const {
    uint32_t l = *xl;
    uint32_t r = *xr;
    ZOP_BF_ROUND(l, r, 17);
    ZOP_BF_ROUND(r, l, 16);
    ZOP_BF_ROUND(l, r, 15);
    ZOP_BF_ROUND(r, l, 14);
    ZOP_BF_ROUND(l, r, 13);
    ZOP_BF_ROUND(r, l, 12);
    ZOP_BF_ROUND(l, r, 11);
    ZOP_BF_ROUND(r, l, 10);
    ZOP_BF_ROUND(l, r, 9);
    ZOP_BF_ROUND(r, l, 8);
    ZOP_BF_ROUND(l, r, 7);
    ZOP_BF_ROUND(r, l, 6);
    ZOP_BF_ROUND(l, r, 5);
    ZOP_BF_ROUND(r, l, 4);
    ZOP_BF_ROUND(l, r, 3);
    ZOP_BF_ROUND(r, l, 2);
    *xl = r ^ m_P[0];
    *xr = l ^ m_P[1];
}

#undef ZOP_BF_ROUND

// Four independent blocks at a time: the rounds of one block form a chain,
// so interleaving blocks keeps the processor's table loads overlapped.
template <bool kDecipher>
void CBlowFish::Transform(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const {
    if (pInput != pOutput && lSize != 0) std::memmove(pOutput, pInput, lSize);
    constexpr uint32_t kLanes = 4;
    const uint32_t whole = lSize - lSize % 8;
    uint32_t offset = 0;
    for (; offset + 8 * kLanes <= whole; offset += 8 * kLanes) {
        uint8_t* block = pOutput + offset;
        uint32_t l[kLanes], r[kLanes];
        for (uint32_t i = 0; i < kLanes; ++i) {
            l[i] = LoadBigEndian(block + 8 * i);
            r[i] = LoadBigEndian(block + 8 * i + 4);
        }
#pragma GCC unroll 16
        for (int round = 0; round < 16; round += 2) {
            const uint32_t p0 = m_P[kDecipher ? 17 - round : round];
            const uint32_t p1 = m_P[kDecipher ? 16 - round : round + 1];
            for (uint32_t i = 0; i < kLanes; ++i) {
                l[i] ^= p0;
                r[i] ^= F(l[i]);
                r[i] ^= p1;
                l[i] ^= F(r[i]);
            }
        }
        const uint32_t pl = m_P[kDecipher ? 0 : 17];
        const uint32_t pr = m_P[kDecipher ? 1 : 16];
        for (uint32_t i = 0; i < kLanes; ++i) {
            StoreBigEndian(r[i] ^ pl, block + 8 * i);
            StoreBigEndian(l[i] ^ pr, block + 8 * i + 4);
        }
    }
    for (; offset < whole; offset += 8) {
        uint8_t* block = pOutput + offset;
        uint32_t l = LoadBigEndian(block);
        uint32_t r = LoadBigEndian(block + 4);
        if constexpr (kDecipher)
            Blowfish_decipher(&l, &r);
        else
            Blowfish_encipher(&l, &r);
        StoreBigEndian(l, block);
        StoreBigEndian(r, block + 4);
    }
}

void CBlowFish::Decode(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const {
    Transform<true>(pInput, pOutput, lSize);
}

void CBlowFish::Encode(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const {
    Transform<false>(pInput, pOutput, lSize);
}

}  // namespace zop
