/*
 * Tests message targets. CreateMessageTarget binds a callable to a handle. PostMessage queues
 * calls that a dispatcher thread runs in posting order, while SendMessage runs the callable on the
 * caller's thread and returns its result. DestroyMessageTarget waits for a running call, drops
 * queued ones and invalidates the handle. After that, posts fail and sends return 0.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace zop::platform {
namespace {

TEST(MessageTargets, PostsArriveInOrderOnTheDispatcherAndSendsOnTheCaller) {
  std::mutex lock;
  std::vector<uintptr_t> seen;
  std::thread::id postThread, sendThread;
  UniqueEvent done(CreateEvent(true, false));
  // Message 1 comes by post and records its wParam and thread; any other id comes by send and
  // answers lParam doubled, so 21 gives 42.
  HWND h = CreateMessageTarget([&](uint32_t nMessage, uintptr_t wParam, intptr_t lParam) -> intptr_t {
    std::lock_guard g(lock);
    if (nMessage == 1) {
      seen.push_back(wParam);
      postThread = std::this_thread::get_id();
      // 999 is the last of the 1000 posts, so done is set only after every post has run.
      if (wParam == 999) SetEvent(done.get());
      return 0;
    }
    sendThread = std::this_thread::get_id();
    return lParam * 2;
  });
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindow(h));
  for (uintptr_t i = 0; i < 1000; ++i) ASSERT_TRUE(PostMessage(h, 1, i, 0));
  EXPECT_EQ(SendMessage(h, 2, 0, 21), 42);
  // Waits for the dispatcher to drain before reading seen, which the lock still guards.
  ASSERT_EQ(WaitForSingleObject(done.get(), 10000), kWaitObject0);
  {
    std::lock_guard g(lock);
    ASSERT_EQ(seen.size(), 1000u);
    for (uintptr_t i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_NE(postThread, std::this_thread::get_id());
    EXPECT_EQ(sendThread, std::this_thread::get_id());
  }
  EXPECT_TRUE(DestroyMessageTarget(h));
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessage(h, 1, 0, 0));
  EXPECT_EQ(SendMessage(h, 2, 0, 21), 0);
  EXPECT_FALSE(DestroyMessageTarget(h));
  EXPECT_EQ(CreateMessageTarget({}), nullptr);
}

TEST(MessageTargets, DestroyWaitsForRunningCallsAndDropsQueuedOnes) {
  UniqueEvent entered(CreateEvent(true, false));
  UniqueEvent release(CreateEvent(true, false));
  std::atomic<int> nRunning{0}, nCalls{0};
  HWND h = CreateMessageTarget([&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
    ++nRunning;
    ++nCalls;
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), kInfinite);
    --nRunning;
    return 0;
  });
  ASSERT_TRUE(PostMessage(h, 1, 0, 0));
  ASSERT_TRUE(PostMessage(h, 1, 1, 0));  // still queued when the target goes
  ASSERT_EQ(WaitForSingleObject(entered.get(), 10000), kWaitObject0);
  std::atomic<bool> bDestroyed{false};
  std::thread destroyer([&] {
    DestroyMessageTarget(h);
    bDestroyed = true;
    EXPECT_EQ(nRunning.load(), 0);
  });
  // The handler is still blocked on release, so after this pause the destroyer must still be
  // inside DestroyMessageTarget.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(bDestroyed.load());
  SetEvent(release.get());
  destroyer.join();
  EXPECT_TRUE(bDestroyed.load());
  // Make sure the dispatcher has moved on, then count.
  UniqueEvent flushed(CreateEvent(true, false));
  HWND probe = CreateMessageTarget([&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
    SetEvent(flushed.get());
    return 0;
  });
  PostMessage(probe, 1, 0, 0);
  ASSERT_EQ(WaitForSingleObject(flushed.get(), 10000), kWaitObject0);
  // Only the first post ran; the second was queued when the target went and never reached the
  // handler.
  EXPECT_EQ(nCalls.load(), 1);
  DestroyMessageTarget(probe);
}

TEST(MessageTargets, AHandlerMayDestroyItsOwnTarget) {
  UniqueEvent done(CreateEvent(true, false));
  HWND h = nullptr;
  std::atomic<bool> bResult{false};
  h = CreateMessageTarget([&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
    // Runs on the dispatcher inside the target's own handler; getting true and setting done shows
    // destroy does not wait on the call it is made from.
    bResult = DestroyMessageTarget(h);
    SetEvent(done.get());
    return 0;
  });
  ASSERT_TRUE(PostMessage(h, 1, 0, 0));
  ASSERT_EQ(WaitForSingleObject(done.get(), 10000), kWaitObject0);
  EXPECT_TRUE(bResult.load());
  EXPECT_FALSE(IsWindow(h));
}

}  // namespace
}  // namespace zop::platform
