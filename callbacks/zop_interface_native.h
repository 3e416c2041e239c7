// Connects ZOPInterface's internal calls to the native bridge: every callback
// a zopster makes in this process becomes one bridge call.
#pragma once

namespace zop {

// Fills the callback table with the bridge's operations. Idempotent and safe
// from any thread; the manager calls it when it starts the managed runtime.
void InstallBridgeCallbacks() noexcept;

}  // namespace zop
