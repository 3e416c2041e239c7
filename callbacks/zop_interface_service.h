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
// The environment variable through which a helper learns the address of the
// plug-in instance that launched it; without it a helper uses the default.
inline constexpr char kZopInterfaceAddressVariable[] = "ZOP_INTERFACE_ADDRESS";

// The answer to one request: the operation's response (its result under
// "<Operation>Result", HandleCaptcha's answer text also under "Code"), or a
// fault for an unknown action or a parameter that is not a number where one
// is needed. Never throws.
ipc::Message DispatchZopInterfaceCall(const ipc::Message& request) noexcept;

// Opens the service at the default address, or, when a live process (another
// host instance of this user) already serves that, at the per-instance
// address "<default>-<process id>"; *pAddress receives the address served.
// Null with *pError (a system error number) when neither can be served or
// the runtime folder is unusable. The service runs until the returned object
// is destroyed.
std::unique_ptr<ipc::Server> StartZopInterfaceServer(int* pError = nullptr, std::string* pAddress = nullptr);

// The per-instance address of the process with this id.
std::string InstanceZopInterfaceAddress(long nProcessID);

}  // namespace zop
