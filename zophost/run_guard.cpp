/*
 * Keeps one private folder for each process's temporary files and makes each way the process ends
 * remove it. StartRun prepares the folder, a signal pipe drained by a thread, an exit handler and
 * a watchdog. ZopsterCall claims one of a fixed set of slots while a zopster runs. The watchdog
 * and the exit handler read those slots to tell a hung call, a runtime shutdown or an unplanned
 * exit() from zophost's own ending.
 */
#include "zophost/run_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "zophost/exit_codes.h"
#include "zophost/terminal.h"

namespace zop::zophost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kRunPrefix[] = "run-";
constexpr char kManagedRuntimeLibrary[] = "libmonosgen-2.0.so.1";
// A call that finds all slots taken keeps slot -1 and is not watched.
constexpr int kSlots = 64;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Plain arrays and atomics let the watchdog and the exit handler read a slot without locking while
// its owner is inside a zopster.
struct CallSlot {
  std::atomic<bool> bUsed{false};
  std::atomic<int64_t> nDeadline{0};  // steady-clock ticks; 0: none
  char szZopster[160] = {};
  char szFunction[64] = {};
  int nSeconds = 0;
};

CallSlot g_slots[kSlots];
std::atomic<bool> g_bOwnExit{false};
std::string g_strRunFolder;
std::once_flag g_removeOnce;
int g_signalPipe[2] = {-1, -1};
termios g_terminal{};
std::atomic<bool> g_bRestoreTerminal{false};

std::string EnvOr(const char* pName, const std::string& strDefault) {
  const char* p = std::getenv(pName);
  return p != nullptr && *p != 0 ? p : strDefault;
}

// Signal 0 only probes the process; EPERM means it exists but belongs to another user.
bool IsAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Run folders whose process has gone (killed, crashed) are removed.
void RemoveStaleRuns(const std::string& strBase) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(strBase, ec)) {
    const std::string strName = e.path().filename().string();
    if (strName.rfind(kRunPrefix, 0) != 0) continue;
    // "run-4711" gives 4711; a name with no digits after the prefix gives 0 and is skipped.
    const long nPid = std::strtol(strName.c_str() + std::strlen(kRunPrefix), nullptr, 10);
    if (nPid > 0 && nPid != ::getpid() && !IsAlive(static_cast<pid_t>(nPid))) fs::remove_all(e.path(), ec);
  }
}

void OnSignal(int nSignal) {
  const unsigned char c = static_cast<unsigned char>(nSignal);
  // write() may be called from a handler; the byte carries the signal number.
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// Signals are turned into a byte on a pipe; this thread does the work a
// signal handler may not.
void SignalThread() {
  unsigned char c = 0;
  while (::read(g_signalPipe[0], &c, 1) != 1) {
  }
  std::fprintf(stderr, "\nzophost: ended by signal %d (%s)\n", c, strsignal(c));
  // Each signal gets its own status, e.g. SIGINT (2) ends with kExitSignal + 2.
  EndRun(kExitSignal + c);
}

// The call in slot i as text, for a message.
std::string Describe(const CallSlot& s) {
  return "zopster " + Printable(s.szZopster) + " (in " + Printable(s.szFunction) + ")";
}

// The embedded managed runtime, asked whether a zopster started its
// shutdown (Environment.Exit). Such a shutdown inside a host never reaches
// exit(): it waits for the host's threads and would spin for ever.
struct RuntimeProbe {
  using IsShuttingDownFn = int (*)();
  using ExitCodeFn = int (*)();
  IsShuttingDownFn pIsShuttingDown = nullptr;
  ExitCodeFn pExitCode = nullptr;

  RuntimeProbe() {
    // With RTLD_NOLOAD, dlopen gives a handle only if the library is already present, so the probe
    // never loads the runtime itself.
    void* pRuntime = ::dlopen(kManagedRuntimeLibrary, RTLD_NOW | RTLD_NOLOAD);  // only when the plug-in loaded it
    if (pRuntime == nullptr) return;
    pIsShuttingDown = reinterpret_cast<IsShuttingDownFn>(::dlsym(pRuntime, "mono_runtime_is_shutting_down"));
    pExitCode = reinterpret_cast<ExitCodeFn>(::dlsym(pRuntime, "mono_environment_exitcode_get"));
  }
  bool ShuttingDown() const { return pIsShuttingDown != nullptr && pIsShuttingDown() != 0; }
};

void ReportEndedInside(const CallSlot& s, const std::string& strHow) {
  std::fflush(stdout);
  std::fprintf(stderr, "\nzophost: the process was ended from inside %s%s; its exit status is not passed on\n",
               Describe(s).c_str(), strHow.c_str());
}

void WatchdogThread() {
  std::optional<RuntimeProbe> probe;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t nNow = Clock::now().time_since_epoch().count();
    for (const CallSlot& s : g_slots) {
      if (!s.bUsed.load()) continue;
      // The probe is rebuilt until the shutdown query is found, because the runtime may be loaded
      // after the first call begins.
      if (!probe || probe->pIsShuttingDown == nullptr) probe.emplace();
      if (probe->ShuttingDown()) {
        const int nCode = probe->pExitCode != nullptr ? probe->pExitCode() : -1;
        ReportEndedInside(s, " by Environment.Exit(" + std::to_string(nCode) + ")");
        EndRun(kExitEndedInside);
      }
    }
    for (const CallSlot& s : g_slots) {
      const int64_t nDeadline = s.nDeadline.load();
      // A deadline of 0 means none. Deadlines are checked every 200 ms, so a hung call can outlast
      // its deadline by up to about that much.
      if (!s.bUsed.load() || nDeadline == 0 || nNow < nDeadline) continue;
      std::fflush(stdout);
      std::fprintf(stderr, "\nzophost: %s did not return within %d s; ending the run\n", Describe(s).c_str(),
                   s.nSeconds);
      EndRun(kExitZopsterHung);
    }
  }
}

void OnExit() {
  // For exits zophost chose, only the folder is removed, and the status passed to exit() stands.
  if (g_bOwnExit.load()) {
    RemoveRunFolder();
    return;
  }
  // An exit during any call is blamed on the first used slot. _exit then replaces the status with
  // kExitEndedInside and skips the remaining exit handlers.
  for (const CallSlot& s : g_slots) {
    if (!s.bUsed.load()) continue;
    ReportEndedInside(s, "");
    RemoveRunFolder();
    ::_exit(kExitEndedInside);
  }
  RemoveRunFolder();
}

void Copy(char* pTarget, size_t nSize, const std::string& s) { std::snprintf(pTarget, nSize, "%s", s.c_str()); }

}  // namespace

std::string RunFolderBase() {
  const char* pRuntime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute XDG_RUNTIME_DIR is used. Without it, and with TMPDIR unset, uid 1000 gets
  // /tmp/zophost-1000.
  if (pRuntime != nullptr && *pRuntime == '/') return std::string(pRuntime) + "/zophost";
  return EnvOr("TMPDIR", "/tmp") + "/zophost-" + std::to_string(::getuid());
}

const std::string& RunFolder() { return g_strRunFolder; }

bool StartRun(std::string& strError) {
  const std::string strBase = RunFolderBase();
  std::error_code ec;
  fs::create_directories(strBase, ec);
  ::chmod(strBase.c_str(), 0700);
  struct stat st {};
  if (::lstat(strBase.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    strError = "cannot use " + strBase + " for this run's files (not a folder of this user)";
    return false;
  }
  RemoveStaleRuns(strBase);
  const std::string strRun = strBase + "/" + kRunPrefix + std::to_string(::getpid());
  fs::remove_all(strRun, ec);
  if (::mkdir(strRun.c_str(), 0700) != 0) {
    strError = "cannot create " + strRun + ": " + std::strerror(errno);
    return false;
  }
  g_strRunFolder = strRun;
  ::mkdir((strRun + "/ipc").c_str(), 0700);
  ::setenv("TMPDIR", strRun.c_str(), 1);
  if (std::getenv("ZOP_IPC_DIR") == nullptr) ::setenv("ZOP_IPC_DIR", (strRun + "/ipc").c_str(), 1);
  // OnSignal writes to the pipe, so the handlers are installed only when the pipe exists.
  if (::pipe2(g_signalPipe, O_CLOEXEC) == 0) {
    std::thread(SignalThread).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int n : kSignals) ::sigaction(n, &sa, nullptr);
  }
  // WatchExits registers OnExit again. atexit handlers run in reverse order, so that later
  // registration runs before the plug-in's own handlers.
  std::atexit(OnExit);
  std::thread(WatchdogThread).detach();
  return true;
}

void RemoveRunFolder() {
  if (g_strRunFolder.empty()) return;
  std::call_once(g_removeOnce, [] {
    std::error_code ec;
    fs::remove_all(g_strRunFolder, ec);
  });
}

void WatchExits() { std::atexit(OnExit); }

void MarkOwnExit() { g_bOwnExit = true; }

void SetTerminalToRestore(const termios* pMode) {
  if (pMode != nullptr) g_terminal = *pMode;
  g_bRestoreTerminal = pMode != nullptr;
}

void EndRun(int nStatus) {
  g_bOwnExit = true;
  if (g_bRestoreTerminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
  std::fflush(stdout);
  std::fflush(stderr);
  RemoveRunFolder();
  ::_exit(nStatus);
}

ZopsterCall::ZopsterCall(const std::string& strZopster, const std::string& strFunction, int nSeconds) : m_nSlot(-1) {
  for (int i = 0; i < kSlots; ++i) {
    bool bFree = false;
    // The compare-exchange claims a free slot atomically, so concurrent calls never share one.
    if (!g_slots[i].bUsed.compare_exchange_strong(bFree, true)) continue;
    CallSlot& s = g_slots[i];
    Copy(s.szZopster, sizeof s.szZopster, strZopster);
    Copy(s.szFunction, sizeof s.szFunction, strFunction);
    s.nSeconds = nSeconds;
    // For example, nSeconds 30 stores the steady-clock tick count 30 s from now; 0 or less stores
    // 0, meaning no deadline.
    s.nDeadline = nSeconds > 0 ? (Clock::now() + std::chrono::seconds(nSeconds)).time_since_epoch().count() : 0;
    m_nSlot = i;
    return;
  }
}

ZopsterCall::~ZopsterCall() {
  if (m_nSlot < 0) return;
  // The deadline is cleared before the slot is released, so a later call that claims the slot is
  // never timed against this call's deadline before it sets its own.
  g_slots[m_nSlot].nDeadline = 0;
  g_slots[m_nSlot].bUsed = false;
}

}  // namespace zop::zophost
