// Starting managed programs as child processes: finding the runtime's
// launcher, and spawning with a clean inheritance (the host's environment,
// none of its descriptors beyond those asked for, default signal handling).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zop::platform {

// The program that runs managed executables: $ZOP_MONO when it names an
// executable file, else /usr/bin/mono, else "mono" on PATH; empty when none.
std::string FindManagedLauncher();

struct ChildSpawn {
  std::string workingFolder;  // empty: the caller's
  // Descriptors that become the child's standard input and output; -1 keeps
  // the caller's. Every other descriptor past the standard three is closed.
  int stdinFd = -1;
  int stdoutFd = -1;
  // The child is killed when the thread that started it ends (the kernel's
  // parent-death signal, set in the child before exec; a parent that ended
  // before that is caught by comparing the parent's id). Start such a child
  // from a thread that lives as long as the child is wanted.
  bool bEndWithLauncher = false;
  // "NAME=value" entries added to (or replacing in) the caller's environment.
  std::vector<std::string> extraEnvironment;
};

// Starts argv[0] with argv; 0 and the child's id, or an errno value.
int SpawnChild(const std::vector<std::string>& argv, const ChildSpawn& how, pid_t* pPid) noexcept;

// Collects the child's exit status when it ends, on a thread of its own, so
// that finished children leave no zombies behind in a long-lived host.
void ReapWhenDone(pid_t pid) noexcept;

// The processor time (user and system) the process has used so far; nothing
// when it cannot be read (the process is gone).
std::optional<std::chrono::milliseconds> ProcessCpuTime(pid_t pid) noexcept;

}  // namespace zop::platform
