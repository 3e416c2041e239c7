#include <gtest/gtest.h>

#include "support/singleton_holder.h"

namespace {

class IProbe : public zop::IBaseInterface<IProbe> {};

class Probe : public zop::CBaseInterface<Probe, IProbe> {
 public:
  ~Probe() override { ++s_nDestroyed; }
  int32_t InitInstance() { return s_nInitResult; }
  static inline int s_nDestroyed = 0;
  static inline int32_t s_nInitResult = 0;
};

using Holder = zop::CSingletonHolder<Probe, IProbe>;

TEST(SingletonHolder, CreatesOnceCountsAndDestroysAtZero) {
  Probe::s_nDestroyed = 0;
  Holder holder;
  EXPECT_EQ(holder.GetSingleton(nullptr), zop::Z_FAIL);
  EXPECT_EQ(holder.ReleaseSingleton(nullptr), zop::Z_FAIL);
  IProbe* a = nullptr;
  IProbe* b = nullptr;
  ASSERT_EQ(holder.GetSingleton(&a), zop::Z_OK);
  ASSERT_EQ(holder.GetSingleton(&b), zop::Z_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->m_nRefCount, 2);
  EXPECT_EQ(holder.ReleaseSingleton(a), zop::Z_OK);
  EXPECT_EQ(Probe::s_nDestroyed, 0);
  EXPECT_EQ(holder.ReleaseSingleton(b), zop::Z_OK);
  EXPECT_EQ(Probe::s_nDestroyed, 1);
  EXPECT_EQ(holder.ReleaseSingleton(b), zop::Z_FAIL);  // nothing left to release
}

TEST(SingletonHolder, RefusedInitialisationLeavesNoInstance) {
  Probe::s_nDestroyed = 0;
  Probe::s_nInitResult = 5;
  Holder holder;
  IProbe* p = nullptr;
  EXPECT_EQ(holder.GetSingleton(&p), 5);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Probe::s_nDestroyed, 1);
  Probe::s_nInitResult = 0;
  ASSERT_EQ(holder.GetSingleton(&p), zop::Z_OK);
  EXPECT_EQ(holder.ReleaseSingleton(p), zop::Z_OK);
}

// An object released to zero outside the holder (its own worker thread may
// do that) is forgotten, and the next request creates a new one.
TEST(SingletonHolder, ObjectReleasedElsewhereIsReplaced) {
  Holder holder;
  IProbe* p = nullptr;
  ASSERT_EQ(holder.GetSingleton(&p), zop::Z_OK);
  Probe* pProbe = static_cast<Probe*>(p);
  pProbe->m_nRefCount = 0;  // as if given back elsewhere, not yet destroyed
  IProbe* q = nullptr;
  ASSERT_EQ(holder.GetSingleton(&q), zop::Z_OK);
  EXPECT_NE(q, p);
  holder.Forget(pProbe);  // the dying object's own call: the new one stays
  delete pProbe;
  EXPECT_EQ(holder.ReleaseSingleton(q), zop::Z_OK);
}

}  // namespace
