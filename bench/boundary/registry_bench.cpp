// Cost of one bridge-style lookup in the interface registry: QueryInterface of
// a registered interface, one call on it, Release. Alongside, the pieces it is
// made of and the full smart-pointer road the bridge takes (which also looks
// the host's exports up in the main program).
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <mutex>

#include "boundary/guid.h"
#include "boundary/interface_factory.h"
#include "boundary/smart_pointers.h"
#include "support/critical_section.h"
#include "zop/IHostInterfaces.h"
#include "zop/iids.h"
#include "zop/query_interface.h"

namespace {

using namespace zop;

class FileProperties : public IFileProperties, public CQueryInterface {
 public:
  FileProperties() { AddView<IFileProperties>(IID_FileProperties, this); }
  int32_t GetState() override { return m_nState; }
  int32_t m_nState = 0;
};

// A registry populated like a host's: a handful of interfaces, the one looked
// up among them.
struct Fixture {
  Fixture() {
    pRegistry->AddRef();
    const GUID others[] = {IID_PluginFactory, IID_ZopstersFactory, IID_RegistryData, IID_ConfigMgr,
                           IID_DownloadCommands};
    for (const GUID& iid : others) pRegistry->AddInterface(iid, new FileProperties());
    pRegistry->AddInterface(IID_FileProperties, pObject);
  }
  CInterfaceFactory* pRegistry = new CInterfaceFactory();
  FileProperties* pObject = new FileProperties();
};

Fixture& SharedFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_RegistryLookup(benchmark::State& state) {
  IInterfaceFactory* pRegistry = SharedFixture().pRegistry;
  for (auto _ : state) {
    void* pView = nullptr;
    pRegistry->QueryInterface(IID_FileProperties, &pView);
    auto* p = static_cast<IFileProperties*>(pView);
    benchmark::DoNotOptimize(p->GetState());
    p->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryLookup)->Threads(1)->Threads(2)->UseRealTime();

// The same shape with a plain mutex, a map and an atomic count: what the
// lookup costs without the registry's own locks.
void BM_BaselineMutexMapLookup(benchmark::State& state) {
  static std::mutex lock;
  static const std::map<CGUID, IQueryInterface*> objects{{CGUID(IID_FileProperties), SharedFixture().pObject}};
  static std::atomic<int32_t> nCount{1};
  IFileProperties* pObject = SharedFixture().pObject;
  for (auto _ : state) {
    IFileProperties* p = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock);
      auto it = objects.find(CGUID(IID_FileProperties));
      if (it != objects.end()) {
        nCount.fetch_add(1);
        p = pObject;
      }
    }
    benchmark::DoNotOptimize(p->GetState());
    nCount.fetch_sub(1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMutexMapLookup)->Threads(1)->Threads(2)->UseRealTime();

// One lock and unlock of the registry's lock type.
void BM_CriticalSectionLockUnlock(benchmark::State& state) {
  static CriticalSection section;
  for (auto _ : state) {
    CSingleLock lock(&section);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CriticalSectionLockUnlock);

// The bridge's whole road: find the host's exports in the main program, load
// its registry, query, call, release both.
void BM_FactorySmartPointer(benchmark::State& state) {
  SharedFixture();
  for (auto _ : state) {
    CFactorySmartPointer<IFileProperties> p(IID_FileProperties);
    benchmark::DoNotOptimize(p->GetState());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FactorySmartPointer)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

extern "C" __attribute__((visibility("default"))) zop::ZRESULT LoadFactory(void** ppFactory) {
  zop::IInterfaceFactory* p = SharedFixture().pRegistry;
  p->AddRef();
  *ppFactory = p;
  return zop::Z_OK;
}

extern "C" __attribute__((visibility("default"))) zop::ZRESULT ReleaseFactory(void* pFactory) {
  static_cast<zop::IInterfaceFactory*>(pFactory)->Release();
  return zop::Z_OK;
}

BENCHMARK_MAIN();
