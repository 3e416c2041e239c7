// C# code calling ZOPInterface in this process reaches the test host through
// the bridge table the plug-in installs when it starts the runtime.
#include <gtest/gtest.h>

#include "manager/invoke.h"
#include "manager/managed_runtime.h"
#include "manager/zop_interface_native.h"
#include "platform/text.h"
#include "tests/common/test_host.h"

namespace zop {

namespace {

using managed::ManagedArg;
using testhost::Arg;
using testhost::HostScript;
using testhost::TestHost;

// The assembly is loaded on the first call only and kept in the static; each call makes a new
// BridgeProbe instance and holds it through a GcHandle, created while the unsafe scope is open.
managed::GcHandle Probe() {
  static MonoAssembly* pAssembly = managed::LoadAssemblyFrom(ZOP_TEST_PROBE);
  managed::GcUnsafeScope unsafe;
  return managed::GcHandle(managed::CreateInstance(pAssembly, "BridgeTests", "BridgeProbe"));
}

class ManagedBridge : public ::testing::Test {
 protected:
  // The runtime must be started before the bridge callbacks are installed and the probe is made;
  // installing the callbacks twice checks that a repeat is harmless, and the assertion ends the
  // test when no probe could be made.
  void SetUp() override {
    ASSERT_TRUE(managed::StartRuntime(ZOP_TEST_PLUGIN_DIR));
    InstallBridgeCallbacks();
    InstallBridgeCallbacks();  // a second start changes nothing
    m_probe = Probe();
    ASSERT_TRUE(m_probe);
  }
  managed::GcHandle m_probe;
};

TEST_F(ManagedBridge, ReportsFromCSharpReachTheHost) {
  HostScript script;
  // Only download 7 is given a scripted state, which is why Active answers true for 7 and false
  // for 8 below.
  script.downloadStates = {{7, 0}};
  TestHost host(script);
  managed::InvokeMember(m_probe, u"Report", std::vector{ManagedArg::UInt(7)});
  const auto calls = host.GetJournal().Calls();
  // One Report call from C# must reach the host as exactly these three calls, in this order.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].strName, "DownloadError");
  EXPECT_EQ(calls[0].args,
            (std::vector<Arg>{int64_t{7}, int64_t{51}, int64_t{3}, std::u16string(u"gone"), int64_t{60}}));
  EXPECT_EQ(calls[1].strName, "UpdateDownloadWaitTime");
  EXPECT_EQ(calls[1].args, (std::vector<Arg>{int64_t{7}, int64_t{30}}));
  EXPECT_EQ(calls[2].strName, "ReportToServer");
  EXPECT_EQ(calls[2].Text(1), u"<r/>");

  EXPECT_TRUE(managed::InvokeMember(m_probe, u"Active", std::vector{ManagedArg::UInt(7)}).IsTrue());
  EXPECT_FALSE(managed::InvokeMember(m_probe, u"Active", std::vector{ManagedArg::UInt(8)}).IsTrue());
  const std::u16string strTemp = managed::InvokeMember(m_probe, u"Temp", std::vector{ManagedArg::Str(u"zopster")}).text;
  // rfind at position 0 returning 0 means the temporary path begins with the sandbox's temp folder
  // followed by "/zop".
  EXPECT_EQ(strTemp.rfind(platform::FromUtf8(testhost::ProcessSandbox().strTemp) + u"/zop", 0), 0u)
      << platform::ToUtf8(strTemp);
}

TEST_F(ManagedBridge, CaptchaAnswerRoundTripsAndAMissingHostAnswersOne) {
  const std::u16string strAnswer(99, u'q');
  {
    TestHost host;
    host.SetCaptcha(strAnswer, 4);
    // The probe's answer is the scripted number 4, a colon, then the scripted captcha text.
    EXPECT_EQ(managed::InvokeMember(m_probe, u"Captcha", std::vector{ManagedArg::UInt(8)}).text, u"4:" + strAnswer);
    const auto calls = host.GetJournal().Calls("HandleCaptcha");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Number(3), 100);
    EXPECT_EQ(calls[0].Number(4), 1);
  }
  // A host without download commands still answers the captcha call: "1:" with no text.
  HostScript noCommands;
  noCommands.interfaces.bDownloadCommands = false;
  TestHost host(noCommands);
  EXPECT_EQ(managed::InvokeMember(m_probe, u"Captcha", std::vector{ManagedArg::UInt(8)}).text, u"1:");
  EXPECT_FALSE(managed::InvokeMember(m_probe, u"Temp", std::vector{ManagedArg::Null()}).text.empty());
}

}  // namespace
}  // namespace zop
