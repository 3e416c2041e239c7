// Change notification for registry keys, watched through inotify on the key
// folders by one shared thread. Internal to the platform layer.
#pragma once

#include <cstdint>
#include <string>

#include "zop/types.h"

namespace zop::platform::registry_notify {

// Registers a one-shot request: hEvent is set once when the key folder (or,
// with bSubtree, any folder below it) sees a change the filter selects, or
// when the key itself is deleted. Returns a system error number.
int32_t Request(uintptr_t nKey, const std::string& folder, bool bSubtree, uint32_t nFilter, HANDLE hEvent);

// Ends the requests made through a key handle; no event is set for them
// after this returns.
void CancelForKey(uintptr_t nKey);

}  // namespace zop::platform::registry_notify
