// Message targets: the in-process stand-in for window handles and window
// messages. Post delivers asynchronously on one dispatcher thread, in order;
// send calls the target's handler synchronously on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>

namespace zop::platform {

struct HWND__;
using HWND = HWND__*;

using MessageHandler = std::function<intptr_t(uint32_t nMessage, uintptr_t wParam, intptr_t lParam)>;

HWND CreateMessageTarget(MessageHandler handler);
// After this returns no handler call for the target is running or will start.
bool DestroyMessageTarget(HWND hWnd);
bool IsWindow(HWND hWnd);
bool PostMessage(HWND hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam);
intptr_t SendMessage(HWND hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam);

}  // namespace zop::platform
