/*
 * Keeps the subscriptions of one identifier: sinks, each holding one reference, and window
 * handles, both either unkeyed or under a numeric key. Every public call takes the recursive lock.
 * Callers walk sinks with BeginIteration, GetSinkCount and GetSink, then EndIteration; while the
 * iteration count is positive a removal leaves a null slot so indices stay put, and the last
 * EndIteration compacts those slots away. Windows are checked with IsWindow when added and at each
 * delivery.
 */
#include "boundary/register_interface.h"

#include <algorithm>

#include "platform/window.h"

namespace zop {

CRegisterInterface::~CRegisterInterface() {
  // Null slots left by removals during an iteration hold no reference and are skipped.
  for (IUnknownInterface* p : m_sinks) {
    if (p != nullptr) p->Release();
  }
  for (auto& [key, sinks] : m_keyedSinks) {
    for (IUnknownInterface* p : sinks) {
      if (p != nullptr) p->Release();
    }
  }
}

ZRESULT CRegisterInterface::AddSinkTo(SinkList& sinks, IUnknownInterface* pSink) {
  if (pSink == nullptr) return Z_FAIL;
  // Duplicates are accepted, each with its own reference, so one sink added twice needs two
  // removals.
  pSink->AddRef();
  sinks.push_back(pSink);
  return Z_OK;
}

// While an iteration runs the slot is emptied instead of erased, so that the
// positions the iteration uses stay valid.
ZRESULT CRegisterInterface::RemoveSinkFrom(SinkList& sinks, IUnknownInterface* pSink) {
  if (pSink == nullptr) return Z_FAIL;
  // Only the first matching entry is removed.
  auto it = std::find(sinks.begin(), sinks.end(), pSink);
  if (it == sinks.end()) return Z_FAIL;
  if (m_nIterations > 0) {
    *it = nullptr;
  } else {
    sinks.erase(it);
  }
  pSink->Release();
  return Z_OK;
}

ZRESULT CRegisterInterface::AddWindowTo(WindowList& windows, HWND hWnd) {
  if (hWnd == nullptr || !platform::IsWindow(hWnd)) return Z_FAIL;
  // A handle added twice is delivered to twice, yet one removal drops both copies.
  windows.push_back(hWnd);
  return Z_OK;
}

// Entries are dropped even when the target is gone already: a stale handle
// left in the list could otherwise be reached again if the handle value were
// reused by a new target.
ZRESULT CRegisterInterface::RemoveWindowFrom(WindowList& windows, HWND hWnd) {
  if (hWnd == nullptr) return Z_FAIL;
  const bool bAlive = platform::IsWindow(hWnd);
  std::erase(windows, hWnd);
  // The entries are gone either way; Z_FAIL only reports that the target had already ended.
  return bAlive ? Z_OK : Z_FAIL;
}

// Delivers to a copy of the list: a handler that is sent a message runs on
// this thread under this holder's lock and may add or remove windows.
void CRegisterInterface::Deliver(const WindowList& windows, bool bSend, uint32_t nMessage, uintptr_t wParam,
                                 intptr_t lParam) {
  const WindowList targets = windows;
  for (HWND hWnd : targets) {
    // Dead handles are skipped here but stay listed until removed.
    if (!platform::IsWindow(hWnd)) continue;
    if (bSend) {
      platform::SendMessage(hWnd, nMessage, wParam, lParam);
    } else {
      platform::PostMessage(hWnd, nMessage, wParam, lParam);
    }
  }
}

ZRESULT CRegisterInterface::AddSink(IUnknownInterface* pSink) {
  CSingleLock lock(&m_cs);
  return AddSinkTo(m_sinks, pSink);
}

ZRESULT CRegisterInterface::RemoveSink(IUnknownInterface* pSink) {
  CSingleLock lock(&m_cs);
  return RemoveSinkFrom(m_sinks, pSink);
}

ZRESULT CRegisterInterface::AddWindow(HWND hWnd) {
  CSingleLock lock(&m_cs);
  return AddWindowTo(m_windows, hWnd);
}

ZRESULT CRegisterInterface::RemoveWindow(HWND hWnd) {
  CSingleLock lock(&m_cs);
  return RemoveWindowFrom(m_windows, hWnd);
}

ZRESULT CRegisterInterface::PostToWindows(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
  CSingleLock lock(&m_cs);
  Deliver(m_windows, false, nMessage, wParam, lParam);
  return Z_OK;
}

ZRESULT CRegisterInterface::SendToWindows(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
  CSingleLock lock(&m_cs);
  Deliver(m_windows, true, nMessage, wParam, lParam);
  return Z_OK;
}

ZRESULT CRegisterInterface::AddSinkForKey(IUnknownInterface* pSink, uint32_t nKey) {
  CSingleLock lock(&m_cs);
  // Checked before the map lookup so that a rejected sink creates no empty entry for the key.
  if (pSink == nullptr) return Z_FAIL;
  return AddSinkTo(m_keyedSinks[nKey], pSink);
}

ZRESULT CRegisterInterface::RemoveSinkForKey(IUnknownInterface* pSink, uint32_t nKey) {
  CSingleLock lock(&m_cs);
  auto it = m_keyedSinks.find(nKey);
  // Key entries are never erased, so a key whose sinks were all removed still has an empty list.
  return it == m_keyedSinks.end() ? Z_FAIL : RemoveSinkFrom(it->second, pSink);
}

ZRESULT CRegisterInterface::AddWindowForKey(HWND hWnd, uint32_t nKey) {
  CSingleLock lock(&m_cs);
  if (hWnd == nullptr || !platform::IsWindow(hWnd)) return Z_FAIL;
  return AddWindowTo(m_keyedWindows[nKey], hWnd);
}

ZRESULT CRegisterInterface::RemoveWindowForKey(HWND hWnd, uint32_t nKey) {
  CSingleLock lock(&m_cs);
  auto it = m_keyedWindows.find(nKey);
  return it == m_keyedWindows.end() ? Z_FAIL : RemoveWindowFrom(it->second, hWnd);
}

ZRESULT CRegisterInterface::PostToWindowsForKey(uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey) {
  return DeliverForKey(false, nMessage, wParam, lParam, nKey);
}

ZRESULT CRegisterInterface::SendToWindowsForKey(uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey) {
  return DeliverForKey(true, nMessage, wParam, lParam, nKey);
}

ZRESULT CRegisterInterface::DeliverForKey(bool bSend, uint32_t nMessage, uintptr_t wParam, intptr_t lParam,
                                          uint32_t nKey) {
  CSingleLock lock(&m_cs);
  auto it = m_keyedWindows.find(nKey);
  // An unknown key is not an error: nothing is delivered and Z_OK is returned; unkeyed windows are
  // never reached from here.
  if (it != m_keyedWindows.end()) Deliver(it->second, bSend, nMessage, wParam, lParam);
  return Z_OK;
}

ZRESULT CRegisterInterface::BeginIteration() {
  CSingleLock lock(&m_cs);
  ++m_nIterations;
  return Z_OK;
}

ZRESULT CRegisterInterface::EndIteration() {
  CSingleLock lock(&m_cs);
  // An unbalanced call fails without changing the count.
  if (m_nIterations == 0) return Z_FAIL;
  if (--m_nIterations == 0) Compact();
  return Z_OK;
}

void CRegisterInterface::Compact() {
  // Only sink lists are compacted, since window lists never hold null slots.
  std::erase(m_sinks, nullptr);
  for (auto& [key, sinks] : m_keyedSinks) std::erase(sinks, nullptr);
}

CRegisterInterface::SinkList* CRegisterInterface::FindSinks(uint32_t nKey) {
  // kNoKey selects the unkeyed list rather than a keyed one.
  if (nKey == kNoKey) return &m_sinks;
  auto it = m_keyedSinks.find(nKey);
  return it == m_keyedSinks.end() ? nullptr : &it->second;
}

ZRESULT CRegisterInterface::GetSink(uint32_t nKey, uint32_t nIndex, IUnknownInterface** ppSink) {
  if (ppSink == nullptr) return Z_FAIL;
  CSingleLock lock(&m_cs);
  SinkList* pSinks = FindSinks(nKey);
  // With three sinks valid indices are 0 to 2; during an iteration the count still includes null
  // slots.
  if (pSinks == nullptr || nIndex >= pSinks->size()) return Z_FAIL;
  IUnknownInterface* pSink = (*pSinks)[nIndex];
  // A slot emptied during an iteration yields Z_OK with *ppSink null, so callers must test it.
  if (pSink != nullptr) pSink->AddRef();
  *ppSink = pSink;
  return Z_OK;
}

uint32_t CRegisterInterface::GetSinkCount(uint32_t nKey) {
  CSingleLock lock(&m_cs);
  SinkList* pSinks = FindSinks(nKey);
  return pSinks == nullptr ? 0 : static_cast<uint32_t>(pSinks->size());
}

void CRegisterInterface::CopyTo(IRegisterInterface& target) {
  CSingleLock lock(&m_cs);
  for (IUnknownInterface* p : m_sinks) {
    // The target's AddSink takes its own reference.
    if (p != nullptr) target.AddSink(p);
  }
  for (auto& [key, sinks] : m_keyedSinks) {
    for (IUnknownInterface* p : sinks) {
      if (p != nullptr) target.AddSinkForKey(p, key);
    }
  }
  // The target's AddWindow checks each handle again, so windows that have ended are not carried
  // over.
  for (HWND h : m_windows) target.AddWindow(h);
  for (auto& [key, windows] : m_keyedWindows) {
    for (HWND h : windows) target.AddWindowForKey(h, key);
  }
}

}  // namespace zop
