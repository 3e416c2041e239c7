// A host's view of the loaded fixture zopster: its registration, its adapter,
// and a free download that runs on the zopster's own thread and reports back.
#include <atomic>
#include <cstring>
#include <thread>

#include "e2e_support.h"
#include "zop/IZopster.h"
#include "zop/iids.h"

namespace zop::e2e {

// The adapter's own operations follow the interface's in its table; a host
// that knows the class calls them through this view. Declared outside the
// anonymous namespace so that the compiler cannot assume nothing implements it.
class IZopsterWithRequests : public IZopster {
 public:
  virtual ZRESULT RequestFileInformation(const char16_t*, const char16_t*, const char16_t*, const char16_t*) = 0;
  virtual ZRESULT DownloadFree(uint32_t, const char16_t*, int32_t, const char16_t*, const char16_t*, const char16_t*,
                               const char16_t*) = 0;
  virtual ZRESULT DownloadPremium(uint32_t, const char16_t*, const char16_t*, const char16_t*, int32_t, const char16_t*,
                                  const char16_t*, const char16_t*, const char16_t*, const char16_t*) = 0;
  virtual ZRESULT GetAccountInfo(const char16_t*, const char16_t*, char16_t*, int32_t) = 0;
};

namespace {

using testhost::Call;
using testhost::HostScript;

constexpr const char16_t* kFreeDownloadXml =
    u"<Download><Url>http://good.example/file/abc</Url><DownloadID>7</DownloadID><FileIndex>2</FileIndex>"
    u"<ZopsterData>zd</ZopsterData><Refferer>http://ref.example/</Refferer><CallerID>caller</CallerID>"
    u"<MoreData>more</MoreData></Download>";

class LoadedGoodZopster : public ::testing::Test {
 protected:
  void SetUp() override {
    source = folder.AddFixture("Good.Zopster.cs");
    ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
    // The host remembers the zopster from an earlier run, but there is no
    // library yet: the scan compiles it and registers it in full.
    ASSERT_EQ(PreRegister(host, kGoodID, source, u"0.9", 0), 0);
    ASSERT_TRUE(LoadZopstersAndWait(host, folder));
    zopster = host.Zopster(kGoodID);
    ASSERT_NE(zopster, nullptr);
  }

  std::vector<Call> CallsFor(const char* pName, int64_t nDownloadID) {
    std::vector<Call> found;
    for (const Call& c : host.GetJournal().Calls(pName)) {
      if (c.Number(0) == nDownloadID) found.push_back(c);
    }
    return found;
  }

  PluginFolder folder;
  TestHost host{[] {
    HostScript script;
    script.strCaptchaAnswer = u"W7XK";
    script.nCaptchaResult = 0;
    return script;
  }()};
  fs::path source;
  IZopster* zopster = nullptr;
};

TEST_F(LoadedGoodZopster, RegistrationCarriesTheZopstersAnswers) {
  EXPECT_EQ(AddedIDs(host), std::vector<std::u16string>{kGoodID});
  EXPECT_EQ(zopster->GetZopsterID(), CGUID(kGoodID).Get());
  EXPECT_EQ(zopster->GetPluginID(), CSHARP_ZOPSTERS_IDENTITY);
  EXPECT_EQ(zopster->IsLoaded(), 1);

  const struct {
    void (IZopster::*getter)(char16_t*, int32_t);
    std::u16string expected;
  } kTexts[] = {
      {&IZopster::GetName, u"Good Zopster"},
      {&IZopster::GetVersion, u"1.2.3.4"},
      {&IZopster::GetRegEx, uR"(https?://(www\.)?good\.example/file/\w+)"},
      {&IZopster::GetZopsterFilename, U16Path(source)},
      {&IZopster::GetTOSLink, u"http://good.example/tos"},
      {&IZopster::GetHomepage, u"good.example"},
      {&IZopster::GetPremiumPage, u"http://good.example/premium"},
      {&IZopster::GetIconFilename, U16Path(folder.Icon("Good.Zopster"))},
  };
  for (const auto& t : kTexts) EXPECT_EQ(GetText(zopster, t.getter), t.expected);
  EXPECT_EQ(zopster->GetMaxConcurrentFreeDownloads(), 2);
  EXPECT_EQ(zopster->GetMaxConcurrentPremiumDownloads(), 8);
  EXPECT_EQ(zopster->GetPremiumType(), 3);

  // The icon came as Base64 from the zopster.
  EXPECT_EQ(ReadFile(folder.Icon("Good.Zopster")), std::string("\0\0\1\0\1\0\x10\x10", 8));
  // A text longer than the buffer is cut, and always terminated.
  EXPECT_EQ(GetText(zopster, &IZopster::GetName, 5), u"Good");
  EXPECT_EQ(GetText(zopster, &IZopster::GetName, 1), u"");
}

TEST_F(LoadedGoodZopster, QueriesRunTheZopsterOnTheCallersThread) {
  EXPECT_EQ(zopster->IsRelevant(u"http://good.example/file/abc"), 1);
  EXPECT_EQ(zopster->IsRelevant(u"http://elsewhere.example/file/abc"), 0);
  EXPECT_EQ(zopster->IsRelevant(nullptr), 0);
  EXPECT_EQ(zopster->IsUseInVerify(), 1);
  EXPECT_EQ(zopster->IsUseInTrigger(), 0);
  EXPECT_EQ(zopster->IsSkipLinksInSite(), 1);

  auto* extended = static_cast<IZopsterWithRequests*>(zopster);
  const std::u16string account = u"<Account><User>ann</User></Account>";
  std::u16string buffer(64, u'#');
  EXPECT_EQ(extended->GetAccountInfo(u"ann", u"pw", buffer.data(), static_cast<int32_t>(account.size())), 122);
  EXPECT_EQ(buffer[0], u'\0');
  EXPECT_EQ(extended->GetAccountInfo(u"ann", u"pw", buffer.data(), static_cast<int32_t>(account.size() + 1)), 0);
  EXPECT_EQ(std::u16string(buffer.c_str()), account);
}

TEST_F(LoadedGoodZopster, FreeDownloadRunsOnItsOwnThreadAndReportsToTheHost) {
  std::u16string result(16, u'#');
  // The zopster waits until the host marks the download active, so this
  // call returning proves it did not wait for the zopster.
  EXPECT_EQ(zopster->InvokeZopster(u"DownloadFree", kFreeDownloadXml, result.data(), 16), 0);
  EXPECT_EQ(result[0], u'\0');
  EXPECT_TRUE(CallsFor("UpdateDownloadStatus", 7).empty());
  host.SetDownloadState(7, 0);

  ASSERT_TRUE(host.GetJournal().WaitFor("DownloadError", 1, std::chrono::seconds(60)));
  const auto status = CallsFor("UpdateDownloadStatus", 7);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Text(1), u"Connecting to http://good.example/file/abc");
  const auto wait = CallsFor("UpdateDownloadWaitTime", 7);
  ASSERT_EQ(wait.size(), 1u);
  EXPECT_EQ(wait[0].Number(1), 30);
  const auto captcha = CallsFor("HandleCaptcha", 7);
  ASSERT_EQ(captcha.size(), 1u);
  EXPECT_EQ(captcha[0].Text(1), u"captcha.png");
  EXPECT_EQ(captcha[0].Number(3), 100);
  EXPECT_EQ(captcha[0].Number(4), 1);
  const auto info = CallsFor("UpdateDownloadInfo", 7);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].Text(1),
            u"<Info><Code>W7XK</Code><Result>0</Result><FileIndex>2</FileIndex><ZopsterData>zd</ZopsterData>"
            u"<Referrer>http://ref.example/</Referrer><CallerID>caller</CallerID><MoreData>more</MoreData></Info>");
  const auto error = CallsFor("DownloadError", 7);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].Number(1), 51);
  EXPECT_EQ(error[0].Number(2), 3);
  EXPECT_EQ(error[0].Text(3), u"Captcha rejected");
  EXPECT_EQ(error[0].Number(4), 60);

  // In the order the zopster made them.
  std::vector<std::string> order;
  for (const std::string& name : host.GetJournal().Names()) {
    if (name == "UpdateDownloadStatus" || name == "UpdateDownloadWaitTime" || name == "HandleCaptcha" ||
        name == "UpdateDownloadInfo" || name == "DownloadError") {
      order.push_back(name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"UpdateDownloadStatus", "UpdateDownloadWaitTime", "HandleCaptcha",
                                             "UpdateDownloadInfo", "DownloadError"}));
}

TEST_F(LoadedGoodZopster, RequestDispatch) {
  const std::u16string premium =
      u"<Download><URL>http://good.example/file/p</URL><DownloadID>9</DownloadID><FileIndex> 4294967295 </FileIndex>"
      u"<Username>ann</Username><Password>pw</Password><AccExtraData>x</AccExtraData></Download>";
  const std::u16string badFileIndex =
      u"<Download><DownloadID>11</DownloadID><FileIndex>4294967296</FileIndex></Download>";
  const struct {
    const char16_t* pFunc;
    std::u16string xml;
    ZRESULT nCode;
  } kCases[] = {
      {u"DownloadPremium", premium, 0},
      {u"downloadfree", kFreeDownloadXml, Z_FAIL},  // names compare with case
      {u"Unknown", kFreeDownloadXml, Z_FAIL},
      {u"DownloadFree", u"no element at all", Z_FAIL},
      {u"DownloadFree", u"<Download><Url>u</Url", Z_FAIL},
      {u"DownloadPremium", badFileIndex, Z_FAIL},
      {u"DownloadFree", u"<Download><DownloadID>x1</DownloadID><FileIndex>0</FileIndex></Download>", Z_FAIL},
      {u"DownloadFree", u"<Download><FileIndex>0</FileIndex></Download>", Z_FAIL},
      {u"DownloadFree", u"<Download><DownloadID>-1</DownloadID><FileIndex>0</FileIndex></Download>", Z_FAIL},
  };
  for (const auto& c : kCases) {
    std::u16string result(8, u'#');
    EXPECT_EQ(zopster->InvokeZopster(c.pFunc, c.xml.c_str(), result.data(), 8), c.nCode)
        << platform::ToUtf8(c.pFunc) << " " << platform::ToUtf8(c.xml);
    EXPECT_EQ(result[0], u'\0');
    // Without a buffer nothing is written and the code is the same.
    EXPECT_EQ(zopster->InvokeZopster(c.pFunc, c.xml.c_str(), nullptr, 8), c.nCode);
    std::u16string untouched(4, u'#');
    EXPECT_EQ(zopster->InvokeZopster(c.pFunc, c.xml.c_str(), untouched.data(), 0), c.nCode);
    EXPECT_EQ(untouched, u"####");
  }

  // Element names match without regard to case; the file index travels as
  // the same 32 bits, signed.
  ASSERT_TRUE(host.GetJournal().WaitFor("UpdateDownloadInfo", 3, std::chrono::seconds(60)));
  for (const Call& c : CallsFor("UpdateDownloadInfo", 9)) {
    EXPECT_EQ(c.Text(1),
              u"<Premium><User>ann</User><Password>pw</Password><Extra>x</Extra>"
              u"<FileIndex>-1</FileIndex></Premium>");
  }
  EXPECT_TRUE(CallsFor("UpdateDownloadInfo", 11).empty());
}

TEST_F(LoadedGoodZopster, HostThreadsQueryWhileASecondScanReplacesTheTable) {
  // The host drops its reference to the first adapter when the second
  // arrives; this test keeps its own.
  IZopster* first = zopster;
  first->AddRef();
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> hostThreads;
  for (int i = 0; i < 3; ++i) {
    hostThreads.emplace_back([&] {
      while (!stop) {
        // 0 while the new scan has not reached the zopster yet.
        const int32_t answer = first->IsRelevant(u"http://good.example/file/abc");
        if (answer != 0 && answer != 1) ++unexpected;
        if (first->IsRelevant(u"http://elsewhere.example/") != 0) ++unexpected;
      }
    });
  }
  ASSERT_EQ(host.Plugin()->LoadZopsters(), 0);
  const bool rescanned = host.GetJournal().WaitFor("AddZopster", 3, std::chrono::seconds(60));
  stop = true;
  for (auto& t : hostThreads) t.join();
  ASSERT_TRUE(rescanned);
  EXPECT_EQ(unexpected, 0);
  // The new registration is a new adapter; the one the host held still
  // reaches the zopster by its identifier.
  EXPECT_NE(host.Zopster(kGoodID), first);
  // Once the new scan has put the zopster back in the table.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (first->IsRelevant(u"http://good.example/file/abc") != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(first->IsRelevant(u"http://good.example/file/abc"), 1);
  EXPECT_EQ(host.Zopster(kGoodID)->IsRelevant(u"http://good.example/file/abc"), 1);
  first->Release();
}

}  // namespace
}  // namespace zop::e2e
