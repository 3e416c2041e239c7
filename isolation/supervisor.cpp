#include "isolation/supervisor.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "callbacks/zop_bridge.h"
#include "callbacks/zop_interface_service.h"
#include "isolation/channel.h"
#include "isolation/protocol.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/plugin_layout.h"

namespace zop::isolation {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ipc::Message;
using Params = std::vector<std::pair<std::string, std::u16string>>;

namespace {

// How long the zopster host may take to start (sandbox and runtime) and to
// load one source (a first compile included) before it counts as hung.
constexpr auto kStartDeadline = std::chrono::seconds(60);
constexpr int kLoadStepMs = 60000;
// Waiting on the account server (the helpers' own answer deadline).
constexpr int kAccountCallMs = 30000;
constexpr int kPingIntervalMs = 500;
// A zopster host with nothing to do (no call in flight, no download, no
// scan) that keeps a processor this busy for this long is spinning (an
// idle one uses next to nothing; the share is low because a spinning one on
// a loaded machine gets only part of a processor): the
// runtime can spin for ever in a failed native allocation once a zopster
// has exhausted the address space, and a zopster's own thread may spin after
// its download ended. No one waits for it, so ending it loses nothing.
constexpr auto kIdleSpinWindow = std::chrono::seconds(10);
constexpr int kIdleSpinPercent = 25;
// Restart back-off: doubled after each quick end, reset after a long run.
constexpr int kFirstBackoffMs = 100;
constexpr int kMaxBackoffMs = 5000;
constexpr auto kLongRun = std::chrono::seconds(30);
// The zopster's own error number the host receives when the zopster host
// ended under a download.
constexpr int32_t kZopsterHostEndedError = 1;

Message Request(std::string_view operation) { return Message::Request(protocol::kContract, operation); }

std::u16string U16(std::string_view text) { return platform::FromUtf8(text); }

// Runs the reports one after the other on a thread of its own, in the order
// they were posted.
class Dispatcher {
 public:
  Dispatcher() : m_thread([this] { Run(); }) {}
  ~Dispatcher() {
    {
      std::lock_guard guard(m_lock);
      m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  void Post(std::function<void()> work) {
    {
      std::lock_guard guard(m_lock);
      m_queue.push_back(std::move(work));
    }
    m_wake.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(m_lock);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      if (m_queue.empty()) return;
      std::function<void()> work = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
      }
      lock.lock();
    }
  }
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  bool m_stopping = false;
  std::thread m_thread;
};

struct SourceSignature {
  fs::file_time_type time{};
  uintmax_t size = 0;
  bool operator==(const SourceSignature&) const = default;
};

std::optional<SourceSignature> SignatureOf(const fs::path& source) {
  std::error_code ec;
  SourceSignature s;
  s.time = fs::last_write_time(source, ec);
  if (ec) return std::nullopt;
  s.size = fs::file_size(source, ec);
  if (ec) return std::nullopt;
  return s;
}

std::u16string DescribeStatus(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == protocol::kExitOutOfMemory) {
    return u"ended: a zopster ran it out of memory";
  }
  if (WIFEXITED(status)) return u"exited with code " + U16(std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return u"was ended by signal " + U16(std::to_string(WTERMSIG(status))) +
           (name != nullptr ? u" (SIG" + U16(name) + u")" : u"");
  }
  return u"ended";
}

bool SameRegistration(const Registration& a, const Registration& b) {
  return a.name == b.name && a.version == b.version && a.regEx == b.regEx && a.path == b.path &&
         a.tosLink == b.tosLink && a.homepage == b.homepage && a.premiumPage == b.premiumPage &&
         a.iconPath == b.iconPath && a.nMaxFree == b.nMaxFree && a.nMaxPremium == b.nMaxPremium &&
         a.nPremiumType == b.nPremiumType && a.bUseCompatibleView == b.bUseCompatibleView && a.bCached == b.bCached;
}

Registration RegistrationOf(const Message& m) {
  auto text = [&](const char* name) { return m.GetText(name).value_or(u""); };
  auto number = [&](const char* name) { return m.GetInt(name).value_or(0); };
  Registration r;
  r.id = text("ZopsterID");
  r.name = text("Name");
  r.version = text("Version");
  r.regEx = text("RegEx");
  r.path = text("CSharpPath");
  r.tosLink = text("TOSLink");
  r.homepage = text("Homepage");
  r.premiumPage = text("PremiumPage");
  r.iconPath = text("IconPath");
  r.nMaxFree = number("MaxConcurrentFreeDownloads");
  r.nMaxPremium = number("MaxConcurrentPremiumDownloads");
  r.nPremiumType = number("PremiumType");
  r.bUseCompatibleView = m.GetBool("UseCompatibleView").value_or(false);
  return r;
}

// The reports that end a download's time with its zopster.
bool IsFinalReport(std::string_view operation) {
  return operation == "DownloadError" || operation == "DownloadBlocked" || operation == "PremiumRequired" ||
         operation == "UpdateDownloadInfo";
}

// The zopster host's temp folder, one for each process of the plug-in; empty
// when the process has no temporary folder.
fs::path HostTempFolder() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path() : temp / ("zopster-host-" + std::to_string(::getpid()));
}

// A plug-in process that ended without shutting its supervision down (killed,
// or a host that exits without releasing the plug-in) leaves its zopster
// host's temp folder behind, compiled libraries included. The next plug-in
// removes those of processes that no longer run; only folders of this user,
// never through a link.
void RemoveOrphanedHostTempFolders() noexcept {
  try {
    std::error_code ec;
    const fs::path own = HostTempFolder();
    if (own.empty()) return;
    const std::string prefix = "zopster-host-";
    for (fs::directory_iterator it(own.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix) || name.size() == prefix.size() ||
          name.find_first_not_of("0123456789", prefix.size()) != std::string::npos || it->path() == own) {
        continue;
      }
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  } catch (...) {
  }
}

// True when path lies inside folder (both as given, made absolute).
bool Inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path rel = fs::weakly_canonical(path, ec).lexically_relative(fs::weakly_canonical(folder, ec));
  return !ec && !rel.empty() && *rel.begin() != "..";
}

}  // namespace

struct Supervisor::State {
  SupervisorEnvironment env;
  // Fixed when supervision starts: the host may remove its temporary folder
  // before the plug-in ends.
  const fs::path tempFolder = HostTempFolder();
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;

  // The zopster host of this generation.
  std::shared_ptr<Channel> channel;
  pid_t pid = 0;
  uint64_t generation = 0;
  bool hostReady = false;  // it said Ready
  bool hostGone = false;   // its connection closed (everything it sent has been read)
  bool ready = false;      // loaded: calls may go to it
  int starts = 0;
  std::u16string killCause;                   // why the supervisor killed it, empty otherwise
  bool ending = false;                        // it said it is about to end
  std::optional<std::u16string> killSuspect;  // the zopster whose call missed its deadline
  std::u16string lastCause;                   // why the last one ended
  uint64_t loadSteps = 0;                     // counts Loading messages: progress of a scan
  std::optional<std::u16string> loading;      // source being loaded now

  // Calls in flight (token -> zopster identifier) and downloads the zopster
  // host serves (download -> zopster identifier).
  std::map<uint64_t, std::u16string> inFlight;
  std::set<std::u16string> lostCalls;  // zopsters whose calls the zopster host's end cut off
  uint64_t nextToken = 0;
  std::map<uint32_t, std::u16string> downloads;
  // Downloads handed over, until their entry point has ended in the zopster
  // host: the report of one that ended without an outcome.
  std::map<uint32_t, std::shared_ptr<DownloadWatch>> watches;

  std::map<std::u16string, Registration> registered;
  std::vector<fs::path> explicitLoads;
  // Sources the host loaded from outside the plug-in folder, which the
  // zopster host may not read: it loads copies in its temp folder.
  std::vector<fs::path> stagedOriginals;                 // index: the copy's folder
  std::map<std::u16string, std::u16string> stagedPaths;  // copy -> original
  std::map<std::u16string, int> blame;                    // source path -> ends caused
  std::map<std::u16string, SourceSignature> quarantined;  // source path -> the source then
  bool firstScanDone = false;

  // Captcha answers, which wait for the user: each is joined on the
  // dispatcher once it has replied, the rest at shutdown.
  std::map<uint64_t, std::thread> answerThreads;
  uint64_t nextAnswer = 0;
  std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>();
  std::thread thread;

  void Trace(std::u16string_view line) {
    if (env.trace) env.trace(line);
  }
  int Timeout(int nTimeoutMs) const { return nTimeoutMs > 0 ? nTimeoutMs : env.settings.nCallTimeoutMs; }

  // Supervision.
  void Run();
  void RunOnce();
  bool Spawn(pid_t* pPid, UniqueFd* pMine);
  bool LoadAll(const std::shared_ptr<Channel>& ch);
  void Watch(const std::shared_ptr<Channel>& ch, uint64_t gen);
  bool IsIdle();
  Message ScanRequest();
  void HandleEnd(std::optional<int> status);
  std::vector<std::u16string> Suspects();
  void Blame(const std::vector<std::u16string>& sources);
  void Kill(uint64_t gen, std::u16string cause, std::optional<std::u16string> suspect);
  std::u16string SourceOf(const std::u16string& id);
  fs::path Stage(const fs::path& source);

  // The connection.
  void OnMessage(const std::weak_ptr<Channel>& weak, Message m);
  void OnRegister(Registration r);
  void OnRemove(const Message& m);
  Message ServeLibrary(const Message& m);
  void Report(const std::shared_ptr<Channel>& ch, const Message& m);
  void FailDownload(uint32_t nDownloadID, const std::u16string& cause);
  void AnswerAside(const std::shared_ptr<Channel>& ch, const Message& m);
  void EndDownload(const Message& m);
  void ReapAnswer(uint64_t key);

  std::optional<Message> Call(Message request, std::u16string_view zopsterID, int nTimeoutMs);
};

// ---------------------------------------------------------------- supervision

// Scan, passing over the quarantined sources that did not change since, with
// the host's pre-registrations until the first scan is over.
Message Supervisor::State::ScanRequest() {
  if (env.beforeScan) env.beforeScan();
  Message scan = Request(protocol::kScan);
  bool first = false;
  {
    std::lock_guard guard(lock);
    first = !firstScanDone;
  }
  if (first && env.preRegistrations) {
    for (auto& [path, id] : env.preRegistrations()) {
      scan.Text(protocol::kPreRegisteredID, std::move(id));
      scan.Text(protocol::kPreRegisteredPath, std::move(path));
    }
  }
  std::lock_guard guard(lock);
  for (auto it = quarantined.begin(); it != quarantined.end();) {
    if (SignatureOf(platform::ToUtf8(it->first)) != it->second) {
      Trace(u"[Isolation] The source of a quarantined zopster changed; it is loaded again: " + it->first);
      blame.erase(it->first);
      it = quarantined.erase(it);
      continue;
    }
    scan.Text(protocol::kSkip, it->first);
    ++it;
  }
  return scan;
}

void Supervisor::State::Run() {
  int backoffMs = 0;
  for (;;) {
    {
      std::unique_lock guard(lock);
      changed.wait_for(guard, std::chrono::milliseconds(backoffMs), [this] { return stopping; });
      if (stopping) return;
    }
    const auto started = Clock::now();
    RunOnce();
    backoffMs = Clock::now() - started > kLongRun ? kFirstBackoffMs
                                                  : std::min(std::max(backoffMs * 2, kFirstBackoffMs), kMaxBackoffMs);
  }
}

// The zopster host gets its end of a socket pair as its standard input (the
// spawn closes every other descriptor) and moves it away from there at once.
bool Supervisor::State::Spawn(pid_t* pPid, UniqueFd* pMine) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  UniqueFd mine(pair[0]), theirs(pair[1]);
  const fs::path& temp = tempFolder;
  std::error_code ec;
  fs::create_directories(temp, ec);
  const std::vector<std::string> argv = {
      env.program.string(),      "0",           std::to_string(::getpid()),
      env.pluginFolder.string(), temp.string(), std::to_string(env.settings.nAddressSpace)};
  platform::ChildSpawn how;
  how.stdinFd = theirs.get();
  if (const int error = platform::SpawnChild(argv, how, pPid); error != 0) {
    Trace(u"[Isolation] The zopster host could not be started: " + U16(::strerror(error)));
    return false;
  }
  *pMine = std::move(mine);
  return true;
}

void Supervisor::State::RunOnce() {
  pid_t child = 0;
  UniqueFd mine;
  if (!Spawn(&child, &mine)) return;
  auto holder = std::make_shared<std::weak_ptr<Channel>>();
  auto ch = std::make_shared<Channel>(
      std::move(mine), [this, holder](Message m) { OnMessage(*holder, std::move(m)); },
      [this] {
        std::lock_guard guard(lock);
        hostGone = true;
        changed.notify_all();
      });
  *holder = ch;
  uint64_t gen = 0;
  {
    std::lock_guard guard(lock);
    pid = child;
    channel = ch;
    gen = ++generation;
    hostReady = hostGone = ready = false;
    killCause.clear();
    ending = false;
    killSuspect.reset();
    loading.reset();
    lostCalls.clear();
    ++starts;
  }
  // The sign of life is asked for from Ready on, the load scan included: a
  // zopster host that hangs or ends while it loads is noticed within the
  // call deadline, not only when a source's load deadline runs out.
  std::thread watch;
  if (ch->Start()) {
    bool up = false;
    {
      std::unique_lock guard(lock);
      up = changed.wait_for(guard, kStartDeadline, [this] { return hostReady || hostGone || stopping; }) && hostReady &&
           !hostGone && !stopping;
    }
    if (up) {
      try {
        watch = std::thread([this, ch, gen] { Watch(ch, gen); });
      } catch (...) {
        Kill(gen, u"the zopster host could not be supervised", std::nullopt);
      }
    }
    if (!up) {
      Kill(gen, u"the zopster host did not start in time", std::nullopt);
    } else if (LoadAll(ch)) {
      std::lock_guard guard(lock);
      ready = true;
      loading.reset();
      changed.notify_all();
    }
  } else {
    Kill(gen, u"the zopster host's connection could not be served", std::nullopt);
  }

  int status = 0;
  pid_t ended = -1;
  while ((ended = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  {
    // Whatever it sent before it ended is read before its end is handled, so
    // that its last reports come before the errors of its downloads.
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(2), [this] { return hostGone; });
  }
  HandleEnd(ended == child ? std::optional<int>(status) : std::nullopt);
  ch->Shutdown();
  if (watch.joinable()) watch.join();
}

// The scan, then the sources loaded one by one since the first scan. A step
// that makes no progress within its deadline ends the zopster host.
bool Supervisor::State::LoadAll(const std::shared_ptr<Channel>& ch) {
  Message scan = ScanRequest();
  std::vector<fs::path> loads;
  uint64_t gen = 0;
  {
    std::lock_guard guard(lock);
    loads = explicitLoads;
    gen = generation;
  }
  // A step may take long (many sources, first compiles) as long as the
  // zopster host keeps reporting the next source.
  auto step = [&](Message request) {
    uint64_t seen = 0;
    {
      std::lock_guard guard(lock);
      seen = loadSteps;
    }
    auto progressed = [&] {
      std::lock_guard guard(lock);
      const bool moved = loadSteps != seen && !stopping;
      seen = loadSteps;
      return moved;
    };
    Channel::Failure failure = Channel::Failure::None;
    if (ch->Call(std::move(request), kLoadStepMs, &failure, progressed)) return true;
    if (failure == Channel::Failure::TimedOut) {
      std::optional<std::u16string> suspect;
      {
        std::lock_guard guard(lock);
        suspect = loading;
      }
      Kill(gen,
           u"the zopster host made no progress loading zopsters within " + U16(std::to_string(kLoadStepMs)) + u" ms",
           suspect);
    }
    return false;
  };
  if (!step(std::move(scan))) return false;
  for (const fs::path& source : loads) {
    Message load = Request(protocol::kLoad);
    load.Text(protocol::kPath, U16(source.string()));
    if (!step(std::move(load))) return false;
  }
  bool first = false;
  {
    std::lock_guard guard(lock);
    first = !std::exchange(firstScanDone, true);
  }
  if (first && env.onFirstScan) {
    try {
      std::thread(env.onFirstScan).detach();
    } catch (...) {
    }
  }
  return true;
}

// While the zopster host runs, it is asked for a sign of life every
// kPingIntervalMs; one that stops answering (its runtime stopped every thread,
// as on a zopster's Environment.Exit that never completes, or the process was
// stopped) is ended. The ping is answered on the zopster host's connection
// thread, which a scan's compiles and loads do not hold: a zopster host that
// is merely compiling answers it.
// Besides, a zopster host that stays idle while a processor is kept busy
// for kIdleSpinWindow is ended.
void Supervisor::State::Watch(const std::shared_ptr<Channel>& ch, uint64_t gen) {
  pid_t child = 0;
  {
    std::lock_guard guard(lock);
    child = pid;
  }
  // Since when the zopster host has been idle, and its processor time then.
  std::optional<std::pair<Clock::time_point, std::chrono::milliseconds>> idleSince;
  for (;;) {
    {
      std::unique_lock guard(lock);
      if (changed.wait_for(guard, std::chrono::milliseconds(kPingIntervalMs),
                           [&] { return hostGone || stopping || gen != generation || !killCause.empty(); })) {
        return;
      }
    }
    const std::optional<std::chrono::milliseconds> cpu = platform::ProcessCpuTime(child);
    if (!cpu || !IsIdle()) {
      idleSince.reset();
    } else if (!idleSince) {
      idleSince.emplace(Clock::now(), *cpu);
    } else if (Clock::now() - idleSince->first >= kIdleSpinWindow) {
      const auto busy = *cpu - idleSince->second;
      if (busy * 100 >= std::chrono::duration_cast<std::chrono::milliseconds>(kIdleSpinWindow) * kIdleSpinPercent) {
        Kill(gen,
             u"the zopster host kept a processor busy for " +
                 U16(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kIdleSpinWindow).count())) +
                 u" s with nothing to do",
             std::nullopt);
        return;
      }
      idleSince.emplace(Clock::now(), *cpu);
    }
    Channel::Failure failure = Channel::Failure::None;
    if (ch->Call(Request(protocol::kPing), env.settings.nCallTimeoutMs, &failure)) continue;
    if (failure == Channel::Failure::TimedOut) {
      Kill(gen,
           u"the zopster host did not answer Ping within " + U16(std::to_string(env.settings.nCallTimeoutMs)) + u" ms",
           std::nullopt);
    }
    return;
  }
}

// Loaded, and no call or download under way (explicit loads and rescans are
// calls; the scan runs before it is ready).
bool Supervisor::State::IsIdle() {
  std::lock_guard guard(lock);
  return ready && inFlight.empty() && downloads.empty();
}

void Supervisor::State::Kill(uint64_t gen, std::u16string cause, std::optional<std::u16string> suspect) {
  std::lock_guard guard(lock);
  if (gen != generation || pid <= 0 || !killCause.empty()) return;
  killCause = std::move(cause);
  killSuspect = std::move(suspect);
  ::kill(pid, SIGKILL);
}

std::u16string Supervisor::State::SourceOf(const std::u16string& id) {
  auto it = registered.find(id);
  return it == registered.end() ? std::u16string() : it->second.path;
}

// Under suspicion, in this order: the zopster whose call missed its deadline,
// the zopsters with calls in flight, the source being loaded, the zopsters of
// the downloads in progress. Called under the lock.
std::vector<std::u16string> Supervisor::State::Suspects() {
  std::set<std::u16string> sources;
  auto add = [&](const std::u16string& source) {
    if (!source.empty()) sources.insert(source);
  };
  if (killSuspect) {
    add(registered.count(*killSuspect) != 0 ? SourceOf(*killSuspect) : *killSuspect);
  } else {
    for (const auto& [token, id] : inFlight) add(SourceOf(id));
    for (const std::u16string& id : lostCalls) add(SourceOf(id));
    if (loading) add(*loading);
    if (sources.empty()) {
      for (const auto& [download, id] : downloads) add(SourceOf(id));
    }
  }
  return {sources.begin(), sources.end()};
}

void Supervisor::State::HandleEnd(std::optional<int> status) {
  std::map<uint32_t, std::u16string> lost;
  std::u16string cause;
  std::vector<std::u16string> suspects;
  {
    std::lock_guard guard(lock);
    cause = !killCause.empty() ? killCause
            : status           ? u"the zopster host " + DescribeStatus(*status)
                               : u"the zopster host ended";
    lastCause = cause;
    suspects = stopping ? std::vector<std::u16string>() : Suspects();
    lost.swap(downloads);
    watches.clear();  // no entry point of the zopster host that ended will report its end
    ready = false;
    pid = 0;
    channel.reset();
    ++generation;  // late answers and kills aim at the one that ended
    changed.notify_all();
  }
  if (!stopping) Trace(u"[Isolation] " + cause);
  for (const auto& [download, id] : lost) FailDownload(download, cause);
  if (!stopping) Blame(suspects);
}

void Supervisor::State::Blame(const std::vector<std::u16string>& sources) {
  std::lock_guard guard(lock);
  for (const std::u16string& source : sources) {
    if (++blame[source] < env.settings.nQuarantineAfter) continue;
    const std::optional<SourceSignature> signature = SignatureOf(platform::ToUtf8(source));
    if (!signature || quarantined.count(source) != 0) continue;
    quarantined[source] = *signature;
    Trace(u"[Isolation] Quarantined until its source changes (the zopster host ended " +
          U16(std::to_string(blame[source])) + u" times with it): " + source);
  }
}

// ---------------------------------------------------------------- the connection

void Supervisor::State::OnMessage(const std::weak_ptr<Channel>& weak, Message m) {
  const bool mine = m.strAction == ipc::ActionOf(protocol::kContract, m.strBody);
  if (mine && m.strBody == protocol::kReady) {
    std::lock_guard guard(lock);
    hostReady = true;
    changed.notify_all();
    return;
  }
  if (mine && m.strBody == protocol::kLoading) {
    std::lock_guard guard(lock);
    loading = m.GetText(protocol::kPath);
    ++loadSteps;
    return;
  }
  // The scan's outcomes are handled here, before its answer is read: a
  // scan's registrations and queued icons are in place when it answers.
  if (mine && m.strBody == protocol::kRegister) return OnRegister(RegistrationOf(m));
  if (mine && m.strBody == protocol::kRegisterCached) {
    Registration r;
    r.id = m.GetText(protocol::kZopsterID).value_or(u"");
    r.path = m.GetText(protocol::kCSharpPath).value_or(u"");
    r.bCached = true;
    return OnRegister(r);
  }
  if (mine && m.strBody == protocol::kRemove) return OnRemove(m);
  if (mine && Channel::IsRequest(m) &&
      (m.strBody == protocol::kReserveLibrary || m.strBody == protocol::kPlaceLibrary)) {
    if (std::shared_ptr<Channel> ch = weak.lock()) ch->Reply(m, ServeLibrary(m));
    return;
  }
  if (mine && m.strBody == protocol::kQueueIcon) {
    const std::optional<std::u16string> icon = m.GetText(protocol::kIconPath);
    const std::optional<std::u16string> url = m.GetText(protocol::kURL);
    if (icon && url && !icon->empty() && env.onIcon) env.onIcon(platform::ToUtf8(*icon), *url);
    return;
  }
  if (mine && m.strBody == protocol::kEnding) {
    std::lock_guard guard(lock);
    ending = true;
    return;
  }
  dispatcher->Post([this, ch = weak.lock(), m = std::move(m)] { Report(ch, m); });
}

// On the reader thread, before the scan's answer: a scan's registrations are
// done when it answers. A zopster host started again registers what did not
// change once only.
void Supervisor::State::OnRegister(Registration r) {
  if (r.id.empty()) return;
  {
    std::lock_guard guard(lock);
    // A copy's zopster is registered with the source the host named.
    if (auto staged = stagedPaths.find(r.path); staged != stagedPaths.end()) r.path = staged->second;
    auto it = registered.find(r.id);
    if (it != registered.end() && SameRegistration(it->second, r)) return;
    registered[r.id] = r;
  }
  if (env.onRegister) env.onRegister(r);
}

void Supervisor::State::OnRemove(const Message& m) {
  const std::u16string id = m.GetText(protocol::kZopsterID).value_or(u"");
  if (id.empty()) return;
  {
    std::lock_guard guard(lock);
    registered.erase(id);
  }
  if (env.onRemove) env.onRemove(id);
}

// A compile's library: named by the plug-in, written by the zopster host
// into its temp folder, copied to its place by the plug-in. The names come
// from the plug-in only, so the zopster host cannot have anything else of
// the plug-in folder written.
Message Supervisor::State::ServeLibrary(const Message& m) {
  Message answer = Message::ResponseTo(m);
  if (m.strBody == protocol::kReserveLibrary) {
    const std::string zopster = platform::ToUtf8(m.GetText(protocol::kZopsterName).value_or(u""));
    std::optional<std::string> library;
    if (env.reserveLibrary) library = env.reserveLibrary(zopster);
    return answer.Text(protocol::kResult, U16(library.value_or("")));
  }
  const std::string library = platform::ToUtf8(m.GetText(protocol::kLibraryName).value_or(u""));
  const fs::path staged = layout::ZopsterLibrary(tempFolder, library);
  const bool placed = env.placeLibrary && !library.empty() && !tempFolder.empty() && staged.parent_path() == tempFolder &&
                      env.placeLibrary(staged, library);
  return answer.Bool(protocol::kResult, placed);
}

void Supervisor::State::Report(const std::shared_ptr<Channel>& ch, const Message& m) {
  if (m.strAction == ipc::ActionOf(protocol::kContract, m.strBody) && m.strBody == protocol::kDownloadEnded) {
    return EndDownload(m);
  }
  if (m.strAction == ipc::ActionOf(protocol::kContract, m.strBody)) {
    const std::optional<std::u16string> text = m.GetText("p");
    const char16_t* p = text ? text->c_str() : nullptr;
    if (m.strBody == protocol::kRequestNewURL) CZOPInterface().RequestNewURL(p);
    if (m.strBody == protocol::kHandleUrlListXml) CZOPInterface().HandleUrlListXml(p);
    return;
  }
  if (IsFinalReport(m.strBody)) {
    if (const std::optional<uint32_t> id = m.GetUInt("DownloadID")) {
      std::lock_guard guard(lock);
      downloads.erase(*id);
    }
  }
  if (m.strBody == "HandleCaptcha" && Channel::IsRequest(m) && ch) return AnswerAside(ch, m);
  Message answer = DispatchZopInterfaceCall(m);
  if (Channel::IsRequest(m) && ch) ch->Reply(m, std::move(answer));
}

// On the dispatcher, after every report the zopster made before its entry
// point ended: as in process, a download whose zopster reported no outcome
// gets DownloadError with the cause.
void Supervisor::State::EndDownload(const Message& m) {
  const std::optional<uint32_t> id = m.GetUInt(protocol::kDownloadID);
  if (!id) return;
  std::shared_ptr<DownloadWatch> watch;
  {
    std::lock_guard guard(lock);
    auto it = watches.find(*id);
    if (it == watches.end()) return;
    watch = std::move(it->second);
    watches.erase(it);
  }
  if (watch->ReportIfUnfinished(m.GetText(protocol::kCause).value_or(u""))) {
    std::lock_guard guard(lock);
    downloads.erase(*id);
  }
}

// The user answers a captcha: the other reports go on meanwhile. The thread
// is created under the lock, so its reaping finds it in the table. None
// starts once the shutdown has begun: the shutdown joins the ones there are
// before the dispatcher, which reaps them, ends.
void Supervisor::State::AnswerAside(const std::shared_ptr<Channel>& ch, const Message& m) {
  std::lock_guard guard(lock);
  if (stopping) return;
  const uint64_t key = ++nextAnswer;
  try {
    answerThreads.emplace(key, std::thread([this, ch, m, key] {
                            ch->Reply(m, DispatchZopInterfaceCall(m));
                            dispatcher->Post([this, key] { ReapAnswer(key); });
                          }));
  } catch (...) {
  }
}

void Supervisor::State::ReapAnswer(uint64_t key) {
  std::thread ended;
  {
    std::lock_guard guard(lock);
    auto it = answerThreads.find(key);
    if (it == answerThreads.end()) return;  // the shutdown joins it
    ended = std::move(it->second);
    answerThreads.erase(it);
  }
  ended.join();
}

void Supervisor::State::FailDownload(uint32_t nDownloadID, const std::u16string& cause) {
  dispatcher->Post([nDownloadID, reason = u"The zopster host failed: " + cause] {
    CZOPInterface().DownloadError(nDownloadID, kZopsterHostEndedError, reason.c_str(), 0);
  });
}

// A call waits for a loaded zopster host within its own deadline.
// A call that could not be sent because the zopster host had just ended
// (its end not handled yet: the previous call ended it), or made while the
// supervisor is killing it or after it said it is ending, waits for the next one within the same deadline,
// as a call made a moment later would.
std::optional<Message> Supervisor::State::Call(Message request, std::u16string_view zopsterID, int nTimeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  std::optional<uint64_t> ended;  // the generation the request could not reach
  for (;;) {
    std::shared_ptr<Channel> ch;
    uint64_t gen = 0, token = 0;
    {
      std::unique_lock guard(lock);
      // A zopster host being killed, or about to end, takes no new calls either.
      auto usable = [&] { return stopping || (ready && generation != ended && killCause.empty() && !ending); };
      if (!changed.wait_until(guard, deadline, usable) || stopping) return std::nullopt;
      ch = channel;
      gen = generation;
      token = ++nextToken;
      inFlight[token] = std::u16string(zopsterID);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    Channel::Failure failure = Channel::Failure::None;
    std::optional<Message> answer = ch->Call(request, static_cast<int>(std::max<int64_t>(left, 1)), &failure);
    if (failure == Channel::Failure::TimedOut) {
      Kill(gen,
           u"the zopster host did not answer " + U16(request.strBody) + u" within " +
               U16(std::to_string(nTimeoutMs)) + u" ms",
           std::u16string(zopsterID));
    }
    {
      // A call cut off by the zopster host's end may be what ended it; its end
      // may be handled after this call has returned.
      std::lock_guard guard(lock);
      inFlight.erase(token);
      if (failure == Channel::Failure::Closed && gen == generation && !zopsterID.empty()) {
        lostCalls.insert(std::u16string(zopsterID));
      }
    }
    if (failure == Channel::Failure::NotSent && Clock::now() < deadline) {
      ended = gen;
      continue;
    }
    if (answer && answer->IsFault()) return std::nullopt;
    return answer;
  }
}

// ---------------------------------------------------------------- Supervisor

Supervisor::Supervisor(SupervisorEnvironment env) : m_state(std::make_shared<State>()) {
  m_state->env = std::move(env);
}

Supervisor::~Supervisor() { Shutdown(); }

bool Supervisor::Launch() {
  try {
    RemoveOrphanedHostTempFolders();
    m_state->thread = std::thread([s = m_state.get()] { s->Run(); });
    return true;
  } catch (...) {
    return false;
  }
}

void Supervisor::Shutdown() {
  State& s = *m_state;
  {
    std::lock_guard guard(s.lock);
    s.stopping = true;
    if (s.pid > 0) ::kill(s.pid, SIGKILL);
    s.changed.notify_all();
  }
  if (s.thread.joinable()) s.thread.join();
  std::map<uint64_t, std::thread> answers;
  {
    std::lock_guard guard(s.lock);
    answers.swap(s.answerThreads);
  }
  for (auto& [key, t] : answers) t.join();
  s.dispatcher.reset();  // runs what was posted, the errors of lost downloads included
  std::error_code ec;
  if (!s.tempFolder.empty()) fs::remove_all(s.tempFolder, ec);
}

namespace {

Message WithParams(std::string_view operation, std::u16string_view zopsterID, Params params) {
  Message m = Request(operation);
  m.Text(protocol::kZopsterID, std::u16string(zopsterID));
  for (auto& [name, value] : params) m.Text(std::move(name), std::move(value));
  return m;
}

}  // namespace

std::optional<bool> Supervisor::CallBool(std::string_view operation, std::u16string_view zopsterID, Params params,
                                         int nTimeoutMs) {
  try {
    std::optional<Message> answer =
        m_state->Call(WithParams(operation, zopsterID, std::move(params)), zopsterID, m_state->Timeout(nTimeoutMs));
    if (!answer) return std::nullopt;
    return answer->GetBool(protocol::kResult);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::u16string> Supervisor::CallText(std::string_view operation, std::u16string_view zopsterID,
                                                   Params params, int nTimeoutMs) {
  try {
    std::optional<Message> answer = m_state->Call(WithParams(operation, zopsterID, std::move(params)), zopsterID,
                                                  nTimeoutMs > 0 ? nTimeoutMs : kAccountCallMs);
    if (!answer) return std::nullopt;
    return answer->GetText(protocol::kResult);
  } catch (...) {
    return std::nullopt;
  }
}

bool Supervisor::StartDownload(std::string_view operation, std::u16string_view zopsterID, uint32_t nDownloadID,
                               Params params) {
  State& s = *m_state;
  try {
    {
      // The watch counts the outcomes from before the zopster can report;
      // the entry points that report their end are the free and premium ones.
      auto watch = operation != protocol::kDownload ? std::make_shared<DownloadWatch>(nDownloadID) : nullptr;
      std::lock_guard guard(s.lock);
      s.downloads[nDownloadID] = std::u16string(zopsterID);
      if (watch) s.watches[nDownloadID] = std::move(watch);
    }
    const std::optional<bool> started = CallBool(operation, zopsterID, std::move(params));
    if (started.value_or(false)) return true;
    std::u16string cause;
    {
      std::lock_guard guard(s.lock);
      s.watches.erase(nDownloadID);
      if (s.downloads.erase(nDownloadID) == 0) return false;  // the zopster host's end reported it
      cause = started ? u"the zopster is not loaded"
                      : (s.lastCause.empty() ? u"the zopster host did not answer in time" : s.lastCause);
    }
    s.FailDownload(nDownloadID, cause);
  } catch (...) {
  }
  return false;
}

// A source outside the plug-in folder is copied (time kept, so quarantine
// still sees changes) to "loads/<n>/<its name>" in the zopster host's temp
// folder, which the sandbox lets it read; the class name follows the file
// name, so the name stays. The source itself when the copy fails.
fs::path Supervisor::State::Stage(const fs::path& source) {
  if (Inside(source, env.pluginFolder)) return source;
  size_t index = 0;
  {
    std::lock_guard guard(lock);
    auto it = std::find(stagedOriginals.begin(), stagedOriginals.end(), source);
    index = static_cast<size_t>(it - stagedOriginals.begin());
    if (it == stagedOriginals.end()) stagedOriginals.push_back(source);
  }
  if (tempFolder.empty()) return source;
  const fs::path copy = tempFolder / "loads" / std::to_string(index) / source.filename();
  std::error_code ec;
  fs::create_directories(copy.parent_path(), ec);
  if (!fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec)) return source;
  fs::last_write_time(copy, fs::last_write_time(source, ec), ec);
  std::lock_guard guard(lock);
  stagedPaths[U16(copy.string())] = U16(source.string());
  return copy;
}

bool Supervisor::Load(const fs::path& original) {
  State& s = *m_state;
  const fs::path source = s.Stage(original);
  {
    std::lock_guard guard(s.lock);
    if (std::find(s.explicitLoads.begin(), s.explicitLoads.end(), source) == s.explicitLoads.end()) {
      s.explicitLoads.push_back(source);
    }
  }
  Message load = Request(protocol::kLoad);
  load.Text(protocol::kPath, U16(source.string()));
  std::optional<Message> answer = s.Call(std::move(load), u"", kLoadStepMs);
  return answer && answer->GetBool(protocol::kResult).value_or(false);
}

bool Supervisor::Rescan() {
  std::optional<Message> answer = m_state->Call(m_state->ScanRequest(), u"", kLoadStepMs);
  return answer.has_value();
}

int Supervisor::Pid() const {
  std::lock_guard guard(m_state->lock);
  return m_state->pid;
}

int Supervisor::Starts() const {
  std::lock_guard guard(m_state->lock);
  return m_state->starts;
}

// ---------------------------------------------------------------- the one supervisor

namespace {

// Never destroyed: the plug-in's manager stops the supervisor from its own
// destructor at exit, which may run after this file's statics are gone.
std::mutex& g_lock = *new std::mutex;
std::shared_ptr<Supervisor>& g_current = *new std::shared_ptr<Supervisor>;

}  // namespace

std::shared_ptr<Supervisor> Current() noexcept {
  std::lock_guard guard(g_lock);
  return g_current;
}

std::shared_ptr<Supervisor> Start(SupervisorEnvironment env) noexcept {
  try {
    std::lock_guard guard(g_lock);
    if (g_current) return g_current;
    auto supervisor = std::make_shared<Supervisor>(std::move(env));
    if (!supervisor->Launch()) return nullptr;
    g_current = supervisor;
    return g_current;
  } catch (...) {
    return nullptr;
  }
}

void Stop() noexcept {
  std::shared_ptr<Supervisor> current;
  {
    std::lock_guard guard(g_lock);
    current.swap(g_current);
  }
  if (current) current->Shutdown();
}

}  // namespace zop::isolation
