// Message targets. Posted messages wait in one queue served by one
// dispatcher thread, so they arrive in the order they were posted. Every
// handler call registers itself with the calling thread's id; destroying a
// target removes it from the table, drops its queued messages and waits for
// the calls running on other threads to end.
#include "platform/window.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>

namespace zop::platform {
namespace {

struct Target {
  MessageHandler handler;
  std::multiset<std::thread::id> running;  // threads inside the handler now
};
using TargetPtr = std::shared_ptr<Target>;

struct Posted {
  uintptr_t nTarget;
  uint32_t nMessage;
  uintptr_t wParam;
  intptr_t lParam;
};

// Never destroyed: posts may arrive from threads that outlive static
// destruction.
struct Dispatcher {
  std::mutex lock;
  std::condition_variable changed;
  std::map<uintptr_t, TargetPtr> targets;
  std::deque<Posted> queue;
  uintptr_t nNext = 0x1000;
  bool bStarted = false;
};

Dispatcher& TheDispatcher() {
  static Dispatcher* p = new Dispatcher;
  return *p;
}

uintptr_t IdOf(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// Runs the handler with the call registered; the target cannot be destroyed
// from another thread while the call runs.
intptr_t Deliver(Dispatcher& d, std::unique_lock<std::mutex>& lock, const TargetPtr& t, uint32_t nMessage,
                 uintptr_t wParam, intptr_t lParam) {
  const auto self = std::this_thread::get_id();
  auto entry = t->running.insert(self);
  lock.unlock();
  intptr_t nResult = 0;
  try {
    nResult = t->handler(nMessage, wParam, lParam);
  } catch (...) {
    // A handler's failure stays with the handler.
  }
  lock.lock();
  t->running.erase(entry);
  d.changed.notify_all();
  return nResult;
}

void DispatchLoop() {
  Dispatcher& d = TheDispatcher();
  std::unique_lock lock(d.lock);
  for (;;) {
    d.changed.wait(lock, [&] { return !d.queue.empty(); });
    const Posted m = d.queue.front();
    d.queue.pop_front();
    auto it = d.targets.find(m.nTarget);
    if (it == d.targets.end()) continue;
    const TargetPtr t = it->second;
    Deliver(d, lock, t, m.nMessage, m.wParam, m.lParam);
  }
}

}  // namespace

HWND CreateMessageTarget(MessageHandler handler) {
  if (!handler) return nullptr;
  Dispatcher& d = TheDispatcher();
  auto t = std::make_shared<Target>();
  t->handler = std::move(handler);
  std::lock_guard lock(d.lock);
  if (!d.bStarted) {
    std::thread(DispatchLoop).detach();
    d.bStarted = true;
  }
  const uintptr_t n = d.nNext;
  d.nNext += 0x10;
  d.targets.emplace(n, std::move(t));
  return reinterpret_cast<HWND>(n);
}

bool DestroyMessageTarget(HWND hWnd) {
  Dispatcher& d = TheDispatcher();
  std::unique_lock lock(d.lock);
  auto it = d.targets.find(IdOf(hWnd));
  if (it == d.targets.end()) return false;
  const TargetPtr t = it->second;
  d.targets.erase(it);
  std::erase_if(d.queue, [&](const Posted& m) { return m.nTarget == IdOf(hWnd); });
  // A handler that destroys its own target cannot wait for itself; calls on
  // other threads are waited for.
  const auto self = std::this_thread::get_id();
  d.changed.wait(lock, [&] { return t->running.size() == t->running.count(self); });
  return true;
}

bool IsWindow(HWND hWnd) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.lock);
  return d.targets.count(IdOf(hWnd)) != 0;
}

bool PostMessage(HWND hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.lock);
  if (d.targets.count(IdOf(hWnd)) == 0) return false;
  d.queue.push_back(Posted{IdOf(hWnd), nMessage, wParam, lParam});
  d.changed.notify_all();
  return true;
}

intptr_t SendMessage(HWND hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
  Dispatcher& d = TheDispatcher();
  std::unique_lock lock(d.lock);
  auto it = d.targets.find(IdOf(hWnd));
  if (it == d.targets.end()) return 0;
  const TargetPtr t = it->second;
  return Deliver(d, lock, t, nMessage, wParam, lParam);
}

}  // namespace zop::platform
