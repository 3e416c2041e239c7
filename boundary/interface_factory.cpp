/*
 * Keeps objects by interface GUID in a global table and in per-item tables keyed by a numeric ID,
 * each entry holding the one reference that its object's own QueryInterface added when it was
 * registered. Queries hand out a further reference through the object, and Remove or the
 * destructor gives the held one back with Release. Sink and window subscriptions go to the
 * registered object's IRegisterInterface view, or, while the identifier is absent, to a pending
 * CRegisterInterface that AddAndAttachInterface copies into the object when it arrives. Where two
 * locks are taken, m_csInterfaces comes before m_csPending.
 */
#include "boundary/interface_factory.h"

#include "support/tracer.h"
#include "zop/iids.h"

namespace zop {

// Returns null for a null object or a refused query; a non-null result carries the reference the
// query added, which the caller gives back with Release, as RegisterView does.
IRegisterInterface* QueryRegisterInterface(IQueryInterface* pObject) {
  if (pObject == nullptr) return nullptr;
  void* pView = nullptr;
  if (pObject->QueryInterface(IID_Register, &pView) != Z_OK) return nullptr;
  return static_cast<IRegisterInterface*>(pView);
}

namespace {

// Releases an IRegisterInterface view at scope exit.
class RegisterView {
 public:
  explicit RegisterView(IQueryInterface* pObject) : m_p(QueryRegisterInterface(pObject)) {}
  RegisterView(const RegisterView&) = delete;
  RegisterView& operator=(const RegisterView&) = delete;
  ~RegisterView() {
    if (m_p != nullptr) m_p->Release();
  }
  IRegisterInterface* get() const { return m_p; }

 private:
  IRegisterInterface* m_p;
};

// The registry's reference on an object is the one its own QueryInterface
// added when the object was checked; it is given back through that view.
bool TakeReference(IQueryInterface* pObject, GUID iid) {
  if (pObject == nullptr) return false;
  void* pView = nullptr;
  return pObject->QueryInterface(iid, &pView) == Z_OK;
}

// Takes back the reference the check added, without ever destroying the
// object: the caller may hold it with a count of 0 and still owns it.
void UndoReference(IQueryInterface* pObject) { pObject->m_nRefCount.fetch_sub(1); }

// The key is the CGUID, ordered byte-wise; an absent identifier gives null, and this find never
// inserts.
IQueryInterface* Lookup(const std::map<CGUID, IQueryInterface*>& objects, GUID iid) {
  auto it = objects.find(CGUID(iid));
  return it == objects.end() ? nullptr : it->second;
}

}  // namespace

// Gives back the one reference held for each entry of both tables; the per-ID maps themselves are
// freed by their unique_ptr.
CInterfaceFactory::~CInterfaceFactory() {
  for (auto& [iid, pObject] : m_interfaces) {
    if (pObject != nullptr) pObject->Release();
  }
  for (auto& [nID, pObjects] : m_itemInterfaces) {
    for (auto& [iid, pObject] : *pObjects) {
      if (pObject != nullptr) pObject->Release();
    }
  }
}

// An absent identifier is not entered into the table: an empty entry would be
// invisible anyway and would only make the table grow with every new query.
ZRESULT CInterfaceFactory::QueryInterface(GUID iid, void** ppInterface) {
  if (ppInterface == nullptr) return Z_FAIL;
  CSingleLock lock(&m_csInterfaces);
  IQueryInterface* pObject = Lookup(m_interfaces, iid);
  // The lock stays held through the object's QueryInterface, so a concurrent RemoveInterface
  // cannot release the object mid-call; the caller gets its own reference and the table keeps its
  // one.
  return pObject == nullptr ? Z_FAIL : pObject->QueryInterface(iid, ppInterface);
}

ZRESULT CInterfaceFactory::GetInterface(GUID iid, void** ppInterface) { return QueryInterface(iid, ppInterface); }

ZRESULT CInterfaceFactory::QueryInterfaceByID(GUID iid, void** ppInterface, uint32_t nID) {
  if (ppInterface == nullptr) return Z_FAIL;
  CSingleLock lock(&m_csItems);
  auto item = m_itemInterfaces.find(nID);
  // A missing ID and a missing interface are traced as find(1) and find(2), so the log tells which
  // lookup failed.
  if (item == m_itemInterfaces.end()) {
    CGUID text(iid);
    TraceInfo(u"[CInterfaceFactory::QueryInterfaceByID] __Error find(1) interface %s for ID %d", text.Format(), nID);
    return Z_FAIL;
  }
  IQueryInterface* pObject = Lookup(*item->second, iid);
  if (pObject == nullptr) {
    CGUID text(iid);
    TraceInfo(u"[CInterfaceFactory::QueryInterfaceByID] __Error find(2) interface %s for ID %d", text.Format(), nID);
    return Z_FAIL;
  }
  return pObject->QueryInterface(iid, ppInterface);
}

// A refused registration takes back the reference the check added, so that the
// caller's object is not kept alive by a registry that does not hold it.
ZRESULT CInterfaceFactory::AddInterface(GUID iid, IQueryInterface* pObject) {
  CGUID text(iid);
  // Fails for a null object or one that refuses iid; nothing was added then, so nothing is undone.
  if (!TakeReference(pObject, iid)) {
    TraceInfo(u"[CInterfaceFactory::AddInterface] ___Error Interface %s is ilegal", text.Format());
    return Z_FAIL;
  }
  CSingleLock lock(&m_csInterfaces);
  // operator[] makes a null slot for a new key, which is filled below; a non-null slot means the
  // identifier is already registered, and the first object keeps it.
  IQueryInterface*& pSlot = m_interfaces[text];
  if (pSlot != nullptr) {
    TraceInfo(u"[CInterfaceFactory::AddInterface] ___Error Interface %s already exists", text.Format());
    UndoReference(pObject);
    return Z_FAIL;
  }
  pSlot = pObject;
  return Z_OK;
}

ZRESULT CInterfaceFactory::AddInterfaceByID(GUID iid, IQueryInterface* pObject, uint32_t nID) {
  CGUID text(iid);
  if (!TakeReference(pObject, iid)) {
    TraceInfo(u"[CInterfaceFactory::AddInterfaceByID] ___Error Interface %s is ilegal", text.Format());
    return Z_FAIL;
  }
  CSingleLock lock(&m_csItems);
  // The per-ID map is made on the first registration for nID; RemoveInterfaceByID erases it when
  // its last entry goes.
  std::unique_ptr<ObjectMap>& pObjects = m_itemInterfaces[nID];
  if (!pObjects) pObjects = std::make_unique<ObjectMap>();
  IQueryInterface*& pSlot = (*pObjects)[text];
  if (pSlot != nullptr) {
    TraceInfo(u"[CInterfaceFactory::AddInterfaceByID] ___Error Interface %s for ID %d already exists", text.Format(),
              nID);
    UndoReference(pObject);
    return Z_FAIL;
  }
  pSlot = pObject;
  return Z_OK;
}

// A registration that fails is reported, and the subscriptions waiting for
// the identifier stay pending for a later successful registration.
ZRESULT CInterfaceFactory::AddAndAttachInterface(GUID iid, IQueryInterface* pObject) {
  const ZRESULT nResult = AddInterface(iid, pObject);
  if (nResult != Z_OK) return nResult;
  AttachPending(iid, pObject);
  return Z_OK;
}

// Copies the waiting subscriptions into the object's own register view with CopyTo and drops the
// pending entry; an object without such a view loses them.
void CInterfaceFactory::AttachPending(GUID iid, IQueryInterface* pObject) {
  CSingleLock lock(&m_csPending);
  auto it = m_pending.find(CGUID(iid));
  if (it == m_pending.end()) return;
  RegisterView view(pObject);
  if (view.get() != nullptr) it->second->CopyTo(*view.get());
  m_pending.erase(it);
}

ZRESULT CInterfaceFactory::ReplaceInterface(GUID iid, IQueryInterface* pObject) {
  // RemoveInterface also drops pending subscriptions for iid, and AddInterface attaches none; if
  // the add fails, the old object is already gone.
  RemoveInterface(iid);
  return AddInterface(iid, pObject);
}

ZRESULT CInterfaceFactory::ReplaceInterfaceByID(GUID iid, IQueryInterface* pObject, uint32_t nID) {
  RemoveInterfaceByID(iid, nID);
  return AddInterfaceByID(iid, pObject, nID);
}

ZRESULT CInterfaceFactory::RemoveInterface(GUID iid) {
  const CGUID key(iid);
  CSingleLock lock(&m_csInterfaces);
  auto it = m_interfaces.find(key);
  if (it != m_interfaces.end()) {
    IQueryInterface* pObject = it->second;
    // The entry is erased before Release, so the table never holds a pointer whose reference was
    // given back.
    m_interfaces.erase(it);
    if (pObject != nullptr) pObject->Release();
  }
  CSingleLock pendingLock(&m_csPending);
  m_pending.erase(key);
  return Z_OK;
}

ZRESULT CInterfaceFactory::RemoveInterfaceByID(GUID iid, uint32_t nID) {
  CGUID key(iid);
  CSingleLock lock(&m_csItems);
  auto item = m_itemInterfaces.find(nID);
  if (item == m_itemInterfaces.end()) return Z_OK;
  ObjectMap& objects = *item->second;
  auto it = objects.find(key);
  if (it == objects.end() || it->second == nullptr) return Z_OK;
  TraceInfo(u"[CInterfaceFactory::RemoveInterfaceByID] Removing Interface %s for ID %d", key.Format(), nID);
  IQueryInterface* pObject = it->second;
  objects.erase(it);
  // A per-ID map is erased with its last entry, so no empty maps stay.
  if (objects.empty()) m_itemInterfaces.erase(item);
  pObject->Release();
  return Z_OK;
}

// A registered object takes the operation on its register view with the lock held. Otherwise kNone
// fails, kExisting acts only on a pending registry already present, and kCreate makes one.
// Example: AddSink before registration creates the pending registry, RemoveSink then works on it,
// and with neither an object nor a pending entry RemoveSink fails.
template <class Op>
ZRESULT CInterfaceFactory::Subscribe(GUID iid, Pending pending, Op op) {
  const CGUID key(iid);
  CSingleLock lock(&m_csInterfaces);
  if (IQueryInterface* pObject = Lookup(m_interfaces, iid)) {
    RegisterView view(pObject);
    return view.get() == nullptr ? Z_FAIL : op(*view.get());
  }
  if (pending == Pending::kNone) return Z_FAIL;
  CSingleLock pendingLock(&m_csPending);
  auto it = m_pending.find(key);
  if (it == m_pending.end()) {
    if (pending == Pending::kExisting) return Z_FAIL;
    it = m_pending.emplace(key, std::make_unique<CRegisterInterface>()).first;
  }
  return op(*it->second);
}

ZRESULT CInterfaceFactory::AddSink(GUID iid, IUnknownInterface* pSink) {
  return Subscribe(iid, Pending::kCreate, [&](IRegisterInterface& r) { return r.AddSink(pSink); });
}

ZRESULT CInterfaceFactory::AddSinkForKey(GUID iid, IUnknownInterface* pSink, uint32_t nKey) {
  return Subscribe(iid, Pending::kCreate, [&](IRegisterInterface& r) { return r.AddSinkForKey(pSink, nKey); });
}

ZRESULT CInterfaceFactory::RemoveSink(GUID iid, IUnknownInterface* pSink) {
  return Subscribe(iid, Pending::kExisting, [&](IRegisterInterface& r) { return r.RemoveSink(pSink); });
}

ZRESULT CInterfaceFactory::RemoveSinkForKey(GUID iid, IUnknownInterface* pSink, uint32_t nKey) {
  return Subscribe(iid, Pending::kExisting, [&](IRegisterInterface& r) { return r.RemoveSinkForKey(pSink, nKey); });
}

ZRESULT CInterfaceFactory::AddWindow(GUID iid, HWND hWnd) {
  return Subscribe(iid, Pending::kCreate, [&](IRegisterInterface& r) { return r.AddWindow(hWnd); });
}

ZRESULT CInterfaceFactory::AddWindowForKey(GUID iid, HWND hWnd, uint32_t nKey) {
  return Subscribe(iid, Pending::kCreate, [&](IRegisterInterface& r) { return r.AddWindowForKey(hWnd, nKey); });
}

ZRESULT CInterfaceFactory::RemoveWindow(GUID iid, HWND hWnd) {
  return Subscribe(iid, Pending::kExisting, [&](IRegisterInterface& r) { return r.RemoveWindow(hWnd); });
}

ZRESULT CInterfaceFactory::RemoveWindowForKey(GUID iid, HWND hWnd, uint32_t nKey) {
  return Subscribe(iid, Pending::kExisting, [&](IRegisterInterface& r) { return r.RemoveWindowForKey(hWnd, nKey); });
}

ZRESULT CInterfaceFactory::PostMessage(GUID iid, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
  // Messages are never queued: with no registered object they fail.
  return Subscribe(iid, Pending::kNone,
                   [&](IRegisterInterface& r) { return r.PostToWindows(nMessage, wParam, lParam); });
}

ZRESULT CInterfaceFactory::SendMessage(GUID iid, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
  return Subscribe(iid, Pending::kNone,
                   [&](IRegisterInterface& r) { return r.SendToWindows(nMessage, wParam, lParam); });
}

ZRESULT CInterfaceFactory::PostMessageForKey(GUID iid, uint32_t nMessage, intptr_t lParam, uint32_t nKey,
                                             BOOL bAlsoToAll) {
  return Subscribe(iid, Pending::kNone, [&](IRegisterInterface& r) {
    // nKey is passed as wParam too, so with nKey 5 and bAlsoToAll TRUE, the key's windows and the
    // plain windows all get wParam 5.
    return DeliverTo(r, false, nMessage, nKey, lParam, nKey, bAlsoToAll);
  });
}

ZRESULT CInterfaceFactory::SendMessageForKey(GUID iid, uint32_t nMessage, intptr_t lParam, uint32_t nKey,
                                             BOOL bAlsoToAll) {
  return Subscribe(iid, Pending::kNone,
                   [&](IRegisterInterface& r) { return DeliverTo(r, true, nMessage, nKey, lParam, nKey, bAlsoToAll); });
}

// With a key, the key's windows receive the key as wParam; with bAlsoToAll
// the plain windows receive the message too (wParam the key if one was given).
ZRESULT CInterfaceFactory::DeliverTo(IRegisterInterface& r, bool bSend, uint32_t nMessage, uintptr_t wParam,
                                     intptr_t lParam, uint32_t nKey, BOOL bAlsoToAll) {
  // The deliveries' results are not checked and the result is always Z_OK; with no key and
  // bAlsoToAll FALSE, nothing is delivered.
  const bool bKeyed = nKey != kNoKey;
  if (bKeyed) {
    if (bSend) {
      r.SendToWindowsForKey(nMessage, nKey, lParam, nKey);
    } else {
      r.PostToWindowsForKey(nMessage, nKey, lParam, nKey);
    }
  }
  if (bAlsoToAll) {
    // Example: PostEvent with nKey kNoKey, wParam 7 and bAlsoToAll TRUE reaches only the plain
    // windows, with wParam 7.
    const uintptr_t wAllParam = bKeyed ? nKey : wParam;
    if (bSend) {
      r.SendToWindows(nMessage, wAllParam, lParam);
    } else {
      r.PostToWindows(nMessage, wAllParam, lParam);
    }
  }
  return Z_OK;
}

ZRESULT CInterfaceFactory::Deliver(IQueryInterface* pObject, bool bSend, uint32_t nMessage, uintptr_t wParam,
                                   intptr_t lParam, uint32_t nKey, BOOL bAlsoToAll) {
  // Works on any object, registered or not; the view's reference is released at scope exit, and
  // only an object without a register view fails.
  RegisterView view(pObject);
  if (view.get() == nullptr) return Z_FAIL;
  return DeliverTo(*view.get(), bSend, nMessage, wParam, lParam, nKey, bAlsoToAll);
}

ZRESULT CInterfaceFactory::PostEvent(IQueryInterface* pObject, uint32_t nMessage, uintptr_t wParam, intptr_t lParam,
                                     uint32_t nKey, BOOL bAlsoToAll) {
  return Deliver(pObject, false, nMessage, wParam, lParam, nKey, bAlsoToAll);
}

ZRESULT CInterfaceFactory::SendEvent(IQueryInterface* pObject, uint32_t nMessage, uintptr_t wParam, intptr_t lParam,
                                     uint32_t nKey, BOOL bAlsoToAll) {
  return Deliver(pObject, true, nMessage, wParam, lParam, nKey, bAlsoToAll);
}

}  // namespace zop
