// The reference-counting scheme every host-facing object shares: one common
// header, destroy-at-zero AddRef/Release, and the empty interface base.
#pragma once

#include <atomic>
#include <cstdint>

#include "zop/types.h"

namespace zop {

constexpr uint32_t kObjectSignature = 0x46414259u;

// The common header, present exactly once in every counted object. Its table
// holds only the deleting destructor; the destructor clears the alive flag and
// the signature so that a stale pointer can be recognised.
class IUnknownSmartPointer {
 public:
  virtual ~IUnknownSmartPointer() {
    // Volatile stores: the object's lifetime ends here, and plain stores would
    // be dropped by the optimiser as dead, leaving a destroyed object looking
    // alive.
    *const_cast<volatile uint8_t*>(&m_bAlive) = 0;
    *const_cast<volatile uint32_t*>(&m_nSignature) = 0;
  }

  std::atomic<int32_t> m_nRefCount{0};
  uint32_t m_nSignature = kObjectSignature;
  uint8_t m_bAlive = 1;
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));

class IUnknownAutoDestroy : public virtual IUnknownSmartPointer {
 public:
  virtual int32_t AddRef() { return m_nRefCount.fetch_add(1) + 1; }

  virtual int32_t Release() {
    const int32_t n = m_nRefCount.fetch_sub(1) - 1;
    if (n != 0) return n;
    try {
      delete static_cast<IUnknownSmartPointer*>(this);
    } catch (...) {
    }
    return 0;
  }
};

// Base of every host-facing interface; contributes no operation of its own.
class IUnknownInterface : public virtual IUnknownAutoDestroy, public virtual IUnknownSmartPointer {};

// Marker base of the plug-in's own singleton interfaces.
template <class I>
class IBaseInterface : public virtual IUnknownInterface {};

// Implementation base of the plug-in's interfaces. InitInstance is the
// initialisation a singleton holder runs once after creating the object.
template <class C, class I>
class CBaseInterface : public I {
 public:
  int32_t InitInstance() { return 0; }
};

// Valid: not null, alive, and carrying the signature.
inline bool IsValidObject(const IUnknownSmartPointer* p) {
  return p != nullptr && p->m_bAlive == 1 && p->m_nSignature == kObjectSignature;
}

template <class I>
inline bool IsValidInterface(I* p) {
  return p != nullptr && IsValidObject(static_cast<const IUnknownSmartPointer*>(p));
}

}  // namespace zop
