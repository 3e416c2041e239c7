#include <gtest/gtest.h>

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

TEST(ReferenceCount, ReleaseReturnsTheCountAndDestroysAtZero) {
  alignas(Placed) unsigned char storage[sizeof(Placed)];
  Placed* p = new (storage) Placed();
  const IUnknownSmartPointer* pHeader = p;

  EXPECT_EQ(pHeader->m_nRefCount.load(), 0);
  EXPECT_TRUE(IsValidObject(pHeader));
  EXPECT_TRUE(IsValidInterface(p));
  EXPECT_EQ(p->AddRef(), 1);
  EXPECT_EQ(p->AddRef(), 2);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_TRUE(IsValidObject(pHeader));

  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(pHeader->m_bAlive, 0);
  EXPECT_EQ(pHeader->m_nSignature, 0u);
  EXPECT_FALSE(IsValidObject(pHeader));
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
