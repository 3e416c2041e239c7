#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
