// A host executable that does not export LoadFactory / ReleaseFactory: the
// plug-in cannot reach a host registry, so start-up fails, while the module's
// own registry still works.
#include <dlfcn.h>

#include <cstdio>

#include "zop/IInterfaceFactory.h"
#include "zop/exports.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* hModule = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (hModule == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
    return 2;
  }
  auto pInit = reinterpret_cast<zop::InitPluginFn>(::dlsym(hModule, zop::kInitPluginName));
  auto pLoad = reinterpret_cast<zop::LoadFactoryFn>(::dlsym(hModule, zop::kLoadFactoryName));
  auto pRelease = reinterpret_cast<zop::ReleaseFactoryFn>(::dlsym(hModule, zop::kReleaseFactoryName));
  if (pInit == nullptr || pLoad == nullptr || pRelease == nullptr) return 2;

  const zop::ZRESULT nResult = pInit();
  if (nResult != zop::Z_FAIL) {
    std::fprintf(stderr, "InitPlugin answered 0x%08X, expected 0x80004005\n", static_cast<unsigned>(nResult));
    return 1;
  }
  void* pFactory = nullptr;
  if (pLoad(&pFactory) != zop::Z_OK || pFactory == nullptr) {
    std::fprintf(stderr, "the module's own LoadFactory failed\n");
    return 1;
  }
  pRelease(pFactory);
  return 0;
}
