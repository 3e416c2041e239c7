#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "zop/unknown.h"

namespace zop {
namespace {

// An object living in storage the test owns: the deleting destructor runs
// the destructor but frees nothing, so the header can be inspected afterwards
// without touching freed memory.
class Placed : public IUnknownInterface {
 public:
  static void operator delete(void*) {}
};

// The header of a destroyed object, read as plain bytes of the storage: the
// object itself may no longer be used, but the storage is still the test's.
struct DeadHeader {
  uint8_t bAlive;
  uint32_t nSignature;
};

TEST(ReferenceCount, ReleaseReturnsTheCountAndDestroysAtZero) {
  alignas(Placed) unsigned char storage[sizeof(Placed)];
  Placed* p = new (storage) Placed();
  const IUnknownSmartPointer* pHeader = p;
  const auto* pBase = reinterpret_cast<const unsigned char*>(pHeader);
  const ptrdiff_t nAliveAt = reinterpret_cast<const unsigned char*>(&pHeader->m_bAlive) - pBase;
  const ptrdiff_t nSignatureAt = reinterpret_cast<const unsigned char*>(&pHeader->m_nSignature) - pBase;
  const auto ReadHeader = [&] {
    DeadHeader h{};
    std::memcpy(&h.bAlive, pBase + nAliveAt, sizeof h.bAlive);
    std::memcpy(&h.nSignature, pBase + nSignatureAt, sizeof h.nSignature);
    return h;
  };

  EXPECT_EQ(pHeader->m_nRefCount.load(), 0);
  EXPECT_TRUE(IsValidObject(pHeader));
  EXPECT_TRUE(IsValidInterface(p));
  EXPECT_EQ(ReadHeader().nSignature, kObjectSignature);
  EXPECT_EQ(p->AddRef(), 1);
  EXPECT_EQ(p->AddRef(), 2);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_TRUE(IsValidObject(pHeader));

  EXPECT_EQ(p->Release(), 0);
  const DeadHeader dead = ReadHeader();
  EXPECT_EQ(dead.bAlive, 0);
  EXPECT_EQ(dead.nSignature, 0u);
}

TEST(ReferenceCount, NullIsNotValid) {
  EXPECT_FALSE(IsValidObject(nullptr));
  EXPECT_FALSE(IsValidInterface(static_cast<IUnknownInterface*>(nullptr)));
}

// One header and one count however many interfaces an object offers.
class IFirst : public virtual IUnknownInterface {};
class ISecond : public virtual IUnknownInterface {};
class Both : public IFirst, public ISecond {};

TEST(ReferenceCount, SharedHeaderAcrossInterfaces) {
  auto* p = new Both();
  IFirst* pFirst = p;
  ISecond* pSecond = p;
  EXPECT_EQ(pFirst->AddRef(), 1);
  EXPECT_EQ(pSecond->AddRef(), 2);
  EXPECT_EQ(static_cast<IUnknownSmartPointer*>(pFirst), static_cast<IUnknownSmartPointer*>(pSecond));
  EXPECT_EQ(pFirst->Release(), 1);
  EXPECT_EQ(pSecond->Release(), 0);
}

}  // namespace
}  // namespace zop
