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

void CBlowFish::Blowfish_encipher(uint32_t* xl, uint32_t* xr) const {
    uint32_t l = *xl;
    uint32_t r = *xr;
    for (int i = 0; i < 16; i += 2) {
        l ^= m_P[i];
        r ^= F(l);
        r ^= m_P[i + 1];
        l ^= F(r);
    }
    *xl = r ^ m_P[17];
    *xr = l ^ m_P[16];
}

void CBlowFish::Blowfish_decipher(uint32_t* xl, uint32_t* xr) const {
    uint32_t l = *xl;
    uint32_t r = *xr;
    for (int i = 17; i > 1; i -= 2) {
        l ^= m_P[i];
        r ^= F(l);
        r ^= m_P[i - 1];
        l ^= F(r);
    }
    *xl = r ^ m_P[0];
    *xr = l ^ m_P[1];
}

template <bool kDecipher>
void CBlowFish::Transform(const uint8_t* pInput, uint8_t* pOutput, uint32_t lSize) const {
    if (pInput != pOutput && lSize != 0) std::memmove(pOutput, pInput, lSize);
    const uint32_t whole = lSize - lSize % 8;
    for (uint32_t offset = 0; offset < whole; offset += 8) {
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
