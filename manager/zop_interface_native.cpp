#include "manager/zop_interface_native.h"

#include <mutex>

#include "callbacks/zop_bridge.h"
#include "manager/zop_interface_calls.h"

namespace zop {
namespace {

// Each entry makes a stateless bridge object for its one call to the bridge
// operation of the same name. The managed side has already made the captcha
// buffer and turns the answers back into managed values. The zopster's
// unsigned DownloadError number reaches the host bit for bit.
managed::ZopInterfaceCalls BridgeCalls() {
  managed::ZopInterfaceCalls c;
#define ZOP_BRIDGE_CALL(Name, Result, Params) \
  c.Name = [](auto... args) -> Result { return CZOPInterface().Name(args...); };
  ZOP_INTERFACE_CALLS(ZOP_BRIDGE_CALL)
#undef ZOP_BRIDGE_CALL
  return c;
}

}  // namespace

// Registered tables are never freed (a call may still read the old one),
// so one table is installed, once.
static std::once_flag& InstalledOnce() {
  static std::once_flag s_once;
  return s_once;
}

void InstallBridgeCallbacks() noexcept {
  try {
    std::call_once(InstalledOnce(), [] { managed::RegisterZopInterfaceCalls(BridgeCalls()); });
  } catch (...) {
  }
}

void InstallCallbacks(const managed::ZopInterfaceCalls& calls) noexcept {
  try {
    std::call_once(InstalledOnce(), [&] { managed::RegisterZopInterfaceCalls(calls); });
  } catch (...) {
  }
}

}  // namespace zop
