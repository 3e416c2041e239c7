// A helper's reports over the local service reach the host through the
// bridge, each operation with its contract's parameter names.
#include <gtest/gtest.h>

#include "callbacks/zop_interface_service.h"
#include "platform/text.h"
#include "support/server_settings.h"
#include "tests/common/files.h"
#include "tests/common/test_host.h"

namespace zop {
namespace {

using ipc::Message;
using testhost::Arg;
using testhost::TestHost;

// Every request here names its operation under kZopInterfaceContract; only the wrong-contract case
// builds its own.
Message Request(const char* pOperation) { return Message::Request(kZopInterfaceContract, pOperation); }

// Each test gets its own IPC folder, server and connected client.
class ZopInterfaceService : public ::testing::Test {
 protected:
  // m_folder is the first member declared, so ZOP_IPC_DIR is already set when the server starts
  // and the client connects.
  void SetUp() override {
    ASSERT_FALSE(m_folder.Path().empty());
    m_server = StartZopInterfaceServer();
    ASSERT_NE(m_server, nullptr);
    m_client = ipc::Client::Connect(kZopInterfaceServerAddress);
    ASSERT_NE(m_client, nullptr);
  }
  void TearDown() override {
    // The client goes before the server, and m_folder, the first member declared, is destroyed
    // last and outlives both.
    m_client.reset();
    m_server.reset();
  }
  Message Call(const Message& request) {
    // Waits up to 5000 for the answer; a missing answer fails the test and yields an empty
    // Message, so the checks that follow fail instead of reading nothing.
    auto answer = m_client->Call(request, 5000);
    EXPECT_TRUE(answer);
    return answer.value_or(Message());
  }

  test::IpcFolder m_folder;
  std::unique_ptr<ipc::Server> m_server;
  std::unique_ptr<ipc::Client> m_client;
};

TEST_F(ZopInterfaceService, EveryReportReachesTheHostWithItsArguments) {
  TestHost host;
  // The sandboxed host points the servers at a closed local port.
  const std::u16string strUrl = ReportServerUrl();
  // Parameter names are the contract's; RequestUrlXml is served by the host's RequestNewUrlXml,
  // ReportToServer gains the report URL as its first argument, and DownloadError gains 51 after
  // the identifier.
  const struct {
    Message request;
    const char* pHostCall;
    std::vector<Arg> args;
  } cases[] = {
      {Request("DownloadBlocked").UInt("DownloadID", 1).Text("ErrorReason", u"busy").Int("TimeToRetry", -5),
       "DownloadBlocked",
       {int64_t{1}, std::u16string(u"busy"), int64_t{-5}}},
      {Request("DownloadError")
           .UInt("DownloadID", 7)
           .UInt("ZopsterErr", 3)
           .Text("ErrorReason", u"gone")
           .Int("TimeToRetry", 60),
       "DownloadError",
       {int64_t{7}, int64_t{51}, int64_t{3}, std::u16string(u"gone"), int64_t{60}}},
      {Request("UpdateDownloadStatus").UInt("DownloadID", 4).Text("StatusText", u"waiting"),
       "UpdateDownloadStatus",
       {int64_t{4}, std::u16string(u"waiting")}},
      {Request("UpdateAccountInfo").Text("m_ZopsterID", u"ID").Text("XmlAcc", u"<a/>"),
       "UpdateAccountInfo",
       {std::u16string(u"ID"), std::u16string(u"<a/>")}},
      {Request("UpdateDownloadWaitTime").UInt("DownloadID", 5).Int("WaitTime", 30),
       "UpdateDownloadWaitTime",
       {int64_t{5}, int64_t{30}}},
      {Request("UpdateDownloadInfo").UInt("DownloadID", 4000000000u).Text("XmlString", nullptr),
       "UpdateDownloadInfo",
       {int64_t{4000000000u}, Arg()}},
      {Request("RequestUrlXml").Text("p", u"<r/>"), "RequestNewUrlXml", {std::u16string(u"<r/>")}},
      {Request("SendFileInformation").Text("InfoXML", u"<f/>"), "SendFileInformation", {std::u16string(u"<f/>")}},
      {Request("SendBrowserSnapshot").Text("SnapshotXml", u"<s/>"), "SendBrowserSnapshot", {std::u16string(u"<s/>")}},
      {Request("ReportToServer").Text("XmlString", u"<rep/>"), "ReportToServer", {strUrl, std::u16string(u"<rep/>")}},
      {Request("PremiumRequired")
           .UInt("DownloadID", 3)
           .Text("ErrorDescription", u"pay")
           .Int("PremType", 2)
           .Int("TimeToRetry", 0),
       "PremiumRequired",
       {int64_t{3}, std::u16string(u"pay"), int64_t{2}, int64_t{0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pHostCall);
    host.GetJournal().Clear();
    const Message answer = Call(c.request);
    // A successful answer carries the request's body name with "Response" appended, and for these
    // operations no parameters.
    EXPECT_EQ(answer.strBody, c.request.strBody + "Response");
    EXPECT_TRUE(answer.params.empty());
    const auto calls = host.GetJournal().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].strName, c.pHostCall);
    EXPECT_EQ(calls[0].args, c.args);
  }
}

TEST_F(ZopInterfaceService, AnswersComeBackUnderTheirNames) {
  testhost::HostScript script;
  script.downloadStates = {{5, 0}};
  TestHost host(script);
  const std::u16string strAnswer(99, u'q');
  host.SetCaptcha(strAnswer, 4);

  // The Code that is sent is not passed on: the host gets a 100-character buffer, as the journal
  // shows, and its answer returns as the Code parameter.
  Message captcha = Call(Request("HandleCaptcha")
                             .UInt("DownloadID", 8)
                             .Text("ImagePath", u"img.png")
                             .Text("Code", u"sent nowhere")
                             .Bool("bEnableReloadImage", true));
  EXPECT_EQ(captcha.GetInt("HandleCaptchaResult"), 4);
  EXPECT_EQ(captcha.GetText("Code"), strAnswer);
  const auto calls = host.GetJournal().Calls("HandleCaptcha");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Number(3), 100);
  // bEnableReloadImage set to true reaches the host as 1.
  EXPECT_EQ(calls[0].Number(4), 1);

  // Download 5 is in state 0 in the script and so is active; download 6 is not in the script at
  // all.
  EXPECT_EQ(Call(Request("IsDownloadActive").UInt("DownloadID", 5)).GetBool("IsDownloadActiveResult"), true);
  EXPECT_EQ(Call(Request("IsDownloadActive").UInt("DownloadID", 6)).GetBool("IsDownloadActiveResult"), false);
  // The prefix "zopster" is cut to its first three characters, so the path starts with the
  // sandbox's temp folder followed by "/zop".
  const auto strTemp = Call(Request("GetTempFilePath").Text("p", u"zopster")).GetText("GetTempFilePathResult");
  ASSERT_TRUE(strTemp);
  EXPECT_EQ(strTemp->rfind(platform::FromUtf8(testhost::ProcessSandbox().strTemp) + u"/zop", 0), 0u);
}

// Without a host the answers are those of an unavailable interface.
TEST_F(ZopInterfaceService, WithoutAHostTheDocumentedAnswersReturn) {
  // No TestHost is created in this test, so the bridge has no host to call.
  Message captcha = Call(Request("HandleCaptcha")
                             .UInt("DownloadID", 8)
                             .Text("ImagePath", u"i")
                             .Text("Code", u"x")
                             .Bool("bEnableReloadImage", false));
  EXPECT_EQ(captcha.GetInt("HandleCaptchaResult"), 1);
  // The Code parameter comes back empty, not as the "x" that was sent.
  EXPECT_EQ(captcha.GetText("Code"), u"");
  EXPECT_EQ(Call(Request("IsDownloadActive").UInt("DownloadID", 5)).GetBool("IsDownloadActiveResult"), false);
  EXPECT_EQ(Call(Request("GetTempFilePath").Text("p", u"zop")).GetText("GetTempFilePathResult"), u"");
}

TEST_F(ZopInterfaceService, UnknownActionsAndBadNumbersAreFaultsThatCallNothing) {
  TestHost host;
  Message wrongContract = Message::Request("IZopsterInterface", "TraceLog");
  Message notOffered = Request("RequestURL");
  notOffered.Text("URL", u"http://a/");
  // In order: text where a number belongs, a missing WaitTime, a negative value for an unsigned
  // identifier, an operation under another contract, and an operation this service does not offer.
  const Message cases[] = {
      Request("DownloadError")
          .Text("DownloadID", u"seven")
          .UInt("ZopsterErr", 3)
          .Text("ErrorReason", u"r")
          .Int("TimeToRetry", 1),
      Request("UpdateDownloadWaitTime").UInt("DownloadID", 5),
      Request("IsDownloadActive").Int("DownloadID", -1),
      wrongContract,
      notOffered,
  };
  for (const Message& request : cases) {
    SCOPED_TRACE(request.strAction);
    EXPECT_TRUE(Call(request).IsFault());
  }
  // None of the faulty requests reaches the host.
  EXPECT_TRUE(host.GetJournal().Calls().empty());
  EXPECT_FALSE(m_client->IsBroken());  // a fault is an answer: the connection stays
}

}  // namespace
}  // namespace zop
