// The interface registry through which independently built modules exchange
// reference-counted interfaces, and the two views a registered object offers.
// The order of the operations is the order of the interface tables and must
// not change.
#pragma once

#include <cstdint>

#include "zop/types.h"
#include "zop/unknown.h"

namespace zop::platform {
// Message targets stand in for windows (platform/window.h declares the same).
struct HWND__;
using HWND = HWND__*;
}  // namespace zop::platform

namespace zop {

using HWND = platform::HWND;

// Key value meaning "no key" in the keyed message operations.
constexpr uint32_t kNoKey = 0xFFFFFFFFu;

// Every registrable object offers this view: its own table from identifier to
// the interface views it implements.
class IQueryInterface : public virtual IUnknownInterface {
 public:
  // Found: adds one reference, stores the view and returns 0. Otherwise
  // Z_FAIL and *ppInterface is left unchanged.
  virtual ZRESULT QueryInterface(GUID iid, void** ppInterface) = 0;
  // Adds (identifier, view); no reference is taken. Z_FAIL for a null view or
  // an identifier already present.
  virtual ZRESULT AddInterface(GUID iid, void* pInterface) = 0;
};

// Subscriptions of sinks (callback interfaces) and windows, plain and per key.
// A sink added is held with one reference until it is removed; a window must
// exist when it is added. Removing what was never added fails.
class IRegisterInterface : public virtual IUnknownInterface {
 public:
  virtual ZRESULT AddSink(IUnknownInterface* pSink) = 0;
  virtual ZRESULT RemoveSink(IUnknownInterface* pSink) = 0;
  virtual ZRESULT AddWindow(HWND hWnd) = 0;
  virtual ZRESULT RemoveWindow(HWND hWnd) = 0;
  virtual ZRESULT PostToWindows(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) = 0;
  virtual ZRESULT SendToWindows(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) = 0;

  virtual ZRESULT AddSinkForKey(IUnknownInterface* pSink, uint32_t nKey) = 0;
  virtual ZRESULT RemoveSinkForKey(IUnknownInterface* pSink, uint32_t nKey) = 0;
  virtual ZRESULT AddWindowForKey(HWND hWnd, uint32_t nKey) = 0;
  virtual ZRESULT RemoveWindowForKey(HWND hWnd, uint32_t nKey) = 0;
  virtual ZRESULT PostToWindowsForKey(uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey) = 0;
  virtual ZRESULT SendToWindowsForKey(uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey) = 0;

  // Iteration over the sinks. Between BeginIteration and EndIteration the
  // positions stay stable: a sink removed meanwhile leaves an empty slot
  // (GetSink yields null there) until the last iteration ends.
  virtual ZRESULT BeginIteration() = 0;
  virtual ZRESULT EndIteration() = 0;
  // The sink at a position of the plain list (nKey == kNoKey) or of a key's
  // list, with one reference added for the caller; Z_FAIL past the end.
  virtual ZRESULT GetSink(uint32_t nKey, uint32_t nIndex, IUnknownInterface** ppSink) = 0;
  virtual uint32_t GetSinkCount(uint32_t nKey) = 0;
};

// The registry. Identifiers are passed by value; results are Z_OK or Z_FAIL
// unless stated.
class IInterfaceFactory : public IBaseInterface<IInterfaceFactory> {
 public:
  // Found: the object's view with one reference added for the caller.
  virtual ZRESULT QueryInterface(GUID iid, void** ppInterface) = 0;
  virtual ZRESULT QueryInterfaceByID(GUID iid, void** ppInterface, uint32_t nID) = 0;
  // AddInterface, then hands the subscriptions made before registration to
  // the object's own IRegisterInterface. When AddInterface fails its result
  // is returned and the subscriptions stay waiting for a later registration.
  virtual ZRESULT AddAndAttachInterface(GUID iid, IQueryInterface* pObject) = 0;
  // The same as QueryInterface.
  virtual ZRESULT GetInterface(GUID iid, void** ppInterface) = 0;
  // The registry holds one reference on the object while it is registered.
  // Z_FAIL, and no reference kept, for an object that does not offer the
  // identifier or an identifier (for that item) already registered.
  virtual ZRESULT AddInterface(GUID iid, IQueryInterface* pObject) = 0;
  virtual ZRESULT AddInterfaceByID(GUID iid, IQueryInterface* pObject, uint32_t nID) = 0;
  // Remove, then Add: the result is that of the Add.
  virtual ZRESULT ReplaceInterface(GUID iid, IQueryInterface* pObject) = 0;
  virtual ZRESULT ReplaceInterfaceByID(GUID iid, IQueryInterface* pObject, uint32_t nID) = 0;
  // Give back the registry's reference (and, for RemoveInterface, drop the
  // subscriptions waiting for the identifier). Always Z_OK, also when
  // nothing was registered.
  virtual ZRESULT RemoveInterface(GUID iid) = 0;
  virtual ZRESULT RemoveInterfaceByID(GUID iid, uint32_t nID) = 0;

  // Subscriptions: forwarded to the registered object's IRegisterInterface
  // (Z_FAIL when it offers none), or kept until the identifier is registered
  // with AddAndAttachInterface; removing from an identifier with neither fails.
  virtual ZRESULT AddSink(GUID iid, IUnknownInterface* pSink) = 0;
  virtual ZRESULT AddSinkForKey(GUID iid, IUnknownInterface* pSink, uint32_t nKey) = 0;
  virtual ZRESULT RemoveSink(GUID iid, IUnknownInterface* pSink) = 0;
  virtual ZRESULT RemoveSinkForKey(GUID iid, IUnknownInterface* pSink, uint32_t nKey) = 0;
  virtual ZRESULT AddWindow(GUID iid, HWND hWnd) = 0;
  virtual ZRESULT AddWindowForKey(GUID iid, HWND hWnd, uint32_t nKey) = 0;
  virtual ZRESULT RemoveWindow(GUID iid, HWND hWnd) = 0;
  virtual ZRESULT RemoveWindowForKey(GUID iid, HWND hWnd, uint32_t nKey) = 0;
  // Messages to the windows subscribed to a registered identifier; Z_FAIL
  // when the identifier is not registered or its object offers no
  // subscriptions.
  virtual ZRESULT PostMessage(GUID iid, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) = 0;
  virtual ZRESULT PostMessageForKey(GUID iid, uint32_t nMessage, intptr_t lParam, uint32_t nKey, BOOL bAlsoToAll) = 0;
  virtual ZRESULT SendMessage(GUID iid, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) = 0;
  virtual ZRESULT SendMessageForKey(GUID iid, uint32_t nMessage, intptr_t lParam, uint32_t nKey, BOOL bAlsoToAll) = 0;

  // Messages to the windows subscribed to an object given directly (Z_FAIL
  // when it offers no subscriptions). With a key (not kNoKey) the key's
  // windows receive the key as wParam; the plain windows receive the message
  // only with bAlsoToAll (wParam the key when one was given).
  virtual ZRESULT PostEvent(IQueryInterface* pObject, uint32_t nMessage, uintptr_t wParam, intptr_t lParam,
                            uint32_t nKey, BOOL bAlsoToAll) = 0;
  virtual ZRESULT SendEvent(IQueryInterface* pObject, uint32_t nMessage, uintptr_t wParam, intptr_t lParam,
                            uint32_t nKey, BOOL bAlsoToAll) = 0;
};

}  // namespace zop
