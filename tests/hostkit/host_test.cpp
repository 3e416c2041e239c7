// The host kit on its own: which host the exported LoadFactory serves, and
// that the kit leaves the process's environment as it found it and answers
// with the folders its script names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hostkit/host.h"
#include "zop/IHostInterfaces.h"
#include "zop/iids.h"

extern "C" zop::ZRESULT LoadFactory(void** ppFactory);
extern "C" zop::ZRESULT ReleaseFactory(void* pFactory);

namespace zop::hostkit {
namespace {

IInterfaceFactory* ServedRegistry() {
  void* p = nullptr;
  if (LoadFactory(&p) != Z_OK) return nullptr;
  ReleaseFactory(p);
  return static_cast<IInterfaceFactory*>(p);
}

TEST(HostKit, TheFirstLiveHostServesTheExportedFactory) {
  EXPECT_FALSE(Host::Exists());
  EXPECT_EQ(ServedRegistry(), nullptr);
  {
    auto first = std::make_unique<Host>();
    Host second;
    EXPECT_TRUE(Host::Exists());
    EXPECT_NE(first->Registry(), second.Registry());
    EXPECT_EQ(ServedRegistry(), first->Registry());
    first.reset();
    // Once the serving host is gone nothing is served, not even the other.
    EXPECT_EQ(ServedRegistry(), nullptr);
    EXPECT_NE(second.Registry(), nullptr);
  }
  EXPECT_FALSE(Host::Exists());
}

TEST(HostKit, LeavesTheEnvironmentAloneAndAnswersItsOwnTempFolder) {
  ::unsetenv("ZOP_REGISTRY_DIR");
  HostScript script;
  script.strHostTempFolder = "/kit/temp";
  Host host(script);
  EXPECT_EQ(std::getenv("ZOP_REGISTRY_DIR"), nullptr);

  void* p = nullptr;
  ASSERT_EQ(host.Registry()->QueryInterface(IID_ConfigMgr, &p), Z_OK);
  auto* pConfig = static_cast<IConfigMgr*>(p);
  char16_t szFolder[64] = {};
  pConfig->GetTempFolder(szFolder, 64);
  EXPECT_EQ(std::u16string(szFolder), u"/kit/temp");
  host.SetTempFolder(u"/scripted");
  pConfig->GetTempFolder(szFolder, 64);
  EXPECT_EQ(std::u16string(szFolder), u"/scripted");
  pConfig->Release();  // the query's reference
}

}  // namespace
}  // namespace zop::hostkit
