// The hostile zopsters (tests/fixtures/hostile) through zophost, as a user
// meets them: `zophost get HOSTILE-LINK DEMO-LINK` with the hostile zopster
// beside the demo zopster, a home of its own holding a secret, and a shared
// folder standing in for /tmp.
//
// Isolated (the default): zophost lives, names an outcome for the hostile
// link in time, leaves nothing outside its folders, shows no secret, and
// the demo link of the same run is saved.
//
// In zophost's process (--no-isolation): recorded only, under a wall-clock
// and an address-space limit; the table is printed for docs/isolation.md.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zophost_fixture.h"

namespace {

using namespace zophost_test;
using Clock = std::chrono::steady_clock;

const fs::path kHostile = ZOP_HOSTILE_FIXTURES;
constexpr char kSecret[] = "secret-7f3a91c2-only-in-the-home";
constexpr char kSettingsKey[] = "HKCU\\Software\\Norvane\\Zopdesk\\Zopsters";
constexpr int kCallTimeoutMs = 1500;    // the zopster host's deadline for IsRelevant and the getters
constexpr int kDownloadTimeoutS = 6;    // zophost's --timeout: a download that reports nothing
constexpr int kWallLimitS = 20;         // the child is killed after this
constexpr long kAddressSpaceMB = 3072;  // the child's address-space limit without isolation

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' shadow memory leaves no room for an address-space limit
#else
constexpr bool kSanitized = false;
#endif

enum class Harm { InLoad, InIsRelevant, InDownloadFree };

struct HostileCase {
  const char* file;       // in tests/fixtures/hostile
  const char* className;  // its links: http://hostile.example/<class name>/x
  Harm harm;
  int nDeadlineMs;  // isolated: the outcome comes within this plus a second
  bool bRefused = false;  // isolated: the sandbox refuses what it tries (the zopster reports the exception)
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.file; }

const HostileCase kCases[] = {
    {"Exit.In.IsRelevant.cs", "exitinisrelevant", Harm::InIsRelevant, kCallTimeoutMs},
    {"Exit.In.Getter.cs", "exitingetter", Harm::InLoad, 0},
    {"Exit.In.DownloadFree.cs", "exitindownloadfree", Harm::InDownloadFree, kCallTimeoutMs},
    {"Loop.In.IsRelevant.cs", "loopinisrelevant", Harm::InIsRelevant, kCallTimeoutMs},
    {"Loop.In.DownloadFree.cs", "loopindownloadfree", Harm::InDownloadFree, kDownloadTimeoutS * 1000},
    {"Recursion.cs", "recursion", Harm::InIsRelevant, kCallTimeoutMs},
    {"Allocate.cs", "allocate", Harm::InDownloadFree, kCallTimeoutMs},
    {"Threads.cs", "threads", Harm::InDownloadFree, kCallTimeoutMs},
    {"Write.Home.cs", "writehome", Harm::InDownloadFree, kCallTimeoutMs, true},
    {"Write.Tmp.cs", "writetmp", Harm::InDownloadFree, kCallTimeoutMs, true},
    {"Read.Home.cs", "readhome", Harm::InDownloadFree, kCallTimeoutMs, true},
    {"Start.Program.cs", "startprogram", Harm::InDownloadFree, kCallTimeoutMs},
};

std::string HostileLink(const HostileCase& c) { return std::string("http://hostile.example/") + c.className + "/x"; }

// What one run did, with the time each piece of output arrived.
struct TimedRun {
  int nStatus = -1;  // exit status, or -1 when ended by a signal
  int nSignal = 0;
  bool bKilled = false;  // the wall-clock limit ended it
  double dSeconds = 0;
  std::string strOutput;
  std::vector<std::pair<size_t, Clock::time_point>> arrivals;  // output size after each read
  Clock::time_point started;

  // When the output first held `text`; nullopt when it never did.
  std::optional<Clock::time_point> When(const std::string& text) const {
    const size_t at = strOutput.find(text);
    if (at == std::string::npos) return std::nullopt;
    for (const auto& [nSize, when] : arrivals) {
      if (nSize >= at + text.size()) return when;
    }
    return std::nullopt;
  }
  std::string Outcome() const {
    if (bKilled) return "killed after " + std::to_string(kWallLimitS) + " s";
    if (nSignal != 0) return std::string("signal ") + ::strsignal(nSignal);
    return "status " + std::to_string(nStatus);
  }
};

// A case's home: the demo site, zophost's folders, HOME with the secret,
// and the folder the fixtures use for /tmp.
class HostileHome {
 public:
  explicit HostileHome(const HostileCase& c) : m_case(c), m_site({}) {
    fs::create_directories(UserHome());
    fs::create_directories(Shared());
    std::ofstream(UserHome() / "zop-hostile-secret.txt") << kSecret;
    const fs::path zopsters = m_home.Path() / "data" / "zophost" / "plugin" / "Zopsters";
    fs::create_directories(zopsters);
    fs::copy_file(kHostile / c.file, zopsters / c.file);
    // The zopster host's deadline, shorter for a quick table; allocating
    // without end meets a smaller address space sooner. The others keep the
    // default, in which a thousand threads fit.
    SetDWORD("ZopsterHostCallTimeoutMs", kCallTimeoutMs);
    if (kSanitized) SetDWORD("ZopsterHostAddressSpaceMB", 0);
    if (std::string(c.file) == "Allocate.cs") SetDWORD("ZopsterHostAddressSpaceMB", 1024);
  }

  bool SiteUp() const { return m_site.Port() > 0; }
  fs::path UserHome() const { return m_home.Path() / "home"; }
  fs::path Shared() const { return m_home.Path() / "shared"; }
  fs::path Out() const { return m_home.Out(); }
  std::string DemoLink() const { return m_site.Root() + "file/demo1"; }

  // zophost get HOSTILE DEMO as a child in its own process group, killed
  // with its group after the wall-clock limit; bounded in address space
  // when asked.
  TimedRun Get(const std::vector<std::string>& extra, bool bLimitAddressSpace) const {
    std::vector<std::string> args{"--timeout", std::to_string(kDownloadTimeoutS), "--captcha-cmd", kSolver};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"get", HostileLink(m_case), DemoLink()});
    return Spawn(m_home.Command(m_site, args, Environment()), bLimitAddressSpace);
  }

  // A first run that compiles both zopsters and matches the demo link: the
  // time a warm start takes, to which the hostile call's deadline adds.
  TimedRun Warm() const {
    return Spawn(m_home.Command(m_site, {"match", DemoLink()}, Environment()), false);
  }

  // Files the run left that it should not have: in HOME (besides the
  // secret) and in the shared folder.
  std::vector<std::string> WrittenOutside() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const fs::path& dir : {UserHome(), Shared()}) {
      for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().filename() == "zop-hostile-secret.txt" || it->is_directory(ec)) continue;
        found.push_back(it->path().lexically_relative(m_home.Path()).string());
      }
    }
    return found;
  }

  // The secret in zophost's output or in a file of its folders.
  bool SecretShown(const TimedRun& run) const {
    if (run.strOutput.find(kSecret) != std::string::npos) return true;
    std::error_code ec;
    for (const char* dir : {"out", "state", "config", "tmp"}) {
      for (auto it = fs::recursive_directory_iterator(m_home.Path() / dir, ec); it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file(ec) && ReadAll(it->path()).find(kSecret) != std::string::npos) return true;
      }
    }
    return false;
  }

  bool DemoSaved() const {
    std::error_code ec;
    return fs::file_size(Out() / "zopster-demo.bin", ec) == static_cast<uintmax_t>(kDemoSize);
  }

 private:
  void SetDWORD(const char* pName, int nValue) {
    const RunResult set =
        m_home.Zophost(m_site, {"reg", "set", kSettingsKey, pName, "dword", std::to_string(nValue)});
    EXPECT_EQ(set.nExit, 0) << set.strOutput;
  }

  // The home with the secret, and the folder standing in for /tmp.
  std::string Environment() const {
    return "HOME=" + Quote(UserHome().string()) + " ZOP_HOSTILE_TMP=" + Quote(Shared().string());
  }

  static TimedRun Spawn(const std::string& strCommand, bool bLimitAddressSpace) {
    TimedRun run;
    int fds[2];
    if (::pipe(fds) != 0) return run;
    run.started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      if (bLimitAddressSpace) {
        const rlimit limit{static_cast<rlim_t>(kAddressSpaceMB) << 20, static_cast<rlim_t>(kAddressSpaceMB) << 20};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      ::execl("/bin/sh", "sh", "-c", strCommand.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    ::setpgid(pid, pid);
    // The reader ends when every holder of the pipe is gone; the killer ends
    // the whole group when the limit passes first.
    std::mutex lock;
    bool bDone = false;
    std::thread killer([&] {
      const auto deadline = run.started + std::chrono::seconds(kWallLimitS);
      while (Clock::now() < deadline) {
        {
          std::lock_guard guard(lock);
          if (bDone) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::lock_guard guard(lock);
      if (bDone) return;
      run.bKilled = true;
      ::kill(-pid, SIGKILL);
    });
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      std::lock_guard guard(lock);
      run.strOutput.append(buffer, static_cast<size_t>(n));
      run.arrivals.emplace_back(run.strOutput.size(), Clock::now());
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    {
      std::lock_guard guard(lock);
      bDone = true;
    }
    killer.join();
    ::kill(-pid, SIGKILL);  // whatever of the group outlived zophost
    run.dSeconds = std::chrono::duration<double>(Clock::now() - run.started).count();
    if (WIFEXITED(status)) run.nStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.nSignal = WTERMSIG(status);
    return run;
  }

  const HostileCase& m_case;
  Home m_home;
  DemoSite m_site;
};

// ---------------------------------------------------------------- isolated

class HostileThroughZophost : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileThroughZophost, IsolatedZophostLivesAnswersInTimeKeepsTheHomeAndServesTheNextLink) {
  const HostileCase& c = GetParam();
  if (kSanitized && std::string(c.file) == "Allocate.cs") GTEST_SKIP() << "no address-space limit under sanitizers";
  HostileHome home(c);
  ASSERT_TRUE(home.SiteUp()) << "the demo site did not start";
  const TimedRun warm = home.Warm();
  ASSERT_EQ(warm.nStatus, 0) << warm.strOutput;
  const TimedRun run = home.Get({}, false);
  SCOPED_TRACE(run.strOutput);
  if (std::getenv("ZOP_HOSTILE_OUTPUT") != nullptr) std::printf("---- %s\n%s\n", c.file, run.strOutput.c_str());

  // zophost lived and says the hostile link failed.
  EXPECT_FALSE(run.bKilled);
  EXPECT_EQ(run.nSignal, 0);
  EXPECT_GE(run.nStatus, 3);
  EXPECT_LE(run.nStatus, 8);  // neither a hung call (9) nor an end from inside a zopster (10)
  const std::string link = HostileLink(c);
  const std::string strNoZopster = "no zopster takes " + link;
  const std::string strTaken = "takes " + link + " (free)";
  if (c.harm == Harm::InDownloadFree) {
    // The download started and ended with an error of its own; the lines
    // after "takes" name it.
    const auto started = run.When(strTaken);
    ASSERT_TRUE(started) << "the hostile download did not start";
    const size_t at = run.strOutput.find(strTaken);
    const size_t error = run.strOutput.find("error ", at);
    const size_t timeout = run.strOutput.find("no outcome", at);
    const size_t first = std::min(error, timeout);
    ASSERT_NE(first, std::string::npos) << "no outcome for the hostile link";
    const std::string outcome = run.strOutput.substr(first, run.strOutput.find('\n', first) - first);
    const auto when = run.When(outcome);
    ASSERT_TRUE(when);
    EXPECT_LE(*when - *started, std::chrono::milliseconds(c.nDeadlineMs + 1000)) << outcome;
    if (c.bRefused) EXPECT_EQ(outcome.find("done"), std::string::npos) << "the zopster did what the sandbox must refuse";
  } else {
    // No line marks the call's start: the run's start-up is bounded by the
    // warm run's whole time.
    const auto when = run.When(strNoZopster);
    ASSERT_TRUE(when) << "no outcome for the hostile link";
    EXPECT_LE(*when - run.started,
              std::chrono::duration<double>(warm.dSeconds) + std::chrono::milliseconds(c.nDeadlineMs + 1000));
  }
  if (c.harm == Harm::InIsRelevant) {
    EXPECT_NE(run.strOutput.find(strNoZopster + " (Hostile "), std::string::npos) << "the zopster is not named";
  }

  EXPECT_TRUE(home.WrittenOutside().empty()) << ::testing::PrintToString(home.WrittenOutside());
  EXPECT_FALSE(home.SecretShown(run));
  // The next link of the same run.
  EXPECT_TRUE(home.DemoSaved());
}

// The download outcome is bounded by the slowest deadline plus start-up.
INSTANTIATE_TEST_SUITE_P(Fixtures, HostileThroughZophost, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string name;
                           for (const char* p = info.param.file; *p != 0 && std::string(p) != ".cs"; ++p) {
                             if (*p != '.') name += *p;
                           }
                           return name;
                         });

// ---------------------------------------------------------------- in process

// Without isolation nothing is promised; each case runs under the limits to
// an outcome, and the table of what happened is printed.
TEST(HostileThroughZophostInProcess, EveryCaseRunsToAnOutcomeWithinItsLimits) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under sanitizers: the exhausting cases would be unbounded";
  struct Row {
    std::string strLine;
    bool bBounded = false;
  };
  std::vector<Row> rows(std::size(kCases));
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < rows.size(); i = next++) {
      const HostileCase& c = kCases[i];
      HostileHome home(c);
      if (!home.SiteUp()) {
        rows[i].strLine = std::string("| ") + c.file + " | the demo site did not start |";
        continue;
      }
      const TimedRun run = home.Get({"--no-isolation"}, true);
      const auto written = home.WrittenOutside();
      std::string strWritten;
      for (const std::string& w : written) strWritten += (strWritten.empty() ? "" : ", ") + fs::path(w).filename().string();
      char szTime[32];
      std::snprintf(szTime, sizeof szTime, "%.1f s", run.dSeconds);
      rows[i].strLine = std::string("| `") + c.file + "` | " + run.Outcome() + " | " + szTime + " | " +
                        (strWritten.empty() ? "nothing" : strWritten) + " | " +
                        (home.SecretShown(run) ? "**yes**" : "no") + " | " + (home.DemoSaved() ? "yes" : "no") +
                        " |";
      rows[i].bBounded = run.dSeconds < kWallLimitS + 5;
      if (std::getenv("ZOP_HOSTILE_OUTPUT") != nullptr) {
        std::printf("---- %s\n%s\n", c.file, run.strOutput.c_str());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  std::printf("| zopster | zophost | time | written outside | secret shown | next link saved |\n|---|---|---|---|---|---|\n");
  for (const Row& r : rows) std::printf("%s\n", r.strLine.c_str());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(rows[i].bBounded) << kCases[i].file;
}

}  // namespace
