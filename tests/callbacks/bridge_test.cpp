// The bridge as the host sees it: each operation, run against the recording
// test host in this process, reaches the host interface it names with the
// arguments as given, and does nothing when the host cannot offer it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "callbacks/zop_bridge.h"
#include "platform/debug_output.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "support/tracer.h"
#include "tests/common/test_host.h"

namespace zop {

namespace {

using testhost::Arg;
using testhost::HostScript;
using testhost::TestHost;

// An identifier in text form that the operations taking one must pass to the host unchanged.
constexpr char16_t kZopsterID[] = u"0A1B2C3D-0E0F-1011-1213-141516171819";

// Builders for expected argument lists: N for a number, T for a text; Arg() with no value stands
// for a null text.
Arg N(int64_t n) { return Arg(n); }
Arg T(const char16_t* p) { return Arg(std::u16string(p)); }

// One forwarding operation: the host call it must produce, how to invoke the bridge, and the
// arguments the host must receive.
struct Case {
  const char* pHostCall;
  std::function<void(CZOPInterface&)> call;
  std::vector<Arg> args;
};

std::vector<Case> ForwardingCases() {
  // The sandboxed host points the servers at a closed local port.
  const std::u16string strReportUrl = ReportServerUrl();
  // 4000000000 lies above the signed 32-bit range, so it checks that a download identifier arrives
  // whole; DownloadError is called with four values but the host receives five, with 51 added
  // between the identifier and the error code.
  return {
      {"RequestNewURL", [](auto& b) { b.RequestNewURL(u"http://a/f"); }, {T(u"http://a/f")}},
      {"RequestNewURL", [](auto& b) { b.RequestNewURL(nullptr); }, {Arg()}},
      {"RequestNewUrlXml", [](auto& b) { b.RequestNewUrlXml(u"<r/>"); }, {T(u"<r/>")}},
      {"UpdateDownloadInfo", [](auto& b) { b.UpdateDownloadInfo(4000000000u, u"<i/>"); }, {N(4000000000u), T(u"<i/>")}},
      {"UpdateAccountInfo", [](auto& b) { b.UpdateAccountInfo(kZopsterID, u"<a/>"); }, {T(kZopsterID), T(u"<a/>")}},
      {"HandleUrlListXml", [](auto& b) { b.HandleUrlListXml(u"<l/>"); }, {T(u"<l/>")}},
      {"SendFileInformation", [](auto& b) { b.SendFileInformation(u"<f/>"); }, {T(u"<f/>")}},
      {"ReportToServer", [](auto& b) { b.ReportToServer(u"<rep/>"); }, {Arg(strReportUrl), T(u"<rep/>")}},
      {"SendBrowserSnapshot", [](auto& b) { b.SendBrowserSnapshot(u"<s/>"); }, {T(u"<s/>")}},
      {"DownloadBlocked", [](auto& b) { b.DownloadBlocked(1, u"busy", -5); }, {N(1), T(u"busy"), N(-5)}},
      {"DownloadError", [](auto& b) { b.DownloadError(7, 3, u"gone", 60); }, {N(7), N(51), N(3), T(u"gone"), N(60)}},
      {"PremiumRequired", [](auto& b) { b.PremiumRequired(3, u"pay", 2, 0); }, {N(3), T(u"pay"), N(2), N(0)}},
      {"UpdateDownloadStatus", [](auto& b) { b.UpdateDownloadStatus(4, u"waiting"); }, {N(4), T(u"waiting")}},
      {"UpdateDownloadWaitTime", [](auto& b) { b.UpdateDownloadWaitTime(5, 30); }, {N(5), N(30)}},
      {"RemoveZopster", [](auto& b) { b.RemoveZopster(kZopsterID); }, {T(kZopsterID)}},
  };
}

TEST(Bridge, EveryForwardingOperationMakesOneHostCallWithItsArguments) {
  TestHost host;
  // Each case gets a cleared journal and a bridge of its own, so the single recorded call belongs
  // to that case.
  for (const Case& c : ForwardingCases()) {
    SCOPED_TRACE(c.pHostCall);
    host.GetJournal().Clear();
    CZOPInterface bridge;
    c.call(bridge);
    const auto calls = host.GetJournal().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].strName, c.pHostCall);
    EXPECT_EQ(calls[0].args, c.args);
  }
}

// Without the interface (or without any host registry) nothing is called and
// the answers are the documented ones.
TEST(Bridge, MissingHostInterfacesAreSilentNoOps) {
  HostScript noInterfaces;
  // Five flags, all off: the host exists but offers none of its interfaces.
  noInterfaces.interfaces = {false, false, false, false, false};
  for (bool bHost : {true, false}) {
    SCOPED_TRACE(bHost ? "host without interfaces" : "no host registry");
    // Left empty on the second pass, so the bridge runs with no host registry at all.
    std::optional<TestHost> host;
    if (bHost) host.emplace(noInterfaces);
    CZOPInterface bridge;
    for (const Case& c : ForwardingCases()) c.call(bridge);
    char16_t szCode[100] = u"keep";
    // Without a captcha interface the answer is 1 and the caller's buffer keeps its "keep" text.
    EXPECT_EQ(bridge.HandleCaptcha(8, u"img.png", szCode, 100, 1), 1);
    EXPECT_EQ(std::u16string(szCode), u"keep");
    EXPECT_EQ(bridge.IsDownloadActive(5), 0);
    EXPECT_EQ(bridge.GetTempFilePath(u"zop"), u"");
    bridge.UpdateLastZopsterUpdate();
    bridge.RegisterZopster(nullptr);
    // Only the pass with a host has a journal to check.
    if (host) {
      EXPECT_TRUE(host->GetJournal().Calls().empty());
    }
  }
}

TEST(Bridge, CaptchaAnswerComesBackInTheCallersBuffer) {
  TestHost host;
  // 99 characters plus the terminator exactly fill the 100-character buffer.
  const std::u16string strAnswer(99, u'q');
  host.SetCaptcha(strAnswer, 4);
  char16_t szCode[100] = {};
  EXPECT_EQ(CZOPInterface().HandleCaptcha(8, u"img.png", szCode, 100, 1), 4);
  EXPECT_EQ(std::u16string(szCode), strAnswer);
  const auto calls = host.GetJournal().Calls("HandleCaptcha");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<Arg>{N(8), T(u"img.png"), Arg(static_cast<const void*>(szCode)), N(100), N(1)}));
}

TEST(Bridge, DownloadIsActiveOnlyWhenItsOwnInterfaceAnswersStateZero) {
  HostScript script;
  script.downloadStates = {{5, 0}, {6, 2}};
  TestHost host(script);
  CZOPInterface bridge;
  EXPECT_EQ(bridge.IsDownloadActive(5), 1);
  EXPECT_EQ(bridge.IsDownloadActive(6), 0);
  // Only two GetState calls are recorded below, so download 99 is reported inactive without one.
  EXPECT_EQ(bridge.IsDownloadActive(99), 0);  // the host knows no such download
  const auto calls = host.GetJournal().Calls("GetState");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Number(0), 5);
  EXPECT_EQ(calls[1].Number(0), 6);
}

// "<folder>/<first three of prefix><hex>.TMP", composed only.
TEST(Bridge, TempFilePathIsComposedInTheHostsFolderWithoutCreatingTheFile) {
  TestHost host;
  const std::u16string strFolder = platform::FromUtf8(testhost::ProcessSandbox().strTemp);
  struct TempCase {
    std::u16string strHostFolder;
    const char16_t* pPrefix;
    std::u16string strExpectedStart;
  };
  // The second case checks that a trailing separator is not doubled; the third checks that a null
  // prefix adds nothing before the hex digits and that a folder that does not exist is still used.
  const TempCase cases[] = {
      {strFolder, u"zopst", strFolder + u"/zop"},
      {strFolder + u"/", u"ab", strFolder + u"/ab"},
      {u"/no/such/folder", nullptr, u"/no/such/folder/"},
  };
  for (const TempCase& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.strHostFolder));
    host.SetTempFolder(c.strHostFolder);
    const std::u16string strPath = CZOPInterface().GetTempFilePath(c.pPrefix);
    ASSERT_EQ(strPath.rfind(c.strExpectedStart, 0), 0u) << platform::ToUtf8(strPath);
    // What lies between the expected start and the four-character ".TMP" suffix must be one to
    // four upper-case hex digits.
    const std::u16string strHex =
        strPath.substr(c.strExpectedStart.size(), strPath.size() - c.strExpectedStart.size() - 4);
    EXPECT_TRUE(strHex.size() >= 1 && strHex.size() <= 4);
    EXPECT_EQ(strHex.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
    EXPECT_EQ(strPath.substr(strPath.size() - 4), u".TMP");
  }
  // Composing the paths must leave the sandbox's temp folder empty.
  EXPECT_TRUE(std::filesystem::is_empty(testhost::ProcessSandbox().strTemp));
  // The bridge asks the host for its folder with a 260-character buffer.
  EXPECT_EQ(host.GetJournal().Calls("GetTempFolder")[0].args, std::vector<Arg>{N(260)});

  // No room left for the name in 260 characters: nothing is composed.
  host.SetTempFolder(u"/" + std::u16string(246, u'd'));
  // The folder has 247 characters; adding the separator, three prefix characters, four hex digits
  // and ".TMP" would make a name of 259.
  EXPECT_EQ(CZOPInterface().GetTempFilePath(u"zop"), u"");
}

TEST(Bridge, TempFilePathsAreDistinctAcrossThreads) {
  TestHost host;
  // Eight threads of 1000 calls each must yield 8000 different paths, none of them empty, while
  // four hex digits allow at most 65536 names.
  constexpr int kThreads = 8, kCalls = 1000;
  std::vector<std::vector<std::u16string>> paths(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&paths, t] {
      for (int i = 0; i < kCalls; ++i) paths[t].push_back(CZOPInterface().GetTempFilePath(u"zop"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::u16string> distinct;
  for (const auto& v : paths) distinct.insert(v.begin(), v.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads * kCalls});
  EXPECT_EQ(distinct.count(u""), 0u);
}

// The line is printed as it stands, directives and all.
TEST(Bridge, TraceLogWritesTheLineLiterallyThroughThePluginLog) {
  std::vector<std::u16string> captured;
  platform::SetDebugOutputCapture([&](std::u16string_view text) { captured.emplace_back(text); });
  INvTracer* pTracer = nullptr;
  ASSERT_EQ(TracerHolder().GetSingleton(&pTracer), Z_OK);
  const int32_t nLevel = pTracer->GetTraceLevel();
  // Level 3 makes the lines get written; the earlier level is restored right after the two calls.
  pTracer->SetTraceLevel(3);
  CZOPInterface().TraceLog(u"100%s done %d %n");
  // A null line must be accepted; only the first call's text is counted below.
  CZOPInterface().TraceLog(nullptr);
  pTracer->SetTraceLevel(nLevel);
  TracerHolder().ReleaseSingleton(pTracer);
  platform::SetDebugOutputCapture({});
  // Each directive appears unexpanded, followed by the tracer's CR LF line end.
  const auto literal = [](const std::u16string& s) { return s.ends_with(u"> 100%s done %d %n\r\n"); };
  EXPECT_EQ(std::count_if(captured.begin(), captured.end(), literal), 1);
}

// Seconds since 1970: the stored count is the wall clock's.
TEST(Bridge, LastUpdateIsStampedInSecondsSinceTheEpoch) {
  TestHost host;
  // The stamp must fall between two clock readings taken around the call.
  const int64_t nBefore = platform::Time64();
  CZOPInterface().UpdateLastZopsterUpdate();
  const int64_t nAfter = platform::Time64();
  const auto calls = host.GetJournal().Calls("SetInt64");
  ASSERT_EQ(calls.size(), 1u);
  // SetInt64 receives the value name, the stamp, and a third argument of 0.
  EXPECT_EQ(calls[0].Text(0), u"LastZopsterUpdate");
  EXPECT_GE(calls[0].Number(1), nBefore);
  EXPECT_LE(calls[0].Number(1), nAfter);
  EXPECT_EQ(calls[0].Number(2), 0);
}

TEST(ServerSettings, RegistryValuesOverrideDefaultsAtEachUse) {
  TestHost host;  // sandboxes the registry
  CRegistryEdit registry;
  // Deleting the key first makes the defaults apply whatever earlier runs left behind.
  registry.DeleteKey(HKEY_CURRENT_USER, kServerSettingsKey);
  EXPECT_EQ(ServerBase(Server::Update), u"http://update.zopdesk.example");
  EXPECT_EQ(ServerBase(Server::Secure), u"https://secure.zopdesk.example");
  EXPECT_EQ(ReportServerUrl(), u"http://report.zopdesk.example/dr/report.aspx");

  ASSERT_TRUE(
      registry.SetString(HKEY_CURRENT_USER, kServerSettingsKey, u"ReportServer", u"http://reports.local:8080/"));
  // An empty value counts as absent, so the update server keeps its default.
  ASSERT_TRUE(registry.SetString(HKEY_CURRENT_USER, kServerSettingsKey, u"UpdateServer", u""));
  EXPECT_EQ(ServerBase(Server::Update), u"http://update.zopdesk.example");
  CZOPInterface().ReportToServer(u"<r/>");
  const auto calls = host.GetJournal().Calls("ReportToServer");
  ASSERT_EQ(calls.size(), 1u);
  // A base with a trailing slash joins the fixed path without doubling the slash, and the value is
  // read at the call rather than kept from before.
  EXPECT_EQ(calls[0].Text(0), u"http://reports.local:8080/dr/report.aspx");
  // Removed again, so other tests see the defaults.
  registry.DeleteKey(HKEY_CURRENT_USER, kServerSettingsKey);
}

}  // namespace
}  // namespace zop
