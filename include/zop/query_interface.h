// A ready-made IQueryInterface for objects that want to be registered in an
// interface registry: derive from it next to the interfaces the object
// implements and add each view in the constructor:
//
//   class CMyFactory : public IPluginFactory, public CQueryInterface {
//    public:
//     CMyFactory() { AddView<IPluginFactory>(IID_PluginFactory, this); }
//   };
//
// There is one reference count per object, so the reference handed out with a
// view is a reference on the whole object.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "zop/IInterfaceFactory.h"

namespace zop {

class CQueryInterface : public IQueryInterface {
 public:
  ZRESULT QueryInterface(GUID iid, void** ppInterface) override {
    if (ppInterface == nullptr) return Z_FAIL;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_views) {
      if (std::memcmp(&entry.iid, &iid, sizeof(GUID)) == 0) {
        AddRef();
        *ppInterface = entry.pView;
        return Z_OK;
      }
    }
    return Z_FAIL;
  }

  ZRESULT AddInterface(GUID iid, void* pInterface) override {
    if (pInterface == nullptr) return Z_FAIL;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_views) {
      if (std::memcmp(&entry.iid, &iid, sizeof(GUID)) == 0) return Z_FAIL;
    }
    m_views.push_back({iid, pInterface});
    return Z_OK;
  }

  // Adds the view with the pointer adjusted to the interface I.
  template <class I, class T>
  ZRESULT AddView(const GUID& iid, T* pObject) {
    return AddInterface(iid, static_cast<void*>(static_cast<I*>(pObject)));
  }

 private:
  struct Entry {
    GUID iid;
    void* pView;
  };
  std::mutex m_lock;
  std::vector<Entry> m_views;
};

}  // namespace zop
