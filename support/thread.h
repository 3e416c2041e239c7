// Worker threads. An object that needs a thread derives from CThread and
// supplies Run; the running thread holds one reference to its object, so the
// object outlives its procedure. Objects must therefore live on the heap and
// be owned through their reference count.
//
// There is no forced termination: a thread that does not end in time is
// asked to stop (its stop event is set) and left to finish on its own. Its
// references keep the object and its completion record alive until then, so
// neither a time-out nor a later destruction can pull memory from under it,
// and no wait here can hang the caller beyond its time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/event.h"
#include "support/critical_section.h"
#include "zop/types.h"
#include "zop/unknown.h"

namespace zop {

class IThread {
 public:
  // The thread procedure; its result is the thread's exit code.
  virtual int32_t Run(uintptr_t nParameter) = 0;

 protected:
  ~IThread() = default;
};

// Completion record of one system thread, shared by the object that started
// the thread and the thread itself: its manual-reset event is set when the
// thread has finished with its object.
class CThreadHandle : public IUnknownAutoDestroy {
 public:
  // With one reference; null when the event cannot be created.
  static CThreadHandle* Create();

  HANDLE GetEndEvent() const { return m_hEnd.get(); }
  // The kernel id of the thread, 0 until the thread has published it.
  uint32_t GetThreadId() const { return m_nThreadId.load(std::memory_order_acquire); }
  bool IsCurrentThread() const;
  bool HasEnded() const;

  void PublishThreadId(uint32_t nId);
  void WaitForThreadId() const;
  void MarkEnded() { platform::SetEvent(m_hEnd.get()); }

 private:
  explicit CThreadHandle(HANDLE hEnd) : m_hEnd(hEnd) {}
  ~CThreadHandle() override = default;

  platform::UniqueEvent m_hEnd;
  std::atomic<uint32_t> m_nThreadId{0};
};

class CThreadBase : public virtual IUnknownAutoDestroy, public IThread {
 public:
  CThreadBase();
  ~CThreadBase() override;
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // Starts the thread; 0 without starting another when one still runs.
  ZRESULT Start(uintptr_t nParameter = 0, uint32_t nFlags = 0);
  // Takes over hReadyEvent (or creates one when null), starts the thread and
  // waits up to nTimeoutMs for it to signal ready or end. Returns Start's status.
  ZRESULT StartAndWaitReady(HANDLE hReadyEvent, uint32_t nTimeoutMs, uintptr_t nParameter = 0, uint32_t nFlags = 0);
  // Closes the previous ready event; keeps hEvent (now owned) or a new one.
  ZRESULT SetReadyEvent(HANDLE hEvent);
  ZRESULT SignalReady();
  ZRESULT SignalStop();
  // Waits up to nTimeoutMs for the thread's end; an overdue thread is asked
  // to stop and abandoned to finish on its own. 1, or 0 on the thread itself.
  int32_t WaitForExit(uint32_t nTimeoutMs);
  // True when the thread has not ended within nTimeoutMs; true on the thread itself.
  bool IsRunning(uint32_t nTimeoutMs);
  // Priorities of the original platform (-15 idle ... 0 normal ... 15
  // time-critical), mapped onto the thread's nice value.
  ZRESULT SetPriority(int nPriority);

  HANDLE GetStopEvent();
  HANDLE GetReadyEvent();
  void SetExitCode(int32_t nExitCode);
  int32_t GetExitCode();
  void SetParameter(uintptr_t nParameter);
  uintptr_t GetParameter();
  uint32_t GetThreadId();
  uint32_t GetFlags();

  // Asks the thread to stop, waits a bounded time for it, and closes the
  // events. Run by the destructor.
  void Shutdown();

 protected:
  // Called on the thread once its procedure has returned: releases a starter
  // waiting for ready, then gives back the thread's reference (which may
  // destroy the object).
  void OnThreadEnd();

 private:
  struct StartBlock;
  static void* Entry(void* pArgument);
  void ReleaseHandleLocked();
  template <class T>
  T Read(const T& field) {
    CSingleLock lock(&m_cs);
    return field;
  }
  template <class T>
  void Write(T& field, T value) {
    CSingleLock lock(&m_cs);
    field = value;
  }
  // Holds a reference on the completion record across the wait; kWaitTimeout
  // when the thread still runs, 0 when it ended or none exists.
  uint32_t WaitForEnd(uint32_t nTimeoutMs, bool& bOwnThread);

  CriticalSection m_cs;
  HANDLE m_hStopEvent = nullptr;
  HANDLE m_hReadyEvent = nullptr;
  CThreadHandle* m_pThreadHandle = nullptr;
  uintptr_t m_pParameter = 0;
  uint32_t m_dwThreadId = 0;
  int32_t m_nExitCode = 0;
  uint32_t m_nFlags = 0;
};

// The thread class to derive from; on its own it runs a stored procedure.
class CThread : public CThreadBase {
 public:
  using Runnable = std::function<int32_t(uintptr_t)>;

  // Set before Start.
  void SetRunnable(Runnable runnable) { m_runnable = std::move(runnable); }
  int32_t Run(uintptr_t nParameter) override { return m_runnable ? m_runnable(nParameter) : 0; }

 private:
  Runnable m_runnable;
};

}  // namespace zop
