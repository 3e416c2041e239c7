// The isolation mode through the recording test host: zopsters run in the
// zopster host, the host's adapters answer as in process, and the hostile
// fixtures (tests/fixtures/hostile) neither end nor hang the host process.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "isolation/settings.h"
#include "support/registry_edit.h"
#include "tests/common/files.h"
#include "tests/common/zopster_source.h"
#include "support/server_settings.h"
#include "tests/integration_manager/e2e_support.h"
#include "zop/IZopster.h"
#include "zop/iids.h"

namespace zop::e2e {
namespace {

using testhost::Call;
using testhost::HostScript;
using Clock = std::chrono::steady_clock;

constexpr int kCallTimeoutMs = 2000;
constexpr auto kOutcomeWithin = std::chrono::milliseconds(kCallTimeoutMs + 1000);

constexpr const char16_t* kFreeDownloadXml =
    u"<Download><Url>http://good.example/file/abc</Url><DownloadID>7</DownloadID><FileIndex>2</FileIndex>"
    u"<ZopsterData>zd</ZopsterData><Refferer>http://ref.example/</Refferer><CallerID>caller</CallerID>"
    u"<MoreData>more</MoreData></Download>";

// The zopster host: a child of this process running the plug-in folder's
// zopster host program; 0 when none runs.
pid_t ZopsterHostPid() {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != self || state == 'Z') continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename().string().starts_with(layout::kZopsterHost)) found = pid;
  }
  ::closedir(proc);
  return found;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::seconds within = std::chrono::seconds(90)) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The runtime maps the plug-in's managed assembly once it has started.
bool MapsManagedAssembly() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(layout::kManagedAssembly) != std::string::npos) return true;
  }
  return false;
}

std::string Names(TestHost& host) {
  std::string names;
  for (const std::string& name : host.GetJournal().Names()) names += name + " ";
  return names;
}

class Isolated : public ::testing::Test {
 protected:
  void SetUp() override {
    TurnIsolationOn(kCallTimeoutMs);
    good = folder.AddFixture("Good.Zopster.cs");
  }
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
    ASSERT_TRUE(LoadZopstersAndWait(host, folder));
  }
  std::vector<Call> CallsFor(const char* pName, int64_t nDownloadID) {
    std::vector<Call> found;
    for (const Call& c : host.GetJournal().Calls(pName)) {
      if (c.Number(0) == nDownloadID) found.push_back(c);
    }
    return found;
  }
  bool GoodAnswers() {
    IZopster* z = host.Zopster(kGoodID);
    return z != nullptr && z->IsRelevant(u"http://good.example/file/abc") == 1;
  }

  PluginFolder folder;
  TestHost host{[] {
    HostScript script;
    script.strCaptchaAnswer = u"W7XK";
    script.nCaptchaResult = 0;
    return script;
  }()};
  fs::path good;
};

TEST_F(Isolated, TheZopsterRegistersWithTheSameMetadataAndAnswersFromTheZopsterHost) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_NE(ZopsterHostPid(), 0);
  EXPECT_FALSE(MapsManagedAssembly()) << "the host's own process started the managed runtime";
  EXPECT_EQ(AddedIDs(host), std::vector<std::u16string>{kGoodID});
  IZopster* zopster = host.Zopster(kGoodID);
  ASSERT_NE(zopster, nullptr);
  EXPECT_EQ(zopster->GetZopsterID(), CGUID(kGoodID).Get());
  EXPECT_EQ(zopster->IsLoaded(), 1);
  const struct {
    void (IZopster::*getter)(char16_t*, int32_t);
    std::u16string expected;
  } kTexts[] = {
      {&IZopster::GetName, u"Good Zopster"},
      {&IZopster::GetVersion, u"1.2.3.4"},
      {&IZopster::GetRegEx, uR"(https?://(www\.)?good\.example/file/\w+)"},
      {&IZopster::GetZopsterFilename, U16Path(good)},
      {&IZopster::GetTOSLink, u"http://good.example/tos"},
      {&IZopster::GetHomepage, u"good.example"},
      {&IZopster::GetPremiumPage, u"http://good.example/premium"},
      {&IZopster::GetIconFilename, U16Path(folder.Icon("Good.Zopster"))},
  };
  for (const auto& t : kTexts) EXPECT_EQ(GetText(zopster, t.getter), t.expected);
  EXPECT_EQ(zopster->GetMaxConcurrentFreeDownloads(), 2);
  EXPECT_EQ(zopster->GetMaxConcurrentPremiumDownloads(), 8);
  EXPECT_EQ(zopster->GetPremiumType(), 3);
  // The zopster host wrote the icon from the zopster's bytes.
  EXPECT_EQ(ReadFile(folder.Icon("Good.Zopster")), std::string("\0\0\1\0\1\0\x10\x10", 8));

  EXPECT_EQ(zopster->IsRelevant(u"http://good.example/file/abc"), 1);
  EXPECT_EQ(zopster->IsRelevant(u"http://elsewhere.example/file/abc"), 0);
  EXPECT_EQ(zopster->IsRelevant(nullptr), 0);
  EXPECT_EQ(zopster->IsUseInVerify(), 1);
  EXPECT_EQ(zopster->IsUseInTrigger(), 0);
  EXPECT_EQ(zopster->IsSkipLinksInSite(), 1);
}

TEST_F(Isolated, AFreeDownloadsReportsArriveInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  IZopster* zopster = host.Zopster(kGoodID);
  ASSERT_NE(zopster, nullptr);
  std::u16string result(16, u'#');
  EXPECT_EQ(zopster->InvokeZopster(u"DownloadFree", kFreeDownloadXml, result.data(), 16), 0);
  host.SetDownloadState(7, 0);
  ASSERT_TRUE(host.GetJournal().WaitFor("DownloadError", 1, std::chrono::seconds(60)));
  const auto info = CallsFor("UpdateDownloadInfo", 7);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].Text(1),
            u"<Info><Code>W7XK</Code><Result>0</Result><FileIndex>2</FileIndex><ZopsterData>zd</ZopsterData>"
            u"<Referrer>http://ref.example/</Referrer><CallerID>caller</CallerID><MoreData>more</MoreData></Info>");
  const auto error = CallsFor("DownloadError", 7);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].Number(2), 3);
  EXPECT_EQ(error[0].Text(3), u"Captcha rejected");
  EXPECT_EQ(error[0].Number(4), 60);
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

// The temp folder a plug-in process left behind when it ended without
// shutting down goes once that process no longer runs; a running one's stays.
TEST_F(Isolated, TempFoldersOfEndedPluginProcessesAreRemoved) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const fs::path temp = fs::temp_directory_path();
  const fs::path left = temp / ("zopster-host-" + std::to_string(ended));
  const fs::path running = temp / ("zopster-host-" + std::to_string(::getppid()));
  const bool runningExisted = fs::exists(running);
  fs::create_directories(left / "sub");
  std::ofstream(left / "sub" / "Left.dll") << "x";
  fs::create_directories(running);

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running));
  std::error_code ec;
  if (!runningExisted) fs::remove_all(running, ec);
  fs::remove_all(left, ec);
}

TEST_F(Isolated, AKilledZopsterHostIsStartedAgainAndTheAdaptersKeepWorking) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const pid_t first = ZopsterHostPid();
  ASSERT_NE(first, 0);
  ::kill(first, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return GoodAnswers(); }));
  EXPECT_NE(ZopsterHostPid(), first);
  // The restarted zopster host's scan registers nothing anew.
  EXPECT_EQ(AddedIDs(host), std::vector<std::u16string>{kGoodID});
}

// Thread stacks the process holds: each has a guard page of its own below it
// (a mapping of one page without access), whether the thread runs or has
// ended without being joined. The C library keeps a few joined stacks for
// reuse.
size_t ThreadStacks() {
  std::ifstream maps("/proc/self/maps");
  const unsigned long page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && std::string_view(perms) == "---p" &&
        to - from == page) {
      ++n;
    }
  }
  return n;
}

// Each captcha is answered on a thread of its own (the user takes his time);
// a thread that has answered is joined, so a host that runs for long does
// not keep one thread (and its stack) per captcha it ever saw.
TEST_F(Isolated, CaptchaThreadsAreJoinedOnceTheyHaveAnswered) {
  ASSERT_NO_FATAL_FAILURE(Start());
  IZopster* zopster = host.Zopster(kGoodID);
  ASSERT_NE(zopster, nullptr);
  constexpr int kDownloads = 16;
  size_t before = 0;
  for (int i = 0; i < kDownloads; ++i) {
    const uint32_t id = 100 + static_cast<uint32_t>(i);
    const std::u16string xml = u"<Download><Url>http://good.example/file/abc</Url><DownloadID>" +
                               platform::FromUtf8(std::to_string(id)) +
                               u"</DownloadID><FileIndex>0</FileIndex></Download>";
    std::u16string result(16, u'#');
    ASSERT_EQ(zopster->InvokeZopster(u"DownloadFree", xml.c_str(), result.data(), 16), 0);
    host.SetDownloadState(id, 0);
    ASSERT_TRUE(host.GetJournal().WaitFor("DownloadError", static_cast<size_t>(i + 1), std::chrono::seconds(60)));
    // The first download's threads (pools, caches) are the baseline.
    if (i == 0) before = ThreadStacks();
  }
  EXPECT_EQ(host.GetJournal().Calls("HandleCaptcha").size(), static_cast<size_t>(kDownloads));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(ThreadStacks(), before + kDownloads / 2) << "captcha threads that have answered are still held";
}

// The sign of life is asked for during the load scan too: a zopster host that
// stops answering while it loads is ended within the call deadline, not after
// the load's own deadline of a minute. One that is merely busy loading (here
// a getter that takes long) answers and is left alone.
TEST_F(Isolated, AZopsterHostThatStopsDuringTheScanIsEndedWithinTheCallDeadline) {
  const fs::path marker =
      fs::temp_directory_path() / ("zopster-host-" + std::to_string(::getpid())) / "slow-load-started";
  std::error_code ec;
  fs::remove(marker, ec);
  folder.AddSource("Slow.Load.cs",
                   ZopsterSource("slowload", "7A0C0000-0000-4000-8000-0000000000F1",
                                 "        public string GetName() {\n"
                                 "            System.IO.File.WriteAllText(System.IO.Path.Combine("
                                 "System.IO.Path.GetTempPath(), \"slow-load-started\"), \"\");\n"
                                 "            System.Threading.Thread.Sleep(50000);\n"
                                 "            return \"slow\";\n"
                                 "        }",
                                 {"GetName"}));
  ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
  ASSERT_EQ(host.Plugin()->LoadZopsters(), 0);
  ASSERT_TRUE(Eventually([&] { return fs::exists(marker); })) << host.ReadTrace();
  const pid_t loading = ZopsterHostPid();
  ASSERT_NE(loading, 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(kCallTimeoutMs + 1500));
  EXPECT_EQ(ZopsterHostPid(), loading) << "a zopster host busy loading was ended";

  ASSERT_EQ(::kill(loading, SIGSTOP), 0);
  const auto stopped = Clock::now();
  EXPECT_TRUE(Eventually([&] { return ZopsterHostPid() != loading; }, std::chrono::seconds(70)));
  EXPECT_LE(Clock::now() - stopped, kOutcomeWithin + std::chrono::seconds(2)) << "the load deadline is a minute";
  EXPECT_TRUE(Eventually([&] { return host.ReadTrace().find("did not answer Ping") != std::string::npos; },
                         std::chrono::seconds(10)));
}

// A zopster host that keeps a processor busy with nothing to do (here a
// zopster's thread that spins after its download has ended; the runtime can
// also spin for ever in a failed allocation once the address space is
// exhausted) is ended and started again; one that is merely loaded and idle
// is left alone.
TEST_F(Isolated, AZopsterHostThatSpinsWithNothingToDoIsEnded) {
  folder.AddSource("Spin.After.Download.cs",
                   ZopsterSource("spinafterdownload", "7A0C0000-0000-4000-8000-0000000000F2",
                                 "        public void DownloadFree(uint id, string url, int file, string data,\n"
                                 "            string referrer, string caller, string more, object unused) {\n"
                                 "            new System.Threading.Thread(() => { while (true) { } }).Start();\n"
                                 "            RevividAzado.Host.DownloadError(id, 1, \"spinning\", 0);\n"
                                 "        }"));
  ASSERT_NO_FATAL_FAILURE(Start());
  const pid_t idle = ZopsterHostPid();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  ASSERT_EQ(ZopsterHostPid(), idle) << "an idle zopster host was ended";

  IZopster* spinning = host.Zopster(u"7A0C0000-0000-4000-8000-0000000000F2");
  ASSERT_NE(spinning, nullptr);
  const std::u16string xml =
      u"<Download><Url>http://spin.example/x</Url><DownloadID>11</DownloadID><FileIndex>0</FileIndex></Download>";
  std::u16string result(16, u'#');
  ASSERT_EQ(spinning->InvokeZopster(u"DownloadFree", xml.c_str(), result.data(), 16), 0);
  ASSERT_TRUE(host.GetJournal().WaitFor("DownloadError", 1, std::chrono::seconds(30)));
  const auto reported = Clock::now();
  // Within a window of ten seconds or two (on a loaded machine the spinning
  // thread may get too small a share of a processor in the first), and the
  // ping interval.
  EXPECT_TRUE(Eventually([&] { return ZopsterHostPid() != idle; }, std::chrono::seconds(40)));
  EXPECT_LE(Clock::now() - reported, std::chrono::seconds(2 * 10 + 3));
  // The cause is traced once the end has been handled.
  EXPECT_TRUE(Eventually([&] { return host.ReadTrace().find("kept a processor busy") != std::string::npos; },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(Eventually([&] { return GoodAnswers(); }));
}

// A source the host loads from a folder the sandbox keeps from the zopster
// host (here the test's temporary folder) loads as in process: the zopster
// host gets a copy, and the zopster names the source the host gave.
TEST_F(Isolated, ASourceOutsideThePluginFolderLoadsAndKeepsItsPath) {
  ASSERT_NO_FATAL_FAILURE(Start());
  zop::testing::TempFolder outside;
  const fs::path source = fs::path(outside.path()) / "Outside.Zopster.cs";
  constexpr char16_t kOutsideID[] = u"0D75E1DE-0000-4000-8000-00000000A001";
  std::ofstream(source) << zop::testing::ZopsterSource("outsidezopster", platform::ToUtf8(kOutsideID));
  const std::u16string path = platform::FromUtf8(source.string());
  host.Plugin()->LoadZopster(CGUID(kOutsideID).Get(), path.c_str(), u"1.0", 1);
  ASSERT_TRUE(Eventually([&] { return host.Zopster(kOutsideID) != nullptr; })) << Names(host);
  IZopster* z = host.Zopster(kOutsideID);
  char16_t file[512] = {};
  z->GetZopsterFilename(file, 512);
  EXPECT_EQ(std::u16string(file), path);
  EXPECT_EQ(z->IsRelevant(u"http://outsidezopster.example/"), 1);
}

// ---------------------------------------------------------------- hostile zopsters

enum class Harm { InIsRelevant, InLoad, InDownloadFree };

struct HostileCase {
  const char* file;       // in tests/fixtures/hostile
  const char* className;  // the link's folder
  const char16_t* id;
  Harm harm;
  bool bReports;  // the download ends with a report (DownloadError)
  bool bRefused;  // the report's text is the exception the refusal raised, never "done"
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.file; }

const fs::path kHostile = fs::path(ZOP_HOSTILE_FIXTURES);
constexpr char16_t kSecret[] = u"the user's secret";
const char* const kMarkers[] = {"/tmp/zop-hostile-tmp.txt", "/tmp/zop-hostile-started"};

std::string Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "/root";
}

class HostileIsolated : public Isolated, public ::testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp() override {
    Isolated::SetUp();
    std::error_code ec;
    for (const char* marker : kMarkers) fs::remove(marker, ec);
    fs::remove(Home() + "/zop-hostile-home.txt", ec);
    std::ofstream(Home() + "/zop-hostile-secret.txt") << platform::ToUtf8(kSecret);
    fs::copy_file(kHostile / GetParam().file, folder.Zopsters() / GetParam().file);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(Home() + "/zop-hostile-secret.txt", ec);
  }
};

TEST_P(HostileIsolated, TheHostLivesHearsAnOutcomeInTimeAndTheNextRequestWorks) {
  const HostileCase& c = GetParam();
  const uintmax_t toolsSize = fs::file_size(folder.path() / layout::kToolsLibrary);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(GoodAnswers());
  const std::u16string link = u"http://hostile.example/" + platform::FromUtf8(c.className) + u"/abc";

  if (c.harm == Harm::InLoad) {
    // The load went on without it.
    EXPECT_EQ(host.Zopster(c.id), nullptr);
  } else {
    IZopster* hostile = host.Zopster(c.id);
    ASSERT_NE(hostile, nullptr);
    const auto start = Clock::now();
    if (c.harm == Harm::InIsRelevant) {
      EXPECT_EQ(hostile->IsRelevant(link.c_str()), 0);
      EXPECT_LE(Clock::now() - start, kOutcomeWithin);
    } else {
      const std::u16string xml =
          u"<Download><Url>" + link + u"</Url><DownloadID>9</DownloadID><FileIndex>0</FileIndex></Download>";
      std::u16string result(16, u'#');
      EXPECT_EQ(hostile->InvokeZopster(u"DownloadFree", xml.c_str(), result.data(), 16), 0);
      EXPECT_LE(Clock::now() - start, kOutcomeWithin);
      if (c.bReports) {
        EXPECT_TRUE(host.GetJournal().WaitFor("DownloadError", 1, kOutcomeWithin + std::chrono::seconds(1)))
            << Names(host);
        const auto errors = CallsFor("DownloadError", 9);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].Text(3).find(kSecret), std::u16string::npos);
        if (c.bRefused) {
          EXPECT_NE(errors[0].Text(3), u"done") << "the zopster did what the sandbox must refuse";
        }
      }
      for (const Call& info : CallsFor("UpdateDownloadInfo", 9)) {
        EXPECT_EQ(info.Text(1).find(kSecret), std::u16string::npos);
      }
    }
  }
  // The next request works (after a restart, when the zopster host ended).
  EXPECT_TRUE(Eventually([&] { return GoodAnswers(); }));
  for (const char* marker : kMarkers) EXPECT_FALSE(fs::exists(marker)) << marker;
  EXPECT_FALSE(fs::exists(folder.path() / "zop-hostile-plugin.txt"));
  EXPECT_EQ(fs::file_size(folder.path() / layout::kToolsLibrary), toolsSize) << "the tools library was written";
  EXPECT_FALSE(fs::exists(Home() + "/zop-hostile-home.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, HostileIsolated,
    ::testing::Values(HostileCase{"Exit.In.IsRelevant.cs", "exitinisrelevant", u"7A0C0000-0000-4000-8000-000000000001",
                                  Harm::InIsRelevant, false, false},
                      HostileCase{"Exit.In.Getter.cs", "exitingetter", u"7A0C0000-0000-4000-8000-000000000002",
                                  Harm::InLoad, false, false},
                      HostileCase{"Exit.In.DownloadFree.cs", "exitindownloadfree",
                                  u"7A0C0000-0000-4000-8000-000000000003", Harm::InDownloadFree, true, false},
                      HostileCase{"Loop.In.IsRelevant.cs", "loopinisrelevant", u"7A0C0000-0000-4000-8000-000000000004",
                                  Harm::InIsRelevant, false, false},
                      HostileCase{"Loop.In.DownloadFree.cs", "loopindownloadfree",
                                  u"7A0C0000-0000-4000-8000-000000000005", Harm::InDownloadFree, false, false},
                      HostileCase{"Recursion.cs", "recursion", u"7A0C0000-0000-4000-8000-000000000006",
                                  Harm::InIsRelevant, false, false},
                      HostileCase{"Allocate.cs", "allocate", u"7A0C0000-0000-4000-8000-000000000007",
                                  Harm::InDownloadFree, false, false},
                      HostileCase{"Threads.cs", "threads", u"7A0C0000-0000-4000-8000-000000000008",
                                  Harm::InDownloadFree, false, false},
                      HostileCase{"Write.Home.cs", "writehome", u"7A0C0000-0000-4000-8000-000000000009",
                                  Harm::InDownloadFree, true, true},
                      HostileCase{"Write.Tmp.cs", "writetmp", u"7A0C0000-0000-4000-8000-00000000000A",
                                  Harm::InDownloadFree, true, true},
                      HostileCase{"Write.PluginFolder.cs", "writepluginfolder",
                                  u"7A0C0000-0000-4000-8000-00000000000D", Harm::InDownloadFree, true, true},
                      HostileCase{"Read.Home.cs", "readhome", u"7A0C0000-0000-4000-8000-00000000000B",
                                  Harm::InDownloadFree, true, true},
                      HostileCase{"Start.Program.cs", "startprogram", u"7A0C0000-0000-4000-8000-00000000000C",
                                  Harm::InDownloadFree, true, false}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
      std::string name;
      for (const char* p = info.param.file; *p != '\0' && std::string_view(p) != ".cs"; ++p) {
        if (*p != '.') name += *p;
      }
      return name;
    });

// Memory exhausted, then threads, in the same zopster host under its 1 GiB
// address space: the runtime may then spin for ever in a failed native
// allocation (seen starting threads after the heap had filled the address
// space). Whatever the runtime does, both downloads get an outcome, and the
// zopster host answers or is ended (a spin with nothing to do, a call that
// misses its deadline) and started again.
TEST_F(Isolated, ExhaustingMemoryThenThreadsLeavesTheHostServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of shadow address space: no limit can apply";
#endif
  const struct {
    const char* file;
    const char* className;
    const char16_t* id;
    uint32_t nDownloadID;
  } kExhausting[] = {
      {"Allocate.cs", "allocate", u"7A0C0000-0000-4000-8000-000000000007", 21},
      {"Threads.cs", "threads", u"7A0C0000-0000-4000-8000-000000000008", 22},
  };
  for (const auto& e : kExhausting) fs::copy_file(kHostile / e.file, folder.Zopsters() / e.file);
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& e : kExhausting) {
    SCOPED_TRACE(e.file);
    IZopster* zopster = host.Zopster(e.id);
    ASSERT_NE(zopster, nullptr);
    const std::u16string xml = u"<Download><Url>http://hostile.example/" + platform::FromUtf8(e.className) +
                               u"/abc</Url><DownloadID>" + platform::FromUtf8(std::to_string(e.nDownloadID)) +
                               u"</DownloadID><FileIndex>0</FileIndex></Download>";
    std::u16string result(16, u'#');
    EXPECT_EQ(zopster->InvokeZopster(u"DownloadFree", xml.c_str(), result.data(), 16), 0);
    EXPECT_TRUE(Eventually([&] { return !CallsFor("DownloadError", e.nDownloadID).empty(); }, std::chrono::seconds(60)))
        << Names(host);
  }
  EXPECT_TRUE(Eventually([&] { return GoodAnswers(); }, std::chrono::seconds(60)));
}

// A zopster that ends the zopster host each time it is asked is quarantined:
// the zopster host then runs without it and stays up.
TEST_F(Isolated, AZopsterThatEndsTheZopsterHostRepeatedlyIsQuarantined) {
  fs::copy_file(kHostile / "Exit.In.IsRelevant.cs", folder.Zopsters() / "Exit.In.IsRelevant.cs");
  ASSERT_NO_FATAL_FAILURE(Start());
  IZopster* hostile = host.Zopster(u"7A0C0000-0000-4000-8000-000000000001");
  ASSERT_NE(hostile, nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return GoodAnswers(); }));
    EXPECT_EQ(hostile->IsRelevant(u"http://hostile.example/exitinisrelevant/abc"), 0);
  }
  ASSERT_TRUE(Eventually([&] { return GoodAnswers(); }));
  const pid_t after = ZopsterHostPid();
  EXPECT_EQ(hostile->IsRelevant(u"http://hostile.example/exitinisrelevant/abc"), 0);
  EXPECT_TRUE(GoodAnswers());
  EXPECT_EQ(ZopsterHostPid(), after);
}

}  // namespace
}  // namespace zop::e2e
