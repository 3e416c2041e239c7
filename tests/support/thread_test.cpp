#include <atomic>
#include <functional>
#include <latch>

#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/system.h"
#include "support/thread.h"

namespace {

using zop::CThread;
using zop::HANDLE;
using zop::platform::kInfinite;
using zop::platform::kWaitObject0;
using zop::platform::UniqueEvent;

// A heap object owned through its count, reporting its destruction.
class ProbeThread : public CThread {
 public:
  explicit ProbeThread(HANDLE hDestroyed) : m_hDestroyed(hDestroyed) { AddRef(); }
  ~ProbeThread() override {
    m_nDestroyedOn = zop::platform::GetCurrentThreadId();
    zop::platform::SetEvent(m_hDestroyed);
  }
  static inline std::atomic<uint32_t> m_nDestroyedOn{0};

 private:
  HANDLE m_hDestroyed;
};

struct ThreadFixture : ::testing::Test {
  UniqueEvent destroyed{zop::platform::CreateEvent(true, false)};
  ProbeThread* thread = new ProbeThread(destroyed.get());

  bool WaitDestroyed() { return zop::platform::WaitForSingleObject(destroyed.get(), 5000) == kWaitObject0; }
  // Runs until asked to stop.
  void RunUntilStopped(int32_t nExitCode) {
    thread->SetRunnable([this, nExitCode](uintptr_t) {
      zop::platform::WaitForSingleObject(thread->GetStopEvent(), kInfinite);
      return nExitCode;
    });
  }
};

TEST_F(ThreadFixture, RunsOnceWithParameterAndReportsItsState) {
  EXPECT_FALSE(thread->IsRunning(0));
  EXPECT_EQ(thread->WaitForExit(0), 1);
  std::atomic<int> runs{0};
  std::atomic<bool> runningInside{false};
  std::atomic<int32_t> exitInside{-1};
  std::atomic<uintptr_t> parameter{0};
  thread->SetRunnable([&](uintptr_t p) {
    ++runs;
    parameter = p;
    runningInside = thread->IsRunning(0);
    exitInside = thread->WaitForExit(kInfinite);  // must not wait for itself
    zop::platform::WaitForSingleObject(thread->GetStopEvent(), kInfinite);
    return 7;
  });
  ASSERT_EQ(thread->Start(42, 3), zop::Z_OK);
  EXPECT_NE(thread->GetThreadId(), 0u);
  EXPECT_NE(thread->GetThreadId(), zop::platform::GetCurrentThreadId());
  EXPECT_TRUE(thread->IsRunning(0));
  EXPECT_EQ(thread->Start(99, 0), zop::Z_OK);  // already running: nothing new
  thread->SignalStop();
  EXPECT_EQ(thread->WaitForExit(kInfinite), 1);
  EXPECT_FALSE(thread->IsRunning(0));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(parameter, 42u);
  EXPECT_TRUE(runningInside);
  EXPECT_EQ(exitInside, 0);
  EXPECT_EQ(thread->GetExitCode(), 7);
  EXPECT_EQ(thread->GetFlags(), 3u);

  // An ended thread can be started again.
  ASSERT_EQ(thread->Start(5, 0), zop::Z_OK);
  thread->SignalStop();
  EXPECT_EQ(thread->WaitForExit(kInfinite), 1);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(parameter, 5u);
  thread->Release();
  EXPECT_TRUE(WaitDestroyed());
}

// Nothing can force a thread to end; one that ignores its stop event is left
// to finish while its reference keeps the object alive, even after its owner
// has let go.
TEST_F(ThreadFixture, OverdueThreadIsAbandonedWithoutLosingItsObject) {
  std::latch release(1);
  std::atomic<uintptr_t> seenAfterRelease{0};
  thread->SetRunnable([&](uintptr_t p) {
    release.wait();
    seenAfterRelease = thread->GetParameter();  // the owner is gone by now
    return static_cast<int32_t>(p);
  });
  ASSERT_EQ(thread->Start(11, 0), zop::Z_OK);
  EXPECT_EQ(thread->WaitForExit(50), 1);
  EXPECT_TRUE(thread->IsRunning(0));
  EXPECT_EQ(zop::platform::WaitForSingleObject(thread->GetStopEvent(), 0), kWaitObject0);
  thread->Release();
  EXPECT_EQ(zop::platform::WaitForSingleObject(destroyed.get(), 0), zop::platform::kWaitTimeout);
  release.count_down();
  ASSERT_TRUE(WaitDestroyed());
  EXPECT_EQ(seenAfterRelease, 11u);
}

TEST_F(ThreadFixture, LastReferenceGivenBackByTheThreadDestroysOnIt) {
  RunUntilStopped(0);
  ASSERT_EQ(thread->Start(), zop::Z_OK);
  const uint32_t nThreadId = thread->GetThreadId();
  thread->SignalStop();
  thread->Release();  // may already be the last reference, or the thread's is
  ASSERT_TRUE(WaitDestroyed());
  EXPECT_TRUE(ProbeThread::m_nDestroyedOn == nThreadId ||
              ProbeThread::m_nDestroyedOn == zop::platform::GetCurrentThreadId());
}

TEST_F(ThreadFixture, StartAndWaitReadyReturnsOnReadyOrEnd) {
  thread->SetRunnable([this](uintptr_t) {
    thread->SignalReady();
    zop::platform::WaitForSingleObject(thread->GetStopEvent(), kInfinite);
    return 0;
  });
  ASSERT_EQ(thread->StartAndWaitReady(nullptr, kInfinite), zop::Z_OK);
  EXPECT_TRUE(thread->IsRunning(0));
  thread->SignalStop();
  EXPECT_EQ(thread->WaitForExit(kInfinite), 1);

  // A procedure that never signals ready still releases the starter when it ends.
  thread->SetRunnable([](uintptr_t) { return 3; });
  ASSERT_EQ(thread->StartAndWaitReady(zop::platform::CreateEvent(true, false), kInfinite), zop::Z_OK);
  EXPECT_EQ(thread->WaitForExit(kInfinite), 1);
  EXPECT_EQ(thread->GetExitCode(), 3);
  thread->Release();
  EXPECT_TRUE(WaitDestroyed());
}

TEST_F(ThreadFixture, FailingProcedureEndsWithFailureCode) {
  EXPECT_EQ(thread->SignalReady(), 6);
  thread->SetRunnable([](uintptr_t) -> int32_t { throw 1; });
  ASSERT_EQ(thread->Start(), zop::Z_OK);
  EXPECT_EQ(thread->WaitForExit(kInfinite), 1);
  EXPECT_EQ(thread->GetExitCode(), zop::Z_FAIL);
  // The thread's reference is not given back on this road; take it here.
  thread->Release();
  thread->Release();
  EXPECT_TRUE(WaitDestroyed());
}

}  // namespace
