// Connects ZOPInterface's internal calls to the native bridge: every callback
// a zopster makes in this process becomes one bridge call. The manager's side
// of the wiring: the bridge (callbacks/zop_bridge.h) knows nothing of the
// managed runtime, and the runtime glue (manager/zop_interface_calls.h)
// nothing of the bridge.
// See docs/architecture.md
#pragma once

namespace zop {

// Fills the callback table with the bridge's operations. Idempotent and safe
// from any thread; the manager calls it when it starts the managed runtime.
void InstallBridgeCallbacks() noexcept;

namespace managed {
struct ZopInterfaceCalls;
}
// Installs another table instead (the zopster host forwards the callbacks
// to the plug-in); the first table installed stays, so it must come before
// the runtime starts.
void InstallCallbacks(const managed::ZopInterfaceCalls& calls) noexcept;

}  // namespace zop
