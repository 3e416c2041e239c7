// What a host sees when a request's run ends badly: a download that ends
// without an outcome gets one DownloadError naming the cause, a helper that
// fails makes its synchronous request fail, helpers end with their request
// and with the host, a refused runtime folder fails requests at once, and two
// host instances of one user each receive only their own helpers' reports.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "callbacks/zop_interface_service.h"
#include "tests/integration_helpers/oop_support.h"

namespace zop::oop {
namespace {

using namespace std::chrono_literals;

std::u16string U16(const std::string& s) { return platform::FromUtf8(s); }

std::u16string DownloadXml(uint32_t id, const std::string& moreData) {
  return u"<R><Url>http://remote.example/f</Url><DownloadID>" + U16(std::to_string(id)) +
         u"</DownloadID><FileIndex>0</FileIndex><MoreData>" + U16(moreData) + u"</MoreData></R>";
}

// The reasons of every DownloadError the host received for one download.
std::vector<std::string> ErrorsFor(TestHost& host, uint32_t id) {
  std::vector<std::string> reasons;
  for (const auto& call : host.GetJournal().Calls("DownloadError")) {
    if (call.Number(0) == id) reasons.push_back(platform::ToUtf8(call.Text(3)));
  }
  return reasons;
}

// Waits until the download has at least one DownloadError, then a little
// longer so that a second one would show.
std::vector<std::string> SettledErrorsFor(TestHost& host, uint32_t id, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ErrorsFor(host, id).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  return ErrorsFor(host, id);
}

size_t OutcomesFor(TestHost& host, uint32_t id) {
  size_t n = 0;
  for (const char* name : {"PremiumRequired", "DownloadBlocked", "UpdateDownloadInfo"}) {
    for (const auto& call : host.GetJournal().Calls(name)) n += call.Number(0) == id ? 1 : 0;
  }
  return n;
}

// Live (not zombie) processes whose command line mentions the text.
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadFile(entry.path() / "cmdline");
    if (cmdline.find(text) == std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

bool NoProcessMentions(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ProcessesMentioning(text).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void UseFakeHelper(const PluginFolder& folder, const char* pMode) {
  ::setenv("ZOP_FAKE_HELPER", pMode, 1);
  fs::copy_file(ZOP_OOP_FAKE_HELPER, folder.path() / "DereverOrazor.exe", fs::copy_options::overwrite_existing);
}

// A download entry point that ends without an outcome gets exactly one
// DownloadError naming the cause; one that reported an outcome gets none
// from the plug-in.
TEST_F(HelperTest, InProcessDownloadsThatEndWithoutAnOutcomeAreReportedOnce) {
  const struct {
    const char16_t* pFunction;
    const char* pMoreData;
    const char* pCause;  // nullptr: the zopster's own outcome stands alone
  } kCases[] = {
      {u"DownloadFree", "throw",
       "DownloadFree failed: ZopsterNamespace.remotezopster::DownloadFree threw "
       "System.InvalidOperationException: boom 1"},
      {u"DownloadFree", "oom", "threw System.OutOfMemoryException: no room for 2"},
      {u"DownloadFree", "stack", "threw System.StackOverflowException"},
      {u"DownloadFree", "silent", "DownloadFree ended without reporting an outcome"},
      {u"DownloadPremium", "throw", "DownloadPremium failed: "},
      {u"DownloadPremium", "silent", "DownloadPremium ended without reporting an outcome"},
      {u"DownloadFree", "error", nullptr},
      {u"DownloadFree", "premium", nullptr},
      {u"DownloadFree", "blocked", nullptr},
      {u"DownloadPremium", "info", nullptr},
  };
  uint32_t id = 0;
  for (const auto& c : kCases) {
    ++id;
    SCOPED_TRACE(std::to_string(id) + " " + c.pMoreData);
    ASSERT_EQ(Invoke(zopster, c.pFunction, DownloadXml(id, c.pMoreData), nullptr, 0), Z_OK);
    if (c.pCause == nullptr) {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (OutcomesFor(host, id) + ErrorsFor(host, id).size() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(500ms);
      const auto errors = ErrorsFor(host, id);
      EXPECT_LE(errors.size(), 1u);
      for (const auto& e : errors) EXPECT_EQ(e, "own error");
      continue;
    }
    const auto errors = SettledErrorsFor(host, id);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.pCause), std::string::npos) << errors[0];
  }
}

// The same through a helper: how the helper ended names the cause.
TEST_F(HelperTest, HelperDownloadsThatEndWithoutAnOutcomeAreReportedOnce) {
  const struct {
    const char* pMoreData;
    const char* pCause;  // nullptr: the zopster's own outcome stands alone
  } kCases[] = {
      {"throw", "Download ended without reporting an outcome: The helper ended with exit code"},
      {"silent", "Download ended without reporting an outcome: The helper ended with exit code 0"},
      {"kill", "The helper was ended by signal 9"},
      // The managed runtime either turns the overflow into an exception the
      // helper survives or dies of it; the host hears of it either way.
      {"stack", "Download ended without reporting an outcome: The helper "},
      {"error", nullptr},
      {"burst:3", "Download ended without reporting an outcome"},
  };
  uint32_t id = 100;
  for (const auto& c : kCases) {
    ++id;
    SCOPED_TRACE(c.pMoreData);
    ASSERT_EQ(Invoke(zopster, u"Download", DownloadXml(id, c.pMoreData), nullptr, 0), Z_OK);
    const auto errors = SettledErrorsFor(host, id);
    ASSERT_EQ(errors.size(), 1u);
    if (c.pCause == nullptr) {
      EXPECT_EQ(errors[0], "own error");
    } else {
      EXPECT_NE(errors[0].find(c.pCause), std::string::npos) << errors[0];
    }
  }
}

TEST_F(HelperTest, HelperDownloadsWhoseHelperFailsAreReportedOnce) {
  const struct {
    const char* pName;
    std::function<void()> arrange;
    const char* pCause;
  } kCases[] = {
      {"not started", [&] { fs::remove(folder.path() / "DereverOrazor.exe"); }, "cannot be started"},
      {"not ready", [&] { UseFakeHelper(folder, "never-ready"); },
       "Download failed: The helper was not ready within 5000 ms"},
  };
  uint32_t id = 200;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pName);
    c.arrange();
    ASSERT_EQ(Invoke(zopster, u"Download", DownloadXml(++id, "silent"), nullptr, 0), Z_OK);
    const auto errors = SettledErrorsFor(host, id, 10s);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Download failed: The helper "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.pCause), std::string::npos) << errors[0];
  }
  EXPECT_TRUE(NoProcessMentions(folder.path().string(), 2000ms));
}

// A synchronous request whose helper did not serve it fails, so the host can
// tell it from an empty answer; the helper given up on is ended.
TEST_F(HelperTest, AccountInfoFromAHelperThatDidNotServeFailsAndTheHelperEnds) {
  const struct {
    const char* pName;
    std::u16string user;
    const char* pFake;  // nullptr: the real helper
    bool bRemoveHelper;
  } kCases[] = {
      {"not ready", u"alice", "never-ready", false},
      {"failed mid-call", u"crash", nullptr, false},
      {"malformed answer", u"alice", "malformed", false},
      {"not started", u"alice", nullptr, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pName);
    fs::copy_file(fs::path(ZOP_TEST_PLUGIN_DIR) / "DereverOrazor.exe", folder.path() / "DereverOrazor.exe",
                  fs::copy_options::overwrite_existing);
    if (c.pFake != nullptr) UseFakeHelper(folder, c.pFake);
    if (c.bRemoveHelper) fs::remove(folder.path() / "DereverOrazor.exe");
    ZRESULT code = Z_OK;
    EXPECT_EQ(AccountInfo(c.user, &code), u"");
    EXPECT_EQ(code, Z_FAIL);
    // The never-ready stand-in would live 8 s on its own.
    EXPECT_TRUE(NoProcessMentions(folder.path().string(), 2000ms));
  }
  fs::copy_file(fs::path(ZOP_TEST_PLUGIN_DIR) / "DereverOrazor.exe", folder.path() / "DereverOrazor.exe",
                fs::copy_options::overwrite_existing);
  ZRESULT code = Z_FAIL;
  EXPECT_EQ(AccountInfo(u""), u"<Account><User></User><Password>pw</Password></Account>");
  EXPECT_EQ(AccountInfo(u"bob", &code), u"<Account><User>bob</User><Password>pw</Password></Account>");
  EXPECT_EQ(code, Z_OK);
}

// A runtime folder that is refused says why in one trace line and fails the
// request at once instead of letting it wait out the helper's deadline.
TEST_F(HelperTest, RefusedRuntimeFolderFailsRequestsAtOnceAndSaysWhy) {
  const std::string strPrivate = ipc.Path();
  const std::string strLink = strPrivate + "-link";
  const struct {
    const char* pName;
    std::function<std::string()> refuse;  // the folder the plug-in now looks at
    std::function<void()> restore;
    const char* pReason;
  } kCases[] = {
      {"symbolic link",
       [&] {
         fs::create_directory_symlink(strPrivate, strLink);
         ::setenv("ZOP_IPC_DIR", strLink.c_str(), 1);
         return strLink;
       },
       [&] {
         ::setenv("ZOP_IPC_DIR", strPrivate.c_str(), 1);
         fs::remove(strLink);
       },
       "it is a symbolic link"},
      {"open permissions",
       [&] {
         ::chmod(strPrivate.c_str(), 0755);
         return strPrivate;
       },
       [&] { ::chmod(strPrivate.c_str(), 0700); }, "it is open to group or others (mode 755)"},
      {"another owner",
       [&] {
         EXPECT_EQ(::chown(strPrivate.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0);
         return strPrivate;
       },
       [&] { EXPECT_EQ(::chown(strPrivate.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0); },
       "it belongs to another user"},
  };
  uint32_t id = 300;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pName);
    if (std::string(c.pName) == "another owner" && ::geteuid() != 0) continue;  // only root can give it away
    const std::string strFolder = c.refuse();
    const size_t nTraceBefore = host.ReadTrace().size();
    ZRESULT code = Z_OK;
    const double seconds = Seconds([&] { EXPECT_EQ(AccountInfo(u"alice", &code), u""); });
    EXPECT_EQ(code, Z_FAIL);
    EXPECT_LT(seconds, 1.0);
    const std::string trace = host.ReadTrace().substr(nTraceBefore);
    EXPECT_NE(trace.find(std::string(kTracePrefix) + "the runtime folder " + strFolder + " is refused: " + c.pReason),
              std::string::npos)
        << trace;
    ++id;
    ASSERT_EQ(Invoke(zopster, u"Download", DownloadXml(id, "silent"), nullptr, 0), Z_OK);
    const auto errors = SettledErrorsFor(host, id, 5s);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(std::string("is refused: ") + c.pReason), std::string::npos) << errors[0];
    c.restore();
  }
  EXPECT_EQ(AccountInfo(u"bob"), u"<Account><User>bob</User><Password>pw</Password></Account>");
}

// The service cannot open in a refused folder: the line names it and why.
TEST(ServiceAddress, RefusedRuntimeFolderIsNamedWhenTheServiceCannotOpen) {
  test::IpcFolder ipc;
  ::chmod(ipc.Path().c_str(), 0750);
  const fs::path debugFile = fs::path(ipc.Path()).parent_path() / ("debug-" + std::to_string(::getpid()) + ".txt");
  ::setenv("ZOP_DEBUG_OUTPUT", debugFile.c_str(), 1);
  PluginFolder folder;
  folder.AddFixture("Good.Zopster.cs");
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
  const std::string debug = ReadFile(debugFile);
  fs::remove(debugFile);
  EXPECT_NE(debug.find("StartWCFServer exception: the runtime folder " + ipc.Path() +
                       " is refused: it is open to group or others (mode 750)"),
            std::string::npos)
      << debug;
  ::chmod(ipc.Path().c_str(), 0700);
}

// A download asked of an adapter whose zopster is not loaded in this process
// (the short registration of a zopster known and current) starts nothing and
// says so: the host gets a failure and the trace a line.
TEST(HelperLife, DownloadsOfAZopsterNotLoadedHereFail) {
  test::IpcFolder ipc;
  PluginFolder folder;
  const fs::path source = folder.AddFixture("Good.Zopster.cs");
  // First run compiles the library; the second knows the zopster and only
  // registers it.
  for (int run = 0; run < 2; ++run) {
    testhost::OtherHostProcess child([&] {
      TestHost host;
      StartPlugin(host, folder);
      if (::testing::Test::HasFatalFailure()) return 30;
      if (run == 1) PreRegister(host, kGoodID, source, u"1.0", 0);
      if (!LoadZopstersAndWait(host, folder)) return 31;
      if (run == 0) return 0;
      IZopster* z = host.Zopster(kGoodID);
      if (z == nullptr || z->IsLoaded() != 0) return 32;
      const std::u16string xml = u"<R><DownloadID>9</DownloadID><FileIndex>0</FileIndex></R>";
      for (const char16_t* pFunction : {u"DownloadFree", u"DownloadPremium"}) {
        if (z->InvokeZopster(pFunction, xml.c_str(), nullptr, 0) != Z_FAIL) return 33;
        const std::string line = "[CZopster::InvokeZopster] ___Error " + platform::ToUtf8(pFunction) +
                                 ": the zopster " + platform::ToUtf8(kGoodID) + " is not loaded in this process";
        if (host.ReadTrace().find(line) == std::string::npos) return 34;
      }
      std::this_thread::sleep_for(300ms);
      return host.GetJournal().Calls("DownloadError").empty() ? 0 : 35;
    });
    EXPECT_EQ(child.Wait(), 0) << "run " << run;
  }
}

// A host whose process dies takes its helpers with it.
TEST(HelperLife, HelpersEndWithTheHostProcess) {
  test::IpcFolder ipc;
  PluginFolder folder;
  folder.AddSource("Remote.Zopster.cs", FixtureText("Remote.Zopster.cs"));
  testhost::OtherHostProcess child([&] {
    TestHost host;
    StartPlugin(host, folder);
    if (::testing::Test::HasFatalFailure() || !LoadZopstersAndWait(host, folder)) return 10;
    IZopster* z = host.Zopster(kRemoteID);
    if (z == nullptr) return 11;
    if (z->InvokeZopster(u"Download", DownloadXml(1, "sleep:120").c_str(), nullptr, 0) != Z_OK) return 12;
    // The helper makes no report while it sleeps: wait until it runs, and a
    // little more so that it has taken the request.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ProcessesMentioning(folder.path().string()).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return 13;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1500ms);
    ::kill(::getpid(), SIGKILL);  // the host dies without any teardown
    return 14;
  });
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(NoProcessMentions(folder.path().string(), 3000ms));
}

// Two host instances of one user: the first keeps the default address, the
// second serves its own, and each hears only its own helpers.
TEST(HelperLife, TwoHostInstancesEachReceiveOnlyTheirOwnHelpersReports) {
  test::IpcFolder ipc;
  const std::string strReady = ipc.Path() + "/../instances-" + std::to_string(::getpid());
  fs::create_directories(strReady);
  // Each instance downloads with its own number and says what it heard.
  auto instance = [&](uint32_t ownID, const std::string& name) -> int {
    PluginFolder folder;
    folder.AddSource("Remote.Zopster.cs", FixtureText("Remote.Zopster.cs"));
    TestHost host;
    StartPlugin(host, folder);
    if (::testing::Test::HasFatalFailure() || !LoadZopstersAndWait(host, folder)) return 20;
    // Both services are open before either download starts.
    WriteFile(fs::path(strReady) / name, "");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::distance(fs::directory_iterator(strReady), fs::directory_iterator()) < 2) {
      if (std::chrono::steady_clock::now() > deadline) return 21;
      std::this_thread::sleep_for(50ms);
    }
    IZopster* z = host.Zopster(kRemoteID);
    if (z == nullptr || z->InvokeZopster(u"Download", DownloadXml(ownID, "burst:20").c_str(), nullptr, 0) != Z_OK) {
      return 22;
    }
    if (!host.GetJournal().WaitFor("DownloadError", 1, 60s)) return 23;
    std::this_thread::sleep_for(1s);
    const auto statuses = host.GetJournal().Calls("UpdateDownloadStatus");
    if (statuses.size() != 20) return 24;
    for (const auto& call : statuses) {
      if (call.Number(0) != ownID) return 25;
    }
    for (const auto& call : host.GetJournal().Calls("DownloadError")) {
      if (call.Number(0) != ownID) return 26;
    }
    return 0;
  };
  testhost::OtherHostProcess second([&] { return instance(2, "second"); });
  EXPECT_EQ(instance(1, "first"), 0);
  EXPECT_EQ(second.Wait(), 0);
  // One of them took the default address, the other its own.
  size_t nOwnAddresses = 0;
  for (const auto& entry : fs::directory_iterator(ipc.Path())) {
    nOwnAddresses +=
        entry.path().filename().string().rfind("zopinterfaceserver-", 0) == 0 && entry.path().extension() == ".lock";
  }
  EXPECT_EQ(nOwnAddresses, 1u);
  fs::remove_all(strReady);
}

// Another process already serves the default address: the module serves its
// own per-instance address and hands that to its helpers.
TEST(ServiceAddress, TakenAddressGivesThisInstanceItsOwnAddress) {
  test::IpcFolder ipc;
  int nError = 0;
  std::atomic<int> nRivalCalls{0};
  auto rival = ipc::Server::Open(
      kZopInterfaceServerAddress,
      [&](const ipc::Message&) -> std::optional<ipc::Message> {
        ++nRivalCalls;
        return std::nullopt;
      },
      &nError);
  ASSERT_NE(rival, nullptr) << nError;
  PluginFolder folder;
  folder.AddSource("Remote.Zopster.cs", FixtureText("Remote.Zopster.cs"));
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
  const std::string strOwnSocket = "zopinterfaceserver-" + std::to_string(::getpid()) + ".sock";
  EXPECT_TRUE(fs::exists(fs::path(ipc.Path()) / strOwnSocket));
  ASSERT_TRUE(LoadZopstersAndWait(host, folder));
  IZopster* z = host.Zopster(kRemoteID);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(z->InvokeZopster(u"Download", DownloadXml(5, "burst:3").c_str(), nullptr, 0), Z_OK);
  ASSERT_TRUE(host.GetJournal().WaitFor("UpdateDownloadStatus", 3, 60s));
  EXPECT_EQ(nRivalCalls.load(), 0);
}

}  // namespace
}  // namespace zop::oop
