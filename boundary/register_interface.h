// The subscription holder: sinks and windows, plain and per key. Registered
// objects derive from it to offer their IRegisterInterface view; the
// interface registry also keeps standalone holders for subscriptions made
// before an identifier is registered.
// See docs/boundary.md
#pragma once

#include <map>
#include <vector>

#include "support/critical_section.h"
#include "zop/IInterfaceFactory.h"

namespace zop {

class CRegisterInterface : public IRegisterInterface {
 public:
  CRegisterInterface() = default;
  CRegisterInterface(const CRegisterInterface&) = delete;
  CRegisterInterface& operator=(const CRegisterInterface&) = delete;
  ~CRegisterInterface() override;

  ZRESULT AddSink(IUnknownInterface* pSink) override;
  ZRESULT RemoveSink(IUnknownInterface* pSink) override;
  ZRESULT AddWindow(HWND hWnd) override;
  ZRESULT RemoveWindow(HWND hWnd) override;
  ZRESULT PostToWindows(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override;
  ZRESULT SendToWindows(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override;

  ZRESULT AddSinkForKey(IUnknownInterface* pSink, uint32_t nKey) override;
  ZRESULT RemoveSinkForKey(IUnknownInterface* pSink, uint32_t nKey) override;
  ZRESULT AddWindowForKey(HWND hWnd, uint32_t nKey) override;
  ZRESULT RemoveWindowForKey(HWND hWnd, uint32_t nKey) override;
  ZRESULT PostToWindowsForKey(uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey) override;
  ZRESULT SendToWindowsForKey(uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey) override;

  ZRESULT BeginIteration() override;
  ZRESULT EndIteration() override;
  ZRESULT GetSink(uint32_t nKey, uint32_t nIndex, IUnknownInterface** ppSink) override;
  uint32_t GetSinkCount(uint32_t nKey) override;

  // Hands every subscription over to another holder (sinks gain a reference
  // there; this holder keeps its own until it is destroyed).
  void CopyTo(IRegisterInterface& target);

 private:
  using SinkList = std::vector<IUnknownInterface*>;
  using WindowList = std::vector<HWND>;

  ZRESULT AddSinkTo(SinkList& sinks, IUnknownInterface* pSink);
  ZRESULT RemoveSinkFrom(SinkList& sinks, IUnknownInterface* pSink);
  static ZRESULT AddWindowTo(WindowList& windows, HWND hWnd);
  static ZRESULT RemoveWindowFrom(WindowList& windows, HWND hWnd);
  static void Deliver(const WindowList& windows, bool bSend, uint32_t nMessage, uintptr_t wParam, intptr_t lParam);
  ZRESULT DeliverForKey(bool bSend, uint32_t nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nKey);
  SinkList* FindSinks(uint32_t nKey);
  void Compact();

  CriticalSection m_cs;  // recursive: a handler may call back on this thread
  SinkList m_sinks;
  std::map<uint32_t, SinkList> m_keyedSinks;
  WindowList m_windows;
  std::map<uint32_t, WindowList> m_keyedWindows;
  int32_t m_nIterations = 0;
};

}  // namespace zop
