// The plug-in's local service: zopster code in a helper process reports back
// over "net.pipe://localhost/ZOPInterfaceServer" with the fifteen
// request-reply operations of IZOPInterface, and every call received ends in
// the same bridge call that ZOPInterface makes in process.
// See docs/ipc.md
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ipc/message.h"
#include "ipc/transport.h"

namespace zop {

inline constexpr char kZopInterfaceServerAddress[] = "net.pipe://localhost/ZOPInterfaceServer";
inline constexpr char kZopInterfaceContract[] = "IZOPInterface";

// The answer to one request: the operation's response (its result under
// "<Operation>Result", HandleCaptcha's answer text also under "Code"), or a
// fault for an unknown action or a parameter that is not a number where one
// is needed. Never throws.
ipc::Message DispatchZopInterfaceCall(const ipc::Message& request) noexcept;

// Opens the service; null with *pError (a system error number) when the
// address is served by a live process or the runtime folder is unusable.
// The service runs until the returned object is destroyed.
std::unique_ptr<ipc::Server> StartZopInterfaceServer(int* pError = nullptr);

}  // namespace zop
