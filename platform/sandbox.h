// The sandbox a process applies to itself with what the kernel offers an
// unprivileged process: death with its parent, no new privileges, an
// address-space limit, Landlock filesystem rules and a seccomp filter that
// refuses the system calls a downloader never needs.
//
// Every mechanism is applied on its own: one that the kernel lacks or that
// fails is reported as off with the reason, and the others still apply.
// Nothing here throws. Network access is not restricted.
//
// Apply it early, before the process starts threads: the Landlock domain
// binds the calling thread only (and what it starts later); the seccomp
// filter is synchronised to every thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zop::platform {

struct SandboxPolicy {
  // Files and folders (with everything beneath) the process may read.
  std::vector<std::string> readable;
  // Files and folders the process may read, write, truncate, and in folders
  // create and remove files and folders.
  std::vector<std::string> readWrite;
  // Files and folders whose files may be executed. Landlock's execute right
  // covers execve only; mapping a library executable needs read access alone,
  // and execve is refused by the filter anyway. Kept so that a policy without
  // the filter can still allow exactly these.
  std::vector<std::string> executable;
  // Bytes of address space the process may have; 0 for no limit.
  uint64_t addressSpaceLimit = 0;
  // The process gets SIGKILL when its parent ends.
  bool dieWithParent = false;
  // The supervising parent's id as handed over at start (0: whichever parent
  // the process has now). A process whose parent is already another one was
  // orphaned before the death signal was armed and kills itself.
  pid_t parentPid = 0;
};

struct SandboxProtection {
  std::string name;  // "die-with-parent", "no-new-privs", "address-space", "landlock", "seccomp"
  bool on = false;
  std::string detail;  // what is in force, or why the protection is off
};

struct SandboxReport {
  std::vector<SandboxProtection> protections;

  // The protection of that name, or null when it was not asked for.
  const SandboxProtection* Find(const std::string& name) const;
  bool IsOn(const std::string& name) const;
  // One line per protection: "landlock: on (ABI 7, 24 rules)" or
  // "landlock: off (not supported by this kernel (ENOSYS))".
  std::string Describe() const;
};

// Applies the policy to the calling process, in this order: death with the
// parent, no new privileges, the address-space limit, Landlock, seccomp.
SandboxReport ApplySandbox(const SandboxPolicy& policy) noexcept;

// The highest Landlock ABI the kernel supports; 0 when it has none.
int LandlockAbiVersion() noexcept;

// The system calls the filter refuses (with EPERM), by name, for reports and
// documentation.
const std::vector<std::string>& RefusedSystemCalls();

// The zopster host's address-space limit: room for the runtime, its heap and
// a few hundred threads, not for a zopster that allocates without end.
inline constexpr uint64_t kZopsterHostAddressSpace = 4ULL << 30;

// The policy the zopster host runs under: the runtime's files and the
// plug-in folder readable; the zopsters folder, a temp folder and /dev/null
// writable. See sandbox.cpp for what the runtime needs and why.
SandboxPolicy ZopsterHostPolicy(const std::string& pluginFolder, const std::string& zopstersFolder,
                                const std::string& tempFolder);

}  // namespace zop::platform
