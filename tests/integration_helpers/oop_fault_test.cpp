// Helpers that fail: never ready, too slow, dead mid-call, answering too
// much or nonsense, or missing; and many helpers reporting at once.
#include <map>
#include <mutex>

#include "callbacks/zop_interface_service.h"
#include "tests/integration_helpers/oop_support.h"

namespace zop::oop {
namespace {

// Swaps the plain helper for the stand-in with one fault.
void UseFakeHelper(const PluginFolder& folder, const char* pMode) {
  ::setenv("ZOP_FAKE_HELPER", pMode, 1);
  // ZOP_FAKE_HELPER is overwritten for this whole process, and the copied executable replaces the
  // helper in the plug-in folder. Every helper started later behaves this way until the file is
  // copied back.
  fs::copy_file(ZOP_OOP_FAKE_HELPER, folder.path() / "DereverOrazor.exe", fs::copy_options::overwrite_existing);
}

TEST_F(HelperTest, HelperThatNeverBecomesReadyGivesUpAfterFiveSecondsSilently) {
  UseFakeHelper(folder, "never-ready");
  ZRESULT code = -1;
  std::u16string result;
  const double seconds = Seconds([&] { result = AccountInfo(u"alice", &code); });
  // code starts at -1, so this proves the call wrote Z_FAIL. The 4.9–8.0 s window brackets the
  // five-second wait for readiness, and no launch failure may be traced.
  EXPECT_EQ(code, Z_FAIL);
  EXPECT_EQ(result, u"");
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 8.0);
  EXPECT_FALSE(TraceHasLaunchFailure());
}

// Failures of the call itself leave an empty answer and one trace line, and
// the next request works again.
TEST_F(HelperTest, FailedCallsAreTracedAndThePluginGoesOn) {
  // A null pFake keeps the current helper and lets the user name choose the failure: "crash" or
  // "big:70000". The malformed case swaps the helper and the swap lasts, so it comes last.
  const struct {
    const char* pName;
    std::u16string user;
    const char* pFake;
    const char* pReason;
  } kCases[] = {
      {"crash mid-call", u"crash", nullptr, "closed the connection"},
      {"answer over the size limit", u"big:70000", nullptr, "exceeds 65536 bytes"},
      {"malformed answer frame", u"alice", "malformed", "not a well-formed message"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pName);
    if (c.pFake != nullptr) UseFakeHelper(folder, c.pFake);
    // Only trace text added after this point is searched, so a reason left over from an earlier
    // case cannot satisfy this one.
    const size_t nTraceBefore = host.ReadTrace().size();
    ZRESULT code = -1;
    EXPECT_EQ(AccountInfo(c.user, &code), u"");
    EXPECT_EQ(code, Z_FAIL);
    const std::string trace = host.ReadTrace().substr(nTraceBefore);
    EXPECT_NE(trace.find(std::string(kTracePrefix)), std::string::npos) << trace;
    EXPECT_NE(trace.find(c.pReason), std::string::npos) << trace;
  }
  // Putting the real helper back and getting a full answer for carol shows the earlier failures
  // left the plug-in usable.
  fs::copy_file(fs::path(ZOP_TEST_PLUGIN_DIR) / "DereverOrazor.exe", folder.path() / "DereverOrazor.exe",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(AccountInfo(u"carol"), u"<Account><User>carol</User><Password>pw</Password></Account>");
}

TEST_F(HelperTest, MissingHelperExecutableIsTracedAtOnce) {
  fs::remove(folder.path() / "DereverOrazor.exe");
  ZRESULT code = -1;
  const double seconds = Seconds([&] { EXPECT_EQ(AccountInfo(u"alice", &code), u""); });
  EXPECT_EQ(code, Z_FAIL);
  // Under 2 s: a missing executable must fail at launch rather than wait out the five-second
  // readiness wait.
  EXPECT_LT(seconds, 2.0);
  const std::string trace = host.ReadTrace();
  EXPECT_NE(trace.find(std::string(kTracePrefix) + "The helper "), std::string::npos) << trace;
  EXPECT_NE(trace.find("DereverOrazor.exe cannot be started"), std::string::npos) << trace;
}

// The answer budget is 30 s: 29 s is in time, 31 s is not (and its late
// answer harms nothing).
TEST_F(HelperTest, AnswerJustInsideTheTimeLimitCountsSlow) {
  EXPECT_EQ(AccountInfo(u"sleep:29"), u"slept");
  EXPECT_FALSE(TraceHasLaunchFailure());
}

TEST_F(HelperTest, AnswerAfterTheTimeLimitIsDroppedSlow) {
  std::u16string result;
  ZRESULT code = Z_OK;
  // The window from 29.9 s to 34 s brackets the 30 s answer budget. The helper is asked to sleep
  // 31 s.
  const double seconds = Seconds([&] { result = AccountInfo(u"sleep:31", &code); });
  EXPECT_EQ(result, u"");
  EXPECT_EQ(code, Z_FAIL);
  EXPECT_GE(seconds, 29.9);
  EXPECT_LT(seconds, 34.0);
  EXPECT_FALSE(TraceHasLaunchFailure());
  // The helper given up on is ended, so no late answer can come.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  bool bHelperLeft = false;
  // After a one-second grace, a process still counts as left when its command line holds the
  // plug-in folder path and its stat state is not zombie (") Z "). An ended but unreaped child
  // therefore passes.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    bHelperLeft =
        bHelperLeft || (entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos &&
                        ReadFile(entry.path() / "cmdline").find(folder.path().string()) != std::string::npos &&
                        ReadFile(entry.path() / "stat").find(") Z ") == std::string::npos);
  }
  EXPECT_FALSE(bHelperLeft);
  // A fresh request right after the timeout must get a full answer.
  EXPECT_EQ(AccountInfo(u"dave"), u"<Account><User>dave</User><Password>pw</Password></Account>");
}

// Twenty downloads each ask for a burst of 50 status reports, 1000 calls in all, with up to 120 s
// to arrive. Calls are grouped by download id (argument 0) in journal order. Each group must read
// "step 0" to "step 49" in sequence.
TEST_F(HelperTest, TwentyHelpersReportingAtOnceKeepEveryReportInOrder) {
  constexpr int kHelpers = 20;
  constexpr int kReports = 50;
  for (int id = 1; id <= kHelpers; ++id) {
    const std::u16string xml = u"<R><DownloadID>" + platform::FromUtf8(std::to_string(id)) +
                               u"</DownloadID><FileIndex>0</FileIndex><MoreData>burst:" +
                               platform::FromUtf8(std::to_string(kReports)) + u"</MoreData></R>";
    ASSERT_EQ(Invoke(zopster, u"Download", xml, nullptr, 0), Z_OK);
  }
  ASSERT_TRUE(host.GetJournal().WaitFor("UpdateDownloadStatus", kHelpers * kReports, std::chrono::seconds(120)));
  std::map<int64_t, std::vector<std::u16string>> byDownload;
  for (const auto& call : host.GetJournal().Calls("UpdateDownloadStatus")) {
    byDownload[call.Number(0)].push_back(call.Text(1));
  }
  ASSERT_EQ(byDownload.size(), static_cast<size_t>(kHelpers));
  for (const auto& [id, texts] : byDownload) {
    ASSERT_EQ(texts.size(), static_cast<size_t>(kReports)) << id;
    for (int i = 0; i < kReports; ++i) {
      EXPECT_EQ(texts[static_cast<size_t>(i)], u"step " + platform::FromUtf8(std::to_string(i))) << id;
    }
  }
}

}  // namespace
}  // namespace zop::oop
