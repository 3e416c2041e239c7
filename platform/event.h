// Events in the manner the plug-in's parts expect: manual- or auto-reset,
// set/reset, and waits on one or several with a time-out.
#pragma once

#include <cstdint>

#include "zop/types.h"

namespace zop::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Returns null only when memory runs out.
HANDLE CreateEvent(bool bManualReset, bool bInitialState);
bool CloseEvent(HANDLE hEvent);
bool SetEvent(HANDLE hEvent);
bool ResetEvent(HANDLE hEvent);
// kWaitObject0 when signalled (an auto-reset event is consumed), kWaitTimeout,
// or kWaitFailed for a null handle.
uint32_t WaitForSingleObject(HANDLE hEvent, uint32_t nMilliseconds);
// Waits until any of the events is signalled: kWaitObject0 + index of the
// lowest signalled one, kWaitTimeout, or kWaitFailed.
uint32_t WaitForMultipleObjects(uint32_t nCount, const HANDLE* pEvents, uint32_t nMilliseconds);

// RAII owner of an event handle.
class UniqueEvent {
 public:
  UniqueEvent() = default;
  explicit UniqueEvent(HANDLE h) : m_h(h) {}
  UniqueEvent(const UniqueEvent&) = delete;
  UniqueEvent& operator=(const UniqueEvent&) = delete;
  UniqueEvent(UniqueEvent&& o) noexcept : m_h(o.release()) {}
  UniqueEvent& operator=(UniqueEvent&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueEvent() { reset(); }
  HANDLE get() const { return m_h; }
  HANDLE release() {
    HANDLE h = m_h;
    m_h = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (m_h) CloseEvent(m_h);
    m_h = h;
  }
  explicit operator bool() const { return m_h != nullptr; }

 private:
  HANDLE m_h = nullptr;
};

}  // namespace zop::platform
