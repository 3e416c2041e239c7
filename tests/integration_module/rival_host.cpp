// A host that defines, and exports, classes and functions with the plug-in's
// own names but other layouts and behaviour (every one of them aborts). The
// plug-in module must keep using its own: start-up and the module's registry
// work as usual.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "zop/IHostInterfaces.h"
#include "zop/exports.h"
#include "zop/iids.h"
#include "zop/query_interface.h"

// Default visibility exports each rival symbol from the executable, so it is a candidate for
// resolving the plug-in's references to these names.
#define RIVAL __attribute__((visibility("default")))

namespace zop {

// Same name as the plug-in's class but a different layout, with a virtual destructor and seven
// doubles.
class RIVAL CInterfaceFactory {
 public:
  CInterfaceFactory();
  virtual ~CInterfaceFactory();
  ZRESULT QueryInterface(GUID iid, void** ppInterface);
  ZRESULT AddInterface(GUID iid, void* pObject);
  double m_filler[7] = {};
};
// Every rival body aborts, so if the plug-in reached any of them, the process would end abnormally
// instead of returning a wrong answer.
CInterfaceFactory::CInterfaceFactory() { std::abort(); }
CInterfaceFactory::~CInterfaceFactory() { std::abort(); }
ZRESULT CInterfaceFactory::QueryInterface(GUID, void**) { std::abort(); }
ZRESULT CInterfaceFactory::AddInterface(GUID, void*) { std::abort(); }

class RIVAL NvTracer {
 public:
  NvTracer();
  virtual ~NvTracer();
  int m_nOther = 0;
};
NvTracer::NvTracer() { std::abort(); }
NvTracer::~NvTracer() { std::abort(); }

class RIVAL CGUID {
 public:
  const char16_t* Format();
};
const char16_t* CGUID::Format() { std::abort(); }

RIVAL void TraceInfo(const char16_t*, ...) { std::abort(); }

namespace platform {
RIVAL void* GetProcAddress(void*, const char*) { std::abort(); }
}  // namespace platform

}  // namespace zop

namespace {

// The module's handle and its two factory exports, set in main before InitPlugin can call this
// host's LoadFactory and ReleaseFactory.
void* g_hModule = nullptr;
zop::LoadFactoryFn g_pModuleLoad = nullptr;
zop::ReleaseFactoryFn g_pModuleRelease = nullptr;
// Set by SetPluginLog, and checked in main once InitPlugin has returned.
bool g_bLogReceived = false;

class RegistryData : public zop::IRegistryData, public zop::CQueryInterface {
 public:
  RegistryData() { AddView<zop::IRegistryData>(zop::IID_RegistryData, this); }
  // Answers 1 for every key and value name the plug-in reads.
  zop::ZRESULT ReadDword(zop::HKEY, const char16_t*, const char16_t*, uint32_t* pValue) override {
    *pValue = 1;
    return zop::Z_OK;
  }
  zop::ZRESULT SetInt64(const char16_t*, int64_t, int32_t) override { return zop::Z_OK; }
};

class PluginFactory : public zop::IPluginFactory, public zop::CQueryInterface {
 public:
  PluginFactory() { AddView<zop::IPluginFactory>(zop::IID_PluginFactory, this); }
  ~PluginFactory() override {
    if (m_pInfo != nullptr) m_pInfo->Release();
  }
  // Accepts only a record carrying the plug-in's identity and holds a reference to it until the
  // destructor releases it.
  zop::ZRESULT AddPluginInfo(zop::IPluginInfo* pInfo) override {
    zop::GUID id{};
    pInfo->GetPluginID(&id);
    if (id != zop::CSHARP_ZOPSTERS_IDENTITY) return zop::Z_FAIL;
    pInfo->AddRef();
    m_pInfo = pInfo;
    return zop::Z_OK;
  }
  zop::ZRESULT ConfirmPlugin(zop::GUID) override { return zop::Z_OK; }
  zop::ZRESULT SetPluginLog(zop::GUID, zop::IPluginLog* pLog) override {
    // Both the log and the tracer it returns must pass IsValidInterface.
    g_bLogReceived = zop::IsValidInterface(pLog) && zop::IsValidInterface(pLog->GetTracer());
    return zop::Z_OK;
  }

 private:
  zop::IPluginInfo* m_pInfo = nullptr;
};

int Fail(const char* pWhat) {
  std::fprintf(stderr, "rival host: %s\n", pWhat);
  return 1;
}

}  // namespace

// This host lends the plug-in's own registry out as its registry.
extern "C" __attribute__((visibility("default"))) zop::ZRESULT LoadFactory(void** ppFactory) {
  // Fails until main has found the module's export and forwards afterwards, so when the plug-in
  // asks this host for a registry, it gets its own.
  return g_pModuleLoad == nullptr ? zop::Z_FAIL : g_pModuleLoad(ppFactory);
}

extern "C" __attribute__((visibility("default"))) zop::ZRESULT ReleaseFactory(void* pFactory) {
  return g_pModuleRelease == nullptr ? zop::Z_FAIL : g_pModuleRelease(pFactory);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // RTLD_GLOBAL would make the module's symbols visible to later modules;
  // it must not matter for the module itself.
  g_hModule = ::dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (g_hModule == nullptr) return Fail(::dlerror());
  g_pModuleLoad = reinterpret_cast<zop::LoadFactoryFn>(::dlsym(g_hModule, zop::kLoadFactoryName));
  g_pModuleRelease = reinterpret_cast<zop::ReleaseFactoryFn>(::dlsym(g_hModule, zop::kReleaseFactoryName));
  auto pInit = reinterpret_cast<zop::InitPluginFn>(::dlsym(g_hModule, zop::kInitPluginName));
  if (g_pModuleLoad == nullptr || g_pModuleRelease == nullptr || pInit == nullptr) return Fail("missing export");

  void* pFactory = nullptr;
  if (g_pModuleLoad(&pFactory) != zop::Z_OK) return Fail("LoadFactory");
  auto* pRegistry = static_cast<zop::IInterfaceFactory*>(pFactory);
  // The host objects go into the registry before InitPlugin runs, because start-up looks them up
  // there.
  if (pRegistry->AddInterface(zop::IID_RegistryData, new RegistryData()) != zop::Z_OK) return Fail("AddInterface");
  if (pRegistry->AddInterface(zop::IID_PluginFactory, new PluginFactory()) != zop::Z_OK) return Fail("AddInterface");
  void* pView = nullptr;
  if (pRegistry->QueryInterface(zop::IID_RegistryData, &pView) != zop::Z_OK) return Fail("QueryInterface");
  // Gives back the reference that QueryInterface added.
  static_cast<zop::IRegistryData*>(pView)->Release();
  // The lookup by ID with 5 must fail, even though the lookup by interface ID above succeeded.
  if (pRegistry->QueryInterfaceByID(zop::IID_RegistryData, &pView, 5) != zop::Z_FAIL) return Fail("by ID");

  if (pInit() != zop::Z_OK) return Fail("InitPlugin");
  if (!g_bLogReceived) return Fail("no valid log object");
  // Removes the host objects before the reference to the registry taken at the start is released.
  pRegistry->RemoveInterface(zop::IID_PluginFactory);
  pRegistry->RemoveInterface(zop::IID_RegistryData);
  g_pModuleRelease(pFactory);
  std::puts("rival host: the plug-in kept its own symbols");
  return 0;
}
