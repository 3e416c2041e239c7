// The plug-in module itself: its static start-up, the module object and the
// three exported entry points. Everything else in the module is hidden.
#include <cstdint>

#include "platform/version_info.h"
#include "plugin/module_app.h"
#include "support/tracer.h"
#include "zop/exports.h"

// The version and the build number come from the top CMakeLists.txt.
ZOP_VERSION_RECORD("ZOPsters manager plugin", "Norvane", ZOP_PRODUCT_VERSION, "VOzereZuvadera.dll", ZOP_PRODUCT_VERSION,
                   "ZOPsters manager plugin", ZOP_BUILD_NUMBER, ZOP_BUILD_NUMBER);

namespace zop {
namespace {

// Readies the holders in the order tracer, log, registry, and keeps the
// module's reference on the plug-in's registry, so that the registry exists
// from module load until module unload.
class CModuleStatics {
 public:
  CModuleStatics() {
    TracerHolder();
    PluginLogHolder();
    InterfaceFactoryHolder().GetSingleton(&m_pFactory);
  }
  ~CModuleStatics() {
    if (IInterfaceFactory* p = std::atomic_ref<IInterfaceFactory*>(m_pFactory).exchange(nullptr)) {
      InterfaceFactoryHolder().ReleaseSingleton(p);
    }
  }
  CModuleStatics(const CModuleStatics&) = delete;
  CModuleStatics& operator=(const CModuleStatics&) = delete;

 private:
  IInterfaceFactory* m_pFactory = nullptr;
};

// Defined in this order on purpose: the holders are ready before the module
// object takes its log reference.
CModuleStatics g_statics;
CVOzereZuvaderaApp theApp(&CreateZopstersManager);

}  // namespace
}  // namespace zop

using zop::IInterfaceFactory;
using zop::ZRESULT;

extern "C" __attribute__((visibility("default"))) ZRESULT LoadFactory(void** ppFactory) {
  IInterfaceFactory* pFactory = nullptr;
  zop::InterfaceFactoryHolder().GetSingleton(&pFactory);
  if (!zop::IsValidInterface(pFactory)) {
    if (pFactory != nullptr) zop::InterfaceFactoryHolder().ReleaseSingleton(pFactory);
    return zop::Z_FAIL;
  }
  if (ppFactory == nullptr) {
    zop::InterfaceFactoryHolder().ReleaseSingleton(pFactory);
    return zop::Z_FAIL;
  }
  *ppFactory = pFactory;
  pFactory->m_nRefCount.fetch_add(1);
  zop::InterfaceFactoryHolder().ReleaseSingleton(pFactory);
  return zop::Z_OK;
}

// Gives a reference back without ever destroying the registry: the module
// keeps its own reference until unload.
extern "C" __attribute__((visibility("default"))) ZRESULT ReleaseFactory(void* pFactory) {
  if (pFactory == nullptr) return zop::Z_FAIL;
  static_cast<IInterfaceFactory*>(pFactory)->m_nRefCount.fetch_sub(1);
  return zop::Z_OK;
}

extern "C" __attribute__((visibility("default"))) ZRESULT InitPlugin() {
  try {
    return zop::InitPluginFromHost(zop::theApp);
  } catch (...) {
    return zop::Z_FAIL;
  }
}
