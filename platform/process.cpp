#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace zop::platform {
namespace {

bool IsExecutableFile(const std::string& strPath) {
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(strPath.c_str(), X_OK) == 0;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A lock or socket kept open by a child would outlive the plug-in's own use
// of it, so nothing past the standard three is inherited; the child starts
// with no blocked signals and default signal actions.
int Prepare(SpawnSetup& setup, const ChildSpawn& how) {
  if (!how.workingFolder.empty()) {
    if (int n = ::posix_spawn_file_actions_addchdir_np(&setup.actions, how.workingFolder.c_str())) return n;
  }
  if (how.stdinFd >= 0) {
    if (int n = ::posix_spawn_file_actions_adddup2(&setup.actions, how.stdinFd, STDIN_FILENO)) return n;
  }
  if (how.stdoutFd >= 0) {
    if (int n = ::posix_spawn_file_actions_adddup2(&setup.actions, how.stdoutFd, STDOUT_FILENO)) return n;
  }
  if (int n = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return n;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
  return ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The environment of the child: the caller's, with the extra entries added
// or replacing those of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    const std::string_view entry(*p);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool bReplaced = false;
    for (const std::string& e : extra) bReplaced = bReplaced || std::string_view(e).substr(0, e.find('=')) == name;
    if (!bReplaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the forked child: only async-signal-safe calls until exec. A
// failure writes its errno to the error pipe and ends the child.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, const ChildSpawn& how, pid_t parent, int errorFd) {
  int n = 0;
  if (how.bEndWithLauncher) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The launcher may have ended before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (!how.workingFolder.empty() && ::chdir(how.workingFolder.c_str()) != 0) n = errno;
  if (n == 0 && how.stdinFd >= 0 && ::dup2(how.stdinFd, STDIN_FILENO) < 0) n = errno;
  if (n == 0 && how.stdoutFd >= 0 && ::dup2(how.stdoutFd, STDOUT_FILENO) < 0) n = errno;
  if (n == 0) {
    // errorFd is close-on-exec already; everything else past the standard
    // three goes now.
    if (errorFd > 3) ::close_range(3, static_cast<unsigned>(errorFd) - 1, 0);
    ::close_range(static_cast<unsigned>(errorFd) + 1, ~0u, 0);
    ::execve(argv[0], argv, envp);
    n = errno;
  }
  while (::write(errorFd, &n, sizeof n) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// fork and exec, for what posix_spawn cannot set up in the child.
int ForkChild(const std::vector<std::string>& argv, const ChildSpawn& how, pid_t* pPid) {
  std::vector<std::string> args(argv);
  std::vector<std::string> env = ChildEnvironment(how.extraEnvironment);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(argp.data(), envp.data(), how, parent, errorPipe[1]);
  const int nForkError = pid < 0 ? errno : 0;
  ::close(errorPipe[1]);
  int nExecError = 0;
  ssize_t nRead = 0;
  while ((nRead = ::read(errorPipe[0], &nExecError, sizeof nExecError)) < 0 && errno == EINTR) {
  }
  ::close(errorPipe[0]);
  if (nForkError != 0) return nForkError;
  if (nRead == static_cast<ssize_t>(sizeof nExecError)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nExecError;
  }
  *pPid = pid;
  return 0;
}

}  // namespace

std::string FindManagedLauncher() {
  if (const char* p = std::getenv("ZOP_MONO"); p != nullptr && IsExecutableFile(p)) return p;
  if (IsExecutableFile("/usr/bin/mono")) return "/usr/bin/mono";
  const char* pPath = std::getenv("PATH");
  std::string_view rest = pPath != nullptr ? pPath : "";
  while (!rest.empty()) {
    const size_t n = rest.find(':');
    const std::string_view dir = rest.substr(0, n);
    rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/mono";
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

int SpawnChild(const std::vector<std::string>& argv, const ChildSpawn& how, pid_t* pPid) noexcept {
  try {
    if (argv.empty()) return EINVAL;
    if (how.bEndWithLauncher || !how.extraEnvironment.empty()) return ForkChild(argv, how, pPid);
    SpawnSetup setup;
    if (int n = Prepare(setup, how)) return n;
    std::vector<std::string> args(argv);
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return ::posix_spawn(pPid, args[0].c_str(), &setup.actions, &setup.attributes, pointers.data(), environ);
  } catch (...) {
    return ENOMEM;
  }
}

void ReapWhenDone(pid_t pid) noexcept {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until the host ends; its
    // work is not affected.
  }
}

}  // namespace zop::platform

namespace zop::platform {

// Fields 14 and 15 of /proc/<pid>/stat, in clock ticks; the name (field 2)
// may hold spaces and parentheses, so counting starts after its last ')'.
std::optional<std::chrono::milliseconds> ProcessCpuTime(pid_t pid) noexcept {
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    unsigned long long user = 0, system = 0;
    if (!(rest >> user >> system)) return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticks));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zop::platform
