#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace zop::platform {
namespace {

constexpr uint32_t kEventMagic = 0x45564E54u;  // "EVNT"

struct Event {
  uint32_t magic = kEventMagic;
  bool manualReset = false;
  bool signalled = false;
};

// One lock and one condition for every event: waits on several events then
// need no per-waiter bookkeeping, and events are rare enough (thread stop,
// configuration changes, readiness) that a shared wake-up costs nothing.
std::mutex& Lock() {
  static auto* m = new std::mutex;  // never destroyed: see Changed()
  return *m;
}
// Never destroyed: a thread that outlives the process's static objects (an
// abandoned worker, a host's own thread at exit) may still signal or wait.
std::condition_variable& Changed() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

Event* FromHandle(HANDLE h) {
  auto* e = static_cast<Event*>(h);
  return (e != nullptr && e->magic == kEventMagic) ? e : nullptr;
}

// Index of the first signalled event, consuming an auto-reset one; -1 if none.
int TakeSignalled(uint32_t nCount, const HANDLE* pEvents) {
  for (uint32_t i = 0; i < nCount; ++i) {
    Event* e = FromHandle(pEvents[i]);
    if (e->signalled) {
      if (!e->manualReset) e->signalled = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

HANDLE CreateEvent(bool bManualReset, bool bInitialState) {
  auto* e = new (std::nothrow) Event;
  if (e == nullptr) return nullptr;
  e->manualReset = bManualReset;
  e->signalled = bInitialState;
  return e;
}

bool CloseEvent(HANDLE hEvent) {
  Event* e = FromHandle(hEvent);
  if (e == nullptr) return false;
  std::lock_guard lock(Lock());
  e->magic = 0;
  delete e;
  return true;
}

bool SetEvent(HANDLE hEvent) {
  std::lock_guard lock(Lock());
  Event* e = FromHandle(hEvent);
  if (e == nullptr) return false;
  e->signalled = true;
  Changed().notify_all();
  return true;
}

bool ResetEvent(HANDLE hEvent) {
  std::lock_guard lock(Lock());
  Event* e = FromHandle(hEvent);
  if (e == nullptr) return false;
  e->signalled = false;
  return true;
}

uint32_t WaitForSingleObject(HANDLE hEvent, uint32_t nMilliseconds) {
  return WaitForMultipleObjects(1, &hEvent, nMilliseconds);
}

uint32_t WaitForMultipleObjects(uint32_t nCount, const HANDLE* pEvents, uint32_t nMilliseconds) {
  if (nCount == 0 || pEvents == nullptr) return kWaitFailed;
  std::unique_lock lock(Lock());
  for (uint32_t i = 0; i < nCount; ++i)
    if (FromHandle(pEvents[i]) == nullptr) return kWaitFailed;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
  for (;;) {
    const int i = TakeSignalled(nCount, pEvents);
    if (i >= 0) return kWaitObject0 + static_cast<uint32_t>(i);
    if (nMilliseconds == kInfinite) {
      Changed().wait(lock);
    } else if (Changed().wait_until(lock, deadline) == std::cv_status::timeout) {
      const int j = TakeSignalled(nCount, pEvents);
      return j >= 0 ? kWaitObject0 + static_cast<uint32_t>(j) : kWaitTimeout;
    }
  }
}

}  // namespace zop::platform
