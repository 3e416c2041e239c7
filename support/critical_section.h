// The one locking primitive of the native code: a recursive lock that
// remembers which thread last took it, and a scoped lock over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zop {

class ICriticalSection {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;

 protected:
  ~ICriticalSection() = default;
};

// A bare section for code that locks without going through the interface.
using RawCriticalSection = std::recursive_mutex;

class CriticalSection : public ICriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  virtual ~CriticalSection() = default;

  // Recursive for the thread that holds it.
  void Lock() override;
  void Unlock() override;
  // Kernel id of the thread that last acquired the section (0: never).
  uint32_t GetOwningThreadId() const { return m_nOwnerThreadId.load(std::memory_order_relaxed); }

 private:
  RawCriticalSection m_section;
  std::atomic<uint32_t> m_nOwnerThreadId{0};
};

// Holds the lock from construction until destruction or an early Unlock.
// Works over the interface or over a bare section.
class CSingleLock {
 public:
  explicit CSingleLock(ICriticalSection* pSection);
  explicit CSingleLock(RawCriticalSection& section);
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;
  ~CSingleLock() { Unlock(); }

  // Releases only when held, so an early release and the destructor never
  // leave the section twice.
  void Unlock();
  bool IsLocked() const { return m_bLocked; }

 private:
  ICriticalSection* m_pSection = nullptr;
  RawCriticalSection* m_pRaw = nullptr;
  bool m_bLocked = false;
};

}  // namespace zop
