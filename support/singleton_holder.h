// Holders of the module's lazily created singletons: a lock, a ready flag and
// the instance. GetSingleton creates the object on first use and hands out
// counted references; ReleaseSingleton gives one back and destroys the object
// at zero.
#pragma once

#include <atomic>
#include <new>

#include "platform/errors.h"
#include "support/critical_section.h"
#include "zop/types.h"
#include "zop/unknown.h"

namespace zop {

// T derives from CBaseInterface<T, I>: it is counted and InitInstance() is
// its initialisation, run once after creation (non-zero refuses the object).
template <class T, class I>
class CSingletonHolder {
 public:
  CSingletonHolder() { m_bReady.store(1, std::memory_order_release); }
  CSingletonHolder(const CSingletonHolder&) = delete;
  CSingletonHolder& operator=(const CSingletonHolder&) = delete;

  ZRESULT GetSingleton(I** ppInterface) {
    if (ppInterface == nullptr || !IsReady()) return Z_FAIL;
    CSingleLock lock(&m_cs);
    // An object whose count already reached zero is on its way out (its last
    // reference was given back outside the holder): it is replaced.
    if (m_pInstance == nullptr || !TryAddRef(m_pInstance)) {
      const ZRESULT nStatus = Create();
      if (nStatus != Z_OK) return nStatus;
    }
    *ppInterface = static_cast<I*>(m_pInstance);
    return Z_OK;
  }

  ZRESULT ReleaseSingleton(I* pInterface) {
    if (pInterface == nullptr || !IsReady()) return Z_FAIL;
    CSingleLock lock(&m_cs);
    if (m_pInstance == nullptr) return Z_FAIL;
    if (m_pInstance->m_nRefCount.fetch_sub(1) - 1 == 0) {
      T* p = m_pInstance;
      m_pInstance = nullptr;
      delete p;
    }
    return Z_OK;
  }

  // Called by a dying object that may have been released outside the holder
  // (for example by its own worker thread), so the holder never keeps a
  // pointer to freed memory.
  void Forget(const T* p) {
    CSingleLock lock(&m_cs);
    if (m_pInstance == p) m_pInstance = nullptr;
  }

  bool IsReady() const { return m_bReady.load(std::memory_order_acquire) == 1; }

 private:
  static bool TryAddRef(T* p) {
    int32_t n = p->m_nRefCount.load();
    while (n > 0) {
      if (p->m_nRefCount.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }

  ZRESULT Create() {
    T* p = new (std::nothrow) T;
    if (p == nullptr) {
      platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
      return static_cast<ZRESULT>(platform::ERROR_NOT_ENOUGH_MEMORY);
    }
    m_pInstance = p;
    p->m_nRefCount.fetch_add(1);
    const int32_t nInit = p->InitInstance();
    if (nInit != 0) {
      m_pInstance = nullptr;
      delete p;
      return nInit;
    }
    return Z_OK;
  }

  CriticalSection m_cs;
  std::atomic<int32_t> m_bReady{0};
  T* m_pInstance = nullptr;
};

}  // namespace zop
