// The interface registry: objects registered by identifier, globally or per
// item number, and subscriptions to identifiers. One instance serves a module
// (the plug-in's own, created at load, or a host's).
// See docs/boundary.md
#pragma once

#include <map>
#include <memory>

#include "boundary/guid.h"
#include "boundary/register_interface.h"
#include "support/critical_section.h"
#include "zop/IInterfaceFactory.h"

namespace zop {

class CInterfaceFactory : public CBaseInterface<CInterfaceFactory, IInterfaceFactory> {
 public:
  CInterfaceFactory() = default;
  CInterfaceFactory(const CInterfaceFactory&) = delete;
  CInterfaceFactory& operator=(const CInterfaceFactory&) = delete;
  // Gives back the references held for registered objects.
  ~CInterfaceFactory() override;

  ZRESULT QueryInterface(GUID iid, void** ppInterface) override;
  ZRESULT QueryInterfaceByID(GUID iid, void** ppInterface, uint32_t nID) override;
  ZRESULT AddAndAttachInterface(GUID iid, IQueryInterface* pObject) override;
  ZRESULT GetInterface(GUID iid, void** ppInterface) override;
  ZRESULT AddInterface(GUID iid, IQueryInterface* pObject) override;
  ZRESULT AddInterfaceByID(GUID iid, IQueryInterface* pObject, uint32_t nID) override;
  ZRESULT ReplaceInterface(GUID iid, IQueryInterface* pObject) override;
  ZRESULT ReplaceInterfaceByID(GUID iid, IQueryInterface* pObject, uint32_t nID) override;
  ZRESULT RemoveInterface(GUID iid) override;
  ZRESULT RemoveInterfaceByID(GUID iid, uint32_t nID) override;

  ZRESULT AddSink(GUID iid, IUnknownInterface* pSink) override;
  ZRESULT AddSinkForKey(GUID iid, IUnknownInterface* pSink, uint32_t nKey) override;
  ZRESULT RemoveSink(GUID iid, IUnknownInterface* pSink) override;
  ZRESULT RemoveSinkForKey(GUID iid, IUnknownInterface* pSink, uint32_t nKey) override;
  ZRESULT AddWindow(GUID iid, HWND hWnd) override;
  ZRESULT AddWindowForKey(GUID iid, HWND hWnd, uint32_t nKey) override;
  ZRESULT RemoveWindow(GUID iid, HWND hWnd) override;
  ZRESULT RemoveWindowForKey(GUID iid, HWND hWnd, uint32_t nKey) override;
  ZRESULT PostMessage(GUID iid, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override;
  ZRESULT PostMessageForKey(GUID iid, uint32_t nMessage, intptr_t lParam, uint32_t nKey, BOOL bAlsoToAll) override;
  ZRESULT SendMessage(GUID iid, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override;
  ZRESULT SendMessageForKey(GUID iid, uint32_t nMessage, intptr_t lParam, uint32_t nKey, BOOL bAlsoToAll) override;

  ZRESULT PostEvent(IQueryInterface* pObject, uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey,
                    BOOL bAlsoToAll) override;
  ZRESULT SendEvent(IQueryInterface* pObject, uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey,
                    BOOL bAlsoToAll) override;

 private:
  using ObjectMap = std::map<CGUID, IQueryInterface*>;
  enum class Pending { kCreate, kExisting, kNone };

  // Runs op on the registered object's IRegisterInterface, or (when nothing is
  // registered and pending says so) on the pending holder for iid.
  template <class Op>
  ZRESULT Subscribe(GUID iid, Pending pending, Op op);
  static ZRESULT DeliverTo(IRegisterInterface& r, bool bSend, uint32_t nMessage, uintptr_t wParam, intptr_t lParam,
                           uint32_t nKey, BOOL bAlsoToAll);
  static ZRESULT Deliver(IQueryInterface* pObject, bool bSend, uint32_t nMessage, uintptr_t wParam, intptr_t lParam,
                         uint32_t nKey, BOOL bAlsoToAll);
  void AttachPending(GUID iid, IQueryInterface* pObject);

  ObjectMap m_interfaces;
  std::map<uint32_t, std::unique_ptr<ObjectMap>> m_itemInterfaces;
  std::map<CGUID, std::unique_ptr<CRegisterInterface>> m_pending;
  // Recursive, so an object released under a lock may call back into the
  // registry.
  CriticalSection m_csInterfaces;
  CriticalSection m_csItems;
  CriticalSection m_csPending;
};

// The object's IRegisterInterface view, or null; the caller releases it.
IRegisterInterface* QueryRegisterInterface(IQueryInterface* pObject);

}  // namespace zop
