// The three ways the plug-in holds an interface: the host's registry, one host
// interface taken from it by identifier, and one of the plug-in's own
// singletons. Each holds exactly one pointer and gives it back exactly once:
// the destructor takes it with an atomic exchange.
// See docs/boundary.md
#pragma once

#include <atomic>
#include <cstdint>

#include "zop/IInterfaceFactory.h"
#include "zop/types.h"
#include "zop/unknown.h"

namespace zop {

// LoadFactory / ReleaseFactory of the main executable, looked up at every
// call. Z_FAIL when the executable does not export them.
ZRESULT LoadHostFactory(void** ppFactory);
ZRESULT ReleaseHostFactory(void* pFactory);

namespace detail {
template <class I>
I* TakePointer(I*& p) {
  return std::atomic_ref<I*>(p).exchange(nullptr);
}
template <class I>
I* ValidOrNull(I* p) {
  return IsValidInterface(p) ? p : nullptr;
}
}  // namespace detail

// The host's interface registry, loaded on construction.
template <class I>
class CInterfaceLoaderSmartPointer {
 public:
  CInterfaceLoaderSmartPointer() {
    void* p = nullptr;
    if (LoadHostFactory(&p) == Z_OK) m_p = static_cast<I*>(p);
  }
  ~CInterfaceLoaderSmartPointer() {
    if (I* p = detail::TakePointer(m_p)) ReleaseHostFactory(p);
  }
  CInterfaceLoaderSmartPointer(const CInterfaceLoaderSmartPointer&) = delete;
  CInterfaceLoaderSmartPointer& operator=(const CInterfaceLoaderSmartPointer&) = delete;

  operator I*() const { return m_p; }  // NOLINT: tests whether anything was obtained
  I* operator->() const { return detail::ValidOrNull(m_p); }
  bool operator!() const { return !IsValidInterface(m_p); }

 private:
  I* m_p = nullptr;
};

// One host interface, obtained from the host's registry by identifier (and
// item number for interfaces that exist per download). Holds one reference.
template <class I>
class CFactorySmartPointer {
 public:
  explicit CFactorySmartPointer(const GUID& iid) { Obtain(iid, nullptr); }
  CFactorySmartPointer(const GUID& iid, uint32_t nID) { Obtain(iid, &nID); }
  ~CFactorySmartPointer() {
    if (I* p = detail::TakePointer(m_p)) p->Release();
  }
  CFactorySmartPointer(const CFactorySmartPointer&) = delete;
  CFactorySmartPointer& operator=(const CFactorySmartPointer&) = delete;

  operator I*() const { return m_p; }  // NOLINT: tests whether anything was obtained
  I* operator->() const { return detail::ValidOrNull(m_p); }

 private:
  // The registry's result code is not looked at: success shows only in the
  // pointer it stores.
  void Obtain(const GUID& iid, const uint32_t* pID) {
    void* pFactory = nullptr;
    LoadHostFactory(&pFactory);
    auto* pRegistry = static_cast<IInterfaceFactory*>(pFactory);
    if (IsValidInterface(pRegistry)) {
      void* pView = nullptr;
      if (pID == nullptr) {
        pRegistry->QueryInterface(iid, &pView);
      } else {
        pRegistry->QueryInterfaceByID(iid, &pView, *pID);
      }
      m_p = static_cast<I*>(pView);
    }
    if (IInterfaceFactory* p = detail::TakePointer(pRegistry)) ReleaseHostFactory(p);
  }

  I* m_p = nullptr;
};

// One reference on a singleton of the plug-in's, taken from its holder and
// given back to it. Holder is a CSingletonHolder of the implementing class.
template <class I, class Holder>
class CInterfaceSmartPointer {
 public:
  explicit CInterfaceSmartPointer(Holder& holder) : m_holder(holder) { m_holder.GetSingleton(&m_p); }
  ~CInterfaceSmartPointer() {
    if (I* p = detail::TakePointer(m_p)) m_holder.ReleaseSingleton(p);
  }
  CInterfaceSmartPointer(const CInterfaceSmartPointer&) = delete;
  CInterfaceSmartPointer& operator=(const CInterfaceSmartPointer&) = delete;

  operator I*() const { return m_p; }  // NOLINT: tests whether anything was obtained
  I* operator->() const { return detail::ValidOrNull(m_p); }

 private:
  Holder& m_holder;
  I* m_p = nullptr;
};

}  // namespace zop
