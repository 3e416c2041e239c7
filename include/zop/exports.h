// The three functions the plug-in module exports, and the two a host
// executable exports for its own interface registry.
// See docs/boundary.md
#pragma once

#include "zop/types.h"

namespace zop {

// Receives the exporter's IInterfaceFactory with one reference added.
using LoadFactoryFn = ZRESULT (*)(void** ppFactory);
// Gives a reference back; never destroys the registry.
using ReleaseFactoryFn = ZRESULT (*)(void* pFactory);
// Plug-in start-up, called once by the host.
using InitPluginFn = ZRESULT (*)();

inline constexpr char kLoadFactoryName[] = "LoadFactory";
inline constexpr char kReleaseFactoryName[] = "ReleaseFactory";
inline constexpr char kInitPluginName[] = "InitPlugin";

}  // namespace zop
