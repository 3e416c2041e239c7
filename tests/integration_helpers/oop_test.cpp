// Requests that the plug-in sends to helper processes, seen from the host:
// answers that come back, and reports that the zopster makes inside the
// helper reaching the host through the plug-in's service.
#include <regex>

#include "tests/integration_helpers/oop_support.h"

namespace zop::oop {
namespace {

using testhost::Call;

// The default buffer of 1 << 16 units easily holds the answer. The expected text is 60 units long,
// so the later calls give 61 units (the text plus its terminator) and then exactly 60.
TEST_F(HelperTest, AccountInformationIsTheZopstersAnswerAndNeedsRoomForIt) {
  ZRESULT code = -1;
  const std::u16string expected = u"<Account><User>alice</User><Password>pw</Password></Account>";
  EXPECT_EQ(AccountInfo(u"alice", &code), expected);
  EXPECT_EQ(code, Z_OK);

  // The password "pw" that AccountInfo sends comes back in the answer, so the expected length
  // counts it.
  const int32_t n = static_cast<int32_t>(expected.size());
  EXPECT_EQ(AccountInfo(u"alice", &code, n + 1), expected);
  EXPECT_EQ(code, Z_OK);
  // Invoke fills the buffer with '#' before the call, so an empty result means the call put a
  // terminator at the buffer's start. With no room for the terminator, the answer is withheld and
  // the code 122 is returned instead of Z_OK.
  EXPECT_EQ(AccountInfo(u"alice", &code, n), u"");
  EXPECT_EQ(code, 122);
  // The size checks must not be traced as a failure to launch the helper.
  EXPECT_FALSE(TraceHasLaunchFailure());
}

// The argument document is read in the helper and its texts travel in both
// directions unchanged.
TEST_F(HelperTest, ArgumentTextsSurviveTheTripThroughTheHelper) {
  // Each document carries no Password element, so every answer's Password stays empty and only the
  // user text varies.
  const struct {
    std::u16string document;
    std::u16string user;
  } kCases[] = {
      {u"<R><Username>bob</Username></R>", u"bob"},
      {u"<R><USERNAME>capitals</USERNAME></R>", u"capitals"},
      {u"<R><Username>a&amp;b&lt;c&gt;d&quot;e&apos;</Username></R>", u"a&b<c>d\"e'"},
      {u"<R><Username><![CDATA[x<y&z]]></Username></R>", u"x<y&z"},
      {u"<R><Username>one&#13;&#10;two\tthree&#x1;</Username></R>", u"one\r\ntwo\tthree\x01"},
      {u"<R><Username>Grüße € \U0001F600</Username></R>", u"Grüße € \U0001F600"},
      {u"<?xml version=\"1.0\"?><!-- c --><R><Other>1</Other></R>", u""},
  };
  // The element name matches case-insensitively (the USERNAME case). Entities, CDATA and character
  // references arrive decoded, and non-BMP characters survive as surrogate pairs. A document
  // without Username gives an empty User.
  for (const auto& c : kCases) {
    std::u16string result;
    EXPECT_EQ(Invoke(zopster, u"_GetAccountInfo", c.document, &result), Z_OK);
    EXPECT_EQ(result, u"<Account><User>" + c.user + u"</User><Password></Password></Account>")
        << platform::ToUtf8(c.document);
  }
}

// The fixture answers the user "whoami" with the helper's own launch details rather than account
// data.
TEST_F(HelperTest, HelperIsStartedWithTheLaunchIdentityInThePluginFolder) {
  const std::u16string answer = AccountInfo(u"whoami");
  EXPECT_EQ(Element(answer, u"Helper"), u"DereverOrazor.exe");
  const std::string args = platform::ToUtf8(Element(answer, u"Args"));
  // Args must be a lowercase version-4 UUID: the third group starts with 4, and the fourth starts
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(args, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << args;
  // The helper's working directory is compared with the canonical form, since the plug-in folder's
  // path may reach it through links.
  EXPECT_EQ(fs::path(platform::ToUtf8(Element(answer, u"Cwd"))), fs::canonical(folder.path()));
  EXPECT_EQ(fs::path(platform::ToUtf8(Element(answer, u"Library"))).filename(), "Remote.Zopster.dll");
  // Two requests never share an identity, so the two answers differ in their Args.
  EXPECT_NE(AccountInfo(u"whoami"), answer) << "every request gets its own identity";
}

// The copy differs from the fixture only in its class name, its compatible-view answer and its ID,
// which ends in 30 instead of 2F. This lets both zopsters stay registered side by side.
TEST_F(HelperTest, CompatibleViewZopstersRunInTheCompatibleHelper) {
  std::string text = FixtureText("Remote.Zopster.cs");
  text = std::regex_replace(text, std::regex("class remotezopster"), "class compatzopster");
  text = std::regex_replace(text, std::regex("IsUseCompatibleView\\(\\) \\{ return false"),
                            "IsUseCompatibleView() { return true");
  text = std::regex_replace(text, std::regex("2B7E1C30-5A4D-4C3B-9E8F-7A6B5C4D3E2F"),
                            "2B7E1C30-5A4D-4C3B-9E8F-7A6B5C4D3E30");
  const fs::path compat = folder.AddSource("Compat.Zopster.cs", text);
  ASSERT_EQ(PreRegister(host, u"2B7E1C30-5A4D-4C3B-9E8F-7A6B5C4D3E30", compat, u"1.0", 1), 0);
  IZopster* pCompat = host.Zopster(u"2B7E1C30-5A4D-4C3B-9E8F-7A6B5C4D3E30");
  ASSERT_NE(pCompat, nullptr);

  std::u16string answer;
  Invoke(pCompat, u"_GetAccountInfo", u"<R><Username>whoami</Username></R>", &answer);
  EXPECT_EQ(Element(answer, u"Helper"), u"DereverOrazor_Comp.exe");
  // The original zopster keeps using the plain helper after the compatible one has been added.
  EXPECT_EQ(Element(AccountInfo(u"whoami"), u"Helper"), u"DereverOrazor.exe");
}

// A library that stays loaded in the host is locked: compiling the zopster
// again writes a copy, and the helper must load that copy.
TEST_F(HelperTest, TheHelperLoadsTheLatestCompiledCopy) {
  EXPECT_EQ(Element(AccountInfo(u"whoami"), u"Marker"), u"first");
  // Only the Marker text changes, so a "second" answer can come only from the recompiled library.
  WriteFile(source, std::regex_replace(FixtureText("Remote.Zopster.cs"), std::regex("first"), "second"));
  // The source's time is set ahead so it is clearly later than the library compiled in SetUp.
  fs::last_write_time(source, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  ASSERT_EQ(PreRegister(host, kRemoteID, source, u"1.0", 1), 0);
  zopster = host.Zopster(kRemoteID);  // the reload registered a new adapter
  ASSERT_NE(zopster, nullptr);

  const std::u16string answer = AccountInfo(u"whoami");
  EXPECT_EQ(Element(answer, u"Marker"), u"second");
  // The locked original stays in place; the helper names the first copy.
  EXPECT_EQ(fs::path(platform::ToUtf8(Element(answer, u"Library"))).filename(), "Remote.Zopster_Copy1.dll");
}

TEST_F(HelperTest, DownloadReportsReachTheHostAndTheCaptchaAnswerComesBack) {
  const std::u16string xml =
      u"<Download><Url>http://remote.example/f1</Url><DownloadID>7</DownloadID><FileIndex>4294967295</FileIndex>"
      u"<ZopsterData>zd</ZopsterData><Refferer>http://ref.example/</Refferer><CallerID>caller</CallerID>"
      u"<MoreData>more</MoreData><AccountInfoXml><Acc><Id>9</Id></Acc></AccountInfoXml></Download>";
  // With no buffer (nullptr, 0), the call only starts the download. It must return well within a
  // second, while the reports come later.
  double seconds = Seconds([&] { EXPECT_EQ(Invoke(zopster, u"Download", xml, nullptr, 0), Z_OK); });
  EXPECT_LT(seconds, 1.0) << "the request is handed to a thread";
  // DownloadError is the last report, so once it arrives the journal holds them all.
  ASSERT_TRUE(host.GetJournal().WaitFor("DownloadError", 1, std::chrono::seconds(30)));

  const auto journal = host.GetJournal().Names();
  std::vector<std::string> reports;
  // Other journal entries are dropped, so only the order of the download's own reports is
  // compared.
  for (const std::string& name : journal) {
    if (name == "UpdateDownloadStatus" || name == "UpdateDownloadWaitTime" || name == "HandleCaptcha" ||
        name == "UpdateDownloadInfo" || name == "DownloadError")
      reports.push_back(name);
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"UpdateDownloadStatus", "UpdateDownloadWaitTime", "HandleCaptcha",
                                               "UpdateDownloadInfo", "DownloadError"}));
  EXPECT_EQ(host.GetJournal().Calls("UpdateDownloadStatus")[0].Text(1), u"Connecting to http://remote.example/f1");
  EXPECT_EQ(host.GetJournal().Calls("UpdateDownloadWaitTime")[0].Number(1), 30);
  const Call captcha = host.GetJournal().Calls("HandleCaptcha")[0];
  EXPECT_EQ(captcha.Number(0), 7);
  EXPECT_EQ(captcha.Text(1), u"captcha.png");
  EXPECT_EQ(captcha.Number(4), 1);
  // W7XK and 2 are the HostScript's captcha answer and result. FileIndex 4294967295 (2^32 - 1)
  // comes back as -1, read as a signed 32-bit number.
  EXPECT_EQ(host.GetJournal().Calls("UpdateDownloadInfo")[0].Text(1),
            u"<Info><Code>W7XK</Code><Result>2</Result><FileIndex>-1</FileIndex><ZopsterData>zd</ZopsterData>"
            u"<Referrer>http://ref.example/</Referrer><CallerID>caller</CallerID><MoreData>more</MoreData>"
            u"<Account><Acc><Id>9</Id></Acc></Account></Info>");
  const Call error = host.GetJournal().Calls("DownloadError")[0];
  EXPECT_EQ(error.Number(0), 7);
  EXPECT_EQ(error.Text(3), u"Captcha rejected");
}

// Both calls pass no buffer and return Z_OK before their reports arrive, so each report is waited
// for separately.
TEST_F(HelperTest, FileInformationAndLogoutRunInTheHelper) {
  EXPECT_EQ(Invoke(zopster, u"RequestFileInformation",
                   u"<R><Url>http://remote.example/f2</Url><RequestID>r1</RequestID><CallerID>c1</CallerID>"
                   u"<Ref>f1</Ref></R>",
                   nullptr, 0),
            Z_OK);
  EXPECT_EQ(
      Invoke(zopster, u"Logout",
             u"<R><Username>u</Username><Password>p</Password><AccExtraData><Cookie>k</Cookie></AccExtraData></R>",
             nullptr, 0),
      Z_OK);
  ASSERT_TRUE(host.GetJournal().WaitFor("SendFileInformation", 1, std::chrono::seconds(30)));
  ASSERT_TRUE(host.GetJournal().WaitFor("UpdateAccountInfo", 1, std::chrono::seconds(30)));
  // In the file document, Ref comes before CallerID, unlike the request's order.
  EXPECT_EQ(host.GetJournal().Calls("SendFileInformation")[0].Text(0),
            u"<File><Url>http://remote.example/f2</Url><RequestID>r1</RequestID><Ref>f1</Ref><CallerID>c1</CallerID>"
            u"</File>");
  const Call account = host.GetJournal().Calls("UpdateAccountInfo")[0];
  // The account report names the zopster by its ID.
  EXPECT_EQ(account.Text(0), kRemoteID);
  EXPECT_EQ(account.Text(1), u"<Logout><User>u</User><Password>p</Password><Extra><Cookie>k</Cookie></Extra></Logout>");
}

}  // namespace
}  // namespace zop::oop
