/*
 * Tests CriticalSection and CSingleLock. The holder can enter again, and threads are excluded from
 * each other. A scoped lock releases its section exactly once, also when built on null or on a raw
 * section.
 */
#include "support/critical_section.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/system.h"

namespace zop {
namespace {

TEST(CriticalSectionTest, RecursiveAndExclusive) {
  CriticalSection cs;
  // 0 means no thread owns the section.
  EXPECT_EQ(cs.GetOwningThreadId(), 0u);
  {
    CSingleLock outer(&cs);
    CSingleLock inner(&cs);  // the holder may enter again
    EXPECT_EQ(cs.GetOwningThreadId(), platform::GetCurrentThreadId());
  }
  long nCounter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CSingleLock lock(&cs);
        ++nCounter;
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads times 10000 increments each; any lost update would leave fewer than 40000.
  EXPECT_EQ(nCounter, 40000);
}

// Counts how often the section is entered and left.
class CountingSection : public ICriticalSection {
 public:
  void Lock() override { ++nLocks; }
  void Unlock() override { ++nUnlocks; }
  int nLocks = 0, nUnlocks = 0;
};

TEST(CriticalSectionTest, ScopedLockReleasesExactlyOnce) {
  CountingSection cs;
  {
    CSingleLock lock(&cs);
    EXPECT_TRUE(lock.IsLocked());
    // Neither the second Unlock nor the destructor calls Unlock on the section again.
    lock.Unlock();
    lock.Unlock();
    EXPECT_FALSE(lock.IsLocked());
  }
  EXPECT_EQ(cs.nLocks, 1);
  EXPECT_EQ(cs.nUnlocks, 1);
  {
    CSingleLock none(static_cast<ICriticalSection*>(nullptr));
    EXPECT_FALSE(none.IsLocked());
  }

  RawCriticalSection raw;
  {
    CSingleLock lock(raw);
    EXPECT_TRUE(lock.IsLocked());
  }
  // Released: another thread can take it at once.
  bool bTaken = false;
  // Checked from another thread, where try_lock succeeds only if the scoped lock let go.
  std::thread([&] {
    bTaken = raw.try_lock();
    if (bTaken) raw.unlock();
  }).join();
  EXPECT_TRUE(bTaken);
}

}  // namespace
}  // namespace zop
