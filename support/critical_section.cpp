/*
 * Implements the recursive section, which records each acquiring thread's id, and the scoped lock
 * over either the interface or a bare section.
 */
#include "support/critical_section.h"

#include "platform/system.h"

namespace zop {

void CriticalSection::Lock() {
  m_section.lock();
  m_nOwnerThreadId.store(platform::GetCurrentThreadId(), std::memory_order_relaxed);
}

void CriticalSection::Unlock() { m_section.unlock(); }

CSingleLock::CSingleLock(ICriticalSection* pSection) : m_pSection(pSection) {
  // A null section leaves the lock unheld, so Unlock and the destructor do nothing.
  if (m_pSection == nullptr) return;
  m_pSection->Lock();
  m_bLocked = true;
}

CSingleLock::CSingleLock(RawCriticalSection& section) : m_pRaw(&section) {
  m_pRaw->lock();
  m_bLocked = true;
}

void CSingleLock::Unlock() {
  if (!m_bLocked) return;
  if (m_pSection != nullptr)
    m_pSection->Unlock();
  else
    m_pRaw->unlock();
  m_bLocked = false;
}

}  // namespace zop
