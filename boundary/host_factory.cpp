#include "boundary/smart_pointers.h"
#include "platform/system.h"
#include "zop/exports.h"

namespace zop {

// Only the main executable is searched, and the lookup is repeated at every
// use, so a host that exports the functions is always the one asked.
ZRESULT LoadHostFactory(void** ppFactory) {
  auto pLoad = reinterpret_cast<LoadFactoryFn>(platform::GetProcAddress(nullptr, kLoadFactoryName));
  return pLoad == nullptr ? Z_FAIL : pLoad(ppFactory);
}

ZRESULT ReleaseHostFactory(void* pFactory) {
  auto pRelease = reinterpret_cast<ReleaseFactoryFn>(platform::GetProcAddress(nullptr, kReleaseFactoryName));
  return pRelease == nullptr ? Z_FAIL : pRelease(pFactory);
}

}  // namespace zop
