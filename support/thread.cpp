/*
 * Runs an object's Run procedure on a detached POSIX thread and lets other threads wait for it,
 * signal it and query it. CThreadBase owns a stop event, an optional ready event and a counted
 * CThreadHandle that carries the thread id and an end event. The running thread holds its own
 * reference to both the handle and the object, so either can outlive the caller's references.
 * Start hands out the handle only after the new thread has published its id; Entry gives the
 * object back in OnThreadEnd and the handle last.
 */
#include "support/thread.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <new>

#include "platform/errors.h"
#include "platform/system.h"

namespace zop {
namespace {

// The destructor's wait for a thread that is finishing. A thread that still
// holds its object cannot meet a destructor (its reference forbids it), so
// this covers only the few instructions after the thread let go.
constexpr uint32_t kShutdownWaitMs = 500;

ZRESULT StatusFromErrno(int nErrno) { return StatusFromSystemError(platform::SystemErrorFromErrno(nErrno)); }

}  // namespace

// ---------------------------------------------------------------- CThreadHandle

CThreadHandle* CThreadHandle::Create() {
  HANDLE hEnd = platform::CreateEvent(true, false);
  if (hEnd == nullptr) return nullptr;
  auto* p = new (std::nothrow) CThreadHandle(hEnd);
  if (p == nullptr) {
    platform::CloseEvent(hEnd);
    return nullptr;
  }
  // The creator receives one reference; Start adds a second one for the thread.
  p->AddRef();
  return p;
}

bool CThreadHandle::IsCurrentThread() const { return GetThreadId() == platform::GetCurrentThreadId(); }

bool CThreadHandle::HasEnded() const {
  return platform::WaitForSingleObject(m_hEnd.get(), 0) == platform::kWaitObject0;
}

void CThreadHandle::PublishThreadId(uint32_t nId) {
  m_nThreadId.store(nId, std::memory_order_release);
  m_nThreadId.notify_all();
}

// Blocks while the id is still 0, that is until PublishThreadId stores the new thread's id.
void CThreadHandle::WaitForThreadId() const { m_nThreadId.wait(0, std::memory_order_acquire); }

// ---------------------------------------------------------------- CThreadBase

struct CThreadBase::StartBlock {
  CThreadBase* pObject;
  CThreadHandle* pHandle;  // the thread's own reference
};

CThreadBase::CThreadBase() : m_hStopEvent(platform::CreateEvent(true, false)) {}

CThreadBase::~CThreadBase() { Shutdown(); }

ZRESULT CThreadBase::Start(uintptr_t nParameter, uint32_t nFlags) {
  CSingleLock lock(&m_cs);
  if (m_pThreadHandle != nullptr) {
    // A call from the running thread itself, or while the thread is still running, starts nothing
    // and reports success; only a finished thread's handle is dropped before a new start.
    if (m_pThreadHandle->IsCurrentThread() || !m_pThreadHandle->HasEnded()) return Z_OK;
    ReleaseHandleLocked();
  }
  if (m_hStopEvent == nullptr) {
    m_hStopEvent = platform::CreateEvent(true, false);
    if (m_hStopEvent == nullptr) return StatusFromSystemError(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  m_dwThreadId = 0;
  m_pParameter = nParameter;
  m_nFlags = nFlags;

  CThreadHandle* pHandle = CThreadHandle::Create();
  auto* pBlock = pHandle != nullptr ? new (std::nothrow) StartBlock{this, pHandle} : nullptr;
  if (pBlock == nullptr) {
    if (pHandle != nullptr) pHandle->Release();
    return StatusFromSystemError(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  pHandle->AddRef();  // the thread's reference; the object keeps the first
  // This reference keeps the object alive while Run executes, even if every outside reference
  // goes; OnThreadEnd gives it back.
  AddRef();           // the thread's reference to the object
  // Cleared before the thread exists, so a stop signalled during an earlier run cannot end the new
  // one at once.
  platform::ResetEvent(m_hStopEvent);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached, so nothing joins the thread; its end is observed through the handle's end event
  // instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &CThreadBase::Entry, pBlock);
  pthread_attr_destroy(&attr);
  // On failure every reference taken above is undone: two Releases for the handle's creator and
  // thread references, then the object's extra one.
  if (rc != 0) {
    delete pBlock;
    pHandle->Release();
    pHandle->Release();
    lock.Unlock();
    Release();  // last, as it may destroy the object
    return StatusFromErrno(rc);
  }
  // Waiting here lets m_dwThreadId be set before Start returns, so IsCurrentThread checks work
  // right away.
  pHandle->WaitForThreadId();
  m_pThreadHandle = pHandle;
  m_dwThreadId = pHandle->GetThreadId();
  return Z_OK;
}

void* CThreadBase::Entry(void* pArgument) {
  auto* pBlock = static_cast<StartBlock*>(pArgument);
  CThreadBase* pObject = pBlock->pObject;
  CThreadHandle* pHandle = pBlock->pHandle;
  delete pBlock;
  pHandle->PublishThreadId(platform::GetCurrentThreadId());
  try {
    const int32_t nExitCode = pObject->Run(pObject->GetParameter());
    pObject->SetExitCode(nExitCode);
    pObject->SignalStop();
    pObject->OnThreadEnd();  // the object may be gone after this
  } catch (...) {
    // A failing procedure ends the thread without the normal end steps; only
    // its exit code is recorded.
    pObject->SetExitCode(Z_FAIL);
  }
  // The handle is marked ended only after OnThreadEnd, so WaitForEnd waiters are released once the
  // object has dropped its thread reference; the handle stays valid because this thread still
  // holds one.
  pHandle->MarkEnded();
  pHandle->Release();
  return nullptr;
}

void CThreadBase::OnThreadEnd() {
  {
    CSingleLock lock(&m_cs);
    // Also sets the ready event, so a StartAndWaitReady caller is released even if Run never
    // called SignalReady.
    if (m_hReadyEvent != nullptr) platform::SetEvent(m_hReadyEvent);
  }
  Release();
}

ZRESULT CThreadBase::StartAndWaitReady(HANDLE hReadyEvent, uint32_t nTimeoutMs, uintptr_t nParameter, uint32_t nFlags) {
  const ZRESULT nReady = SetReadyEvent(hReadyEvent);
  if (nReady != Z_OK) return nReady;
  HANDLE hReady = GetReadyEvent();
  const ZRESULT nStatus = Start(nParameter, nFlags);
  // The wait's result is not checked: a timeout still returns the start status.
  if (nStatus == Z_OK) platform::WaitForSingleObject(hReady, nTimeoutMs);
  return nStatus;
}

ZRESULT CThreadBase::SetReadyEvent(HANDLE hEvent) {
  if (hEvent == nullptr) {
    hEvent = platform::CreateEvent(true, false);
    if (hEvent == nullptr) return StatusFromSystemError(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  CSingleLock lock(&m_cs);
  if (m_hReadyEvent != nullptr && m_hReadyEvent != hEvent) platform::CloseEvent(m_hReadyEvent);
  m_hReadyEvent = hEvent;
  return Z_OK;
}

ZRESULT CThreadBase::SignalReady() {
  CSingleLock lock(&m_cs);
  if (m_hReadyEvent == nullptr) return static_cast<ZRESULT>(platform::ERROR_INVALID_HANDLE);
  platform::SetEvent(m_hReadyEvent);
  return Z_OK;
}

ZRESULT CThreadBase::SignalStop() {
  CSingleLock lock(&m_cs);
  if (m_hStopEvent != nullptr) platform::SetEvent(m_hStopEvent);
  return Z_OK;
}

uint32_t CThreadBase::WaitForEnd(uint32_t nTimeoutMs, bool& bOwnThread) {
  CThreadHandle* pHandle;
  {
    CSingleLock lock(&m_cs);
    pHandle = m_pThreadHandle;
    bOwnThread = pHandle != nullptr && pHandle->IsCurrentThread();
    if (pHandle == nullptr || bOwnThread) return platform::kWaitObject0;
    pHandle->AddRef();
  }
  const uint32_t nWait = platform::WaitForSingleObject(pHandle->GetEndEvent(), nTimeoutMs);
  pHandle->Release();
  // Any result other than a timeout, including a failed wait, is reported as ended.
  return nWait == platform::kWaitTimeout ? nWait : platform::kWaitObject0;
}

bool CThreadBase::IsRunning(uint32_t nTimeoutMs) {
  bool bOwnThread = false;
  const uint32_t nWait = WaitForEnd(nTimeoutMs, bOwnThread);
  return bOwnThread || nWait == platform::kWaitTimeout;
}

int32_t CThreadBase::WaitForExit(uint32_t nTimeoutMs) {
  bool bOwnThread = false;
  const uint32_t nWait = WaitForEnd(nTimeoutMs, bOwnThread);
  if (bOwnThread) return 0;
  // No forced end: the overdue thread keeps its references and ends on its own.
  if (nWait == platform::kWaitTimeout) SignalStop();
  // 1 both when the thread ended and when the wait timed out; 0 only for a call from the thread
  // itself.
  return 1;
}

ZRESULT CThreadBase::SetPriority(int nPriority) {
  const uint32_t nId = GetThreadId();
  if (nId == 0) return StatusFromSystemError(platform::ERROR_INVALID_HANDLE);
  // Each step of the original scale is worth five nice levels.
  const int nNice = std::clamp(-nPriority * 5, -20, 19);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(nId), nNice) != 0) return StatusFromErrno(errno);
  return Z_OK;
}

HANDLE CThreadBase::GetStopEvent() { return Read(m_hStopEvent); }
HANDLE CThreadBase::GetReadyEvent() { return Read(m_hReadyEvent); }
void CThreadBase::SetExitCode(int32_t nExitCode) { Write(m_nExitCode, nExitCode); }
int32_t CThreadBase::GetExitCode() { return Read(m_nExitCode); }
void CThreadBase::SetParameter(uintptr_t nParameter) { Write(m_pParameter, nParameter); }
uintptr_t CThreadBase::GetParameter() { return Read(m_pParameter); }
uint32_t CThreadBase::GetThreadId() { return Read(m_dwThreadId); }
uint32_t CThreadBase::GetFlags() { return Read(m_nFlags); }

void CThreadBase::ReleaseHandleLocked() {
  if (m_pThreadHandle != nullptr) m_pThreadHandle->Release();
  m_pThreadHandle = nullptr;
}

void CThreadBase::Shutdown() {
  SignalStop();
  bool bOwnThread = false;
  WaitForEnd(kShutdownWaitMs, bOwnThread);
  CSingleLock lock(&m_cs);
  // Both events are closed under the lock and their pointers cleared, so a later Start creates a
  // new stop event.
  for (HANDLE* p : {&m_hStopEvent, &m_hReadyEvent}) {
    if (*p != nullptr) platform::CloseEvent(*p);
    *p = nullptr;
  }
  // Drops the object's reference to the handle; a thread still running keeps its own, so the
  // handle outlives the object.
  ReleaseHandleLocked();
}

}  // namespace zop
