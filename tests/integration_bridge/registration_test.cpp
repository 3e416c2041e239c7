// The manager's adapters registered through the bridge: the host receives a
// new adapter carrying the registration record, and a host that cannot take
// one receives nothing.
#include <gtest/gtest.h>

#include <optional>

#include "callbacks/zop_bridge.h"
#include "manager/zopster_adapter.h"
#include "tests/common/test_host.h"

namespace zop {
namespace {

using testhost::HostScript;
using testhost::TestHost;

constexpr char16_t kZopsterID[] = u"0A1B2C3D-0E0F-1011-1213-141516171819";

TEST(Bridge, RegistrationGivesTheHostANewAdapterOfTheZopster) {
  TestHost host;
  CZopsterInfo info;
  info.pZopsterID = kZopsterID;
  info.pName = u"Site";
  info.pCSharpPath = u"/plugin/Zopsters/Site.cs";
  CZOPInterface().RegisterZopster(CreateZopsterAdapter(info));
  CZOPInterface().RegisterZopster(
      CreateZopsterAdapter(u"11111111-2222-3333-4444-555555555555", u"/plugin/Zopsters/Other.ecs"));
  const auto calls = host.GetJournal().Calls("AddZopster");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Text(1), kZopsterID);
  EXPECT_EQ(calls[1].Text(1), u"11111111-2222-3333-4444-555555555555");
  IZopster* pZopster = host.Zopster(kZopsterID);
  ASSERT_NE(pZopster, nullptr);
  char16_t szName[32] = {};
  pZopster->GetName(szName, 32);
  EXPECT_EQ(std::u16string(szName), u"Site");
}

// The adapter nobody received is destroyed by the bridge (the address
// sanitizer's leak check sees it otherwise).
TEST(Bridge, RegistrationWithoutTheHostsFactoryGivesNothing) {
  HostScript noInterfaces;
  noInterfaces.interfaces = {false, false, false, false, false};
  for (bool bHost : {true, false}) {
    SCOPED_TRACE(bHost ? "host without interfaces" : "no host registry");
    std::optional<TestHost> host;
    if (bHost) host.emplace(noInterfaces);
    CZopsterInfo info;
    info.pZopsterID = kZopsterID;
    CZOPInterface().RegisterZopster(CreateZopsterAdapter(info));
    CZOPInterface().RegisterZopster(CreateZopsterAdapter(kZopsterID, u"/z/Site.cs"));
    if (host) {
      EXPECT_TRUE(host->GetJournal().Calls().empty());
    }
  }
}

}  // namespace
}  // namespace zop
