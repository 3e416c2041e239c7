/*
 * Restricts the current process and reports, for each restriction, whether it took effect and why.
 * ApplySandbox runs die-with-parent, no-new-privileges, the address-space limit, Landlock and
 * seccomp in that order, and a failed step never stops the later ones. Each step returns a
 * SandboxProtection made by On or Off, and SandboxReport looks these up by name. No-new-privileges
 * comes before Landlock and seccomp because the kernel refuses both to an unprivileged process
 * that has not set it.
 */
#include "platform/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "platform/unique_fd.h"

// Rights of later Landlock ABIs, for headers older than the running kernel.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace zop::platform {
namespace {

// Gives the description followed by the symbolic name, for example "No such file or directory
// (ENOENT)"; when the number has no symbolic name, the number itself is shown.
std::string ErrnoText(int error) {
  const char* name = strerrorname_np(error);
  return std::string(strerrordesc_np(error) ? strerrordesc_np(error) : "unknown error") + " (" +
         (name ? name : std::to_string(error)) + ")";
}

// The name is the key that SandboxReport::Find and IsOn match on.
SandboxProtection On(std::string name, std::string detail) { return {std::move(name), true, std::move(detail)}; }

SandboxProtection Off(std::string name, std::string detail) { return {std::move(name), false, std::move(detail)}; }

// --- death with the parent -------------------------------------------------

SandboxProtection ApplyDieWithParent(pid_t parentPid) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    return Off("die-with-parent", "PR_SET_PDEATHSIG failed: " + ErrnoText(errno));
  // The parent may have ended between our start and the line above; the
  // signal would then never come, and we would run on unsupervised.
  const pid_t now = ::getppid();
  // The signal is tied to whoever is the parent now. If that is no longer parentPid, the process
  // kills itself. A parentPid of 0 skips this check.
  if (parentPid != 0 && now != parentPid) ::raise(SIGKILL);
  return On("die-with-parent", "SIGKILL when process " + std::to_string(now) + " ends");
}

// --- no new privileges -----------------------------------------------------

SandboxProtection ApplyNoNewPrivs() {
  // The flag is one-way and is inherited across fork, so nothing in this process can undo it
  // later.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Off("no-new-privs", "PR_SET_NO_NEW_PRIVS failed: " + ErrnoText(errno));
  return On("no-new-privs", "set-user-id and file capabilities ignored");
}

// --- address space -----------------------------------------------------------

SandboxProtection ApplyAddressSpaceLimit(uint64_t limit) {
  rlimit current{};
  // Example: with a hard limit of 1 GiB and a request for 4 GiB, wanted becomes 1 GiB.
  if (::getrlimit(RLIMIT_AS, &current) != 0) return Off("address-space", "getrlimit failed: " + ErrnoText(errno));
  // An unprivileged process cannot raise its hard limit: a lower one stays.
  const rlim_t wanted = current.rlim_max != RLIM_INFINITY && current.rlim_max < limit ? current.rlim_max : limit;
  // Soft and hard limits are both set to the same value, so the process can never raise the soft
  // limit again.
  const rlimit next{wanted, wanted};
  if (::setrlimit(RLIMIT_AS, &next) != 0) return Off("address-space", "setrlimit failed: " + ErrnoText(errno));
  return On("address-space", std::to_string(wanted) + " bytes");
}

// --- Landlock ----------------------------------------------------------------

constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// This set holds rights from later ABIs too. RulesetBuilder masks it with the handled rights, so
// no bit unknown to the running kernel is ever sent to it.
constexpr uint64_t kWrite = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                            LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                            LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM |
                            LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;
// The rights that make sense on a file rather than a folder; the kernel
// refuses a rule on a file that names any other.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                 LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every filesystem right the ABI knows: what is handled is denied unless a
// rule allows it.
uint64_t HandledRights(int abi) {
  // Makes every bit from execute up to make-symlink. With make-symlink at bit 12, this is 0x1FFF.
  uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make symlink
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  // ABI 4 added only network rights, so it adds nothing here.
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

int QueryLandlockAbi(int* error) {
  // A null attribute of size 0 with the version flag asks for the highest supported ABI instead of
  // a ruleset.
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  *error = abi < 0 ? errno : 0;
  // 0 means Landlock is unavailable, and error then holds the reason.
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::string LandlockUnavailable(int error) {
  if (error == ENOSYS) return "not supported by this kernel (ENOSYS)";
  if (error == EOPNOTSUPP) return "disabled at boot (EOPNOTSUPP)";
  return "version query failed: " + ErrnoText(error);
}

// Counts one entry per thread of this process, or returns 0 when the folder cannot be read.
int CountThreads() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

// Adds one rule per path; paths that do not exist are skipped and noted.
class RulesetBuilder {
 public:
  // The ruleset descriptor is borrowed and stays owned by the caller.
  RulesetBuilder(int ruleset, uint64_t handled) : m_ruleset(ruleset), m_handled(handled) {}

  void Allow(const std::vector<std::string>& paths, uint64_t rights) {
    for (const std::string& path : paths) Allow(path, rights);
  }

  int rules() const { return m_rules; }
  const std::string& skipped() const { return m_skipped; }

 private:
  // O_PATH opens the path without needing read permission on it, which is enough to anchor a rule.
  void Allow(const std::string& path, uint64_t rights) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    // The errno from either the open or the fstat is what gets recorded.
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      Skip(path, errno);
      return;
    }
    landlock_path_beneath_attr rule{};
    // The kernel rejects rights that the ruleset does not handle, and folder-only rights on a
    // non-folder. Example: a readWrite entry that is a file under ABI 1 keeps only the read-file
    // and write-file rights.
    rule.allowed_access = rights & m_handled & (S_ISDIR(st.st_mode) ? ~0ULL : kFileRights);
    rule.parent_fd = fd.get();
    if (::syscall(__NR_landlock_add_rule, m_ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      Skip(path, errno);
      return;
    }
    ++m_rules;
  }

  // Builds a list such as "/a (ENOENT), /b (EACCES)".
  void Skip(const std::string& path, int error) {
    m_skipped += (m_skipped.empty() ? "" : ", ") + path + " (" + (strerrorname_np(error) ?: "?") + ")";
  }

  int m_ruleset;
  uint64_t m_handled;
  int m_rules = 0;
  std::string m_skipped;
};

// Every handled right is denied outside the listed paths, so a path left out of all three lists
// loses file access. The ruleset descriptor is closed on return, but the restriction stays in
// force.
SandboxProtection ApplyLandlock(const SandboxPolicy& policy) {
  int error = 0;
  const int abi = QueryLandlockAbi(&error);
  if (abi == 0) return Off("landlock", LandlockUnavailable(error));

  landlock_ruleset_attr attr{};
  attr.handled_access_fs = HandledRights(abi);
  UniqueFd ruleset(static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return Off("landlock", "landlock_create_ruleset failed: " + ErrnoText(errno));

  RulesetBuilder rules(ruleset.get(), attr.handled_access_fs);
  rules.Allow(policy.readable, kRead);
  rules.Allow(policy.readWrite, kRead | kWrite);
  rules.Allow(policy.executable, kRead | LANDLOCK_ACCESS_FS_EXECUTE);

  // The threads are counted before restricting, because landlock_restrict_self with flags 0
  // applies only to the calling thread and to threads and processes it starts afterwards.
  const int threads = CountThreads();
  if (::syscall(__NR_landlock_restrict_self, ruleset.get(), 0) != 0)
    return Off("landlock", "landlock_restrict_self failed: " + ErrnoText(errno));

  std::string detail = "ABI " + std::to_string(abi) + ", " + std::to_string(rules.rules()) + " rules";
  if (!rules.skipped().empty()) detail += "; skipped " + rules.skipped();
  if (threads > 1) detail += "; " + std::to_string(threads - 1) + " other threads keep full access";
  return On("landlock", detail);
}

// --- seccomp -------------------------------------------------------------------

struct RefusedCall {
  // The name is shown in reports, and the number is what the filter compares.
  const char* name;
  int number;
};

#if defined(__x86_64__)
// Debugging and reading other processes, starting programs, mounting,
// kernel modules and kernels, BPF and performance counters, the kernel key
// store, namespaces and root changes, and io_uring (whose operations would
// pass beside this filter).
const RefusedCall kRefused[] = {
    {"ptrace", __NR_ptrace},
    {"process_vm_readv", __NR_process_vm_readv},
    {"process_vm_writev", __NR_process_vm_writev},
    {"execve", __NR_execve},
    {"execveat", __NR_execveat},
    {"mount", __NR_mount},
    {"umount2", __NR_umount2},
    {"pivot_root", __NR_pivot_root},
    {"move_mount", __NR_move_mount},
    {"fsopen", __NR_fsopen},
    {"fsconfig", __NR_fsconfig},
    {"fsmount", __NR_fsmount},
    {"fspick", __NR_fspick},
    {"open_tree", __NR_open_tree},
    {"mount_setattr", __NR_mount_setattr},
    {"init_module", __NR_init_module},
    {"finit_module", __NR_finit_module},
    {"delete_module", __NR_delete_module},
    {"kexec_load", __NR_kexec_load},
    {"kexec_file_load", __NR_kexec_file_load},
    {"bpf", __NR_bpf},
    {"perf_event_open", __NR_perf_event_open},
    {"keyctl", __NR_keyctl},
    {"add_key", __NR_add_key},
    {"request_key", __NR_request_key},
    {"unshare", __NR_unshare},
    {"setns", __NR_setns},
    {"chroot", __NR_chroot},
    {"io_uring_setup", __NR_io_uring_setup},
    {"io_uring_enter", __NR_io_uring_enter},
    {"io_uring_register", __NR_io_uring_register},
};

// These are the clone flags that create new namespaces.
constexpr uint32_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

sock_filter Load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter Return(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// The jump offsets count the instructions skipped, so 0 falls through to the next instruction.
sock_filter JumpIf(uint16_t op, uint32_t value, uint8_t ifTrue, uint8_t ifFalse) {
  return BPF_JUMP(BPF_JMP | op | BPF_K, value, ifTrue, ifFalse);
}

// Checks the architecture, then the x32 bit, then each refused number, then clone3, then clone
// flags, and allows everything else.
std::vector<sock_filter> BuildFilter() {
  const uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;
  std::vector<sock_filter> f;
  // Calls of another architecture (i386 through int 0x80) and x32 calls have
  // other numbers: none of them gets past.
  f.push_back(Load(offsetof(seccomp_data, arch)));
  // A match skips over the refusal.
  f.push_back(JumpIf(BPF_JEQ, AUDIT_ARCH_X86_64, 1, 0));
  f.push_back(Return(refuse));
  f.push_back(Load(offsetof(seccomp_data, nr)));
  // Numbers with the x32 bit set fall through to the refusal, and the rest skip past it.
  f.push_back(JumpIf(BPF_JGE, __X32_SYSCALL_BIT, 0, 1));
  f.push_back(Return(refuse));
  for (const RefusedCall& call : kRefused) {
    // A match falls through to the refusal, and anything else skips past it.
    f.push_back(JumpIf(BPF_JEQ, static_cast<uint32_t>(call.number), 0, 1));
    f.push_back(Return(refuse));
  }
  // clone3 hides its flags behind a pointer the filter cannot follow; the C
  // library falls back to clone on ENOSYS, whose flags the filter sees.
  f.push_back(JumpIf(BPF_JEQ, __NR_clone3, 0, 1));
  // ENOSYS rather than EPERM, so the C library retries with clone.
  f.push_back(Return(SECCOMP_RET_ERRNO | ENOSYS));
  // Any call other than clone skips the next three instructions and lands on the allow.
  f.push_back(JumpIf(BPF_JEQ, __NR_clone, 0, 3));
  // All the namespace flags lie in the low 32 bits, so this word is enough to check them.
  f.push_back(Load(offsetof(seccomp_data, args)));  // low half of the flags (little-endian)
  // If any namespace bit is set, the call falls through to the refusal.
  f.push_back(JumpIf(BPF_JSET, kNamespaceFlags, 0, 1));
  f.push_back(Return(refuse));
  f.push_back(Return(SECCOMP_RET_ALLOW));
  return f;
}

SandboxProtection ApplySeccomp() {
  std::vector<sock_filter> filter = BuildFilter();
  // BPF programs are limited to 4096 instructions, so this size fits in an unsigned short.
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // TSYNC applies the filter to every thread of the process. If some thread cannot take it, the
  // call returns that thread's id instead of failing.
  const long result = ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
  if (result < 0) {
    // EINVAL also covers kernels that do not know the TSYNC flag.
    if (errno == ENOSYS || errno == EINVAL)
      return Off("seccomp", "filters not supported by this kernel (" + std::string(strerrorname_np(errno)) + ")");
    return Off("seccomp", "seccomp failed: " + ErrnoText(errno));
  }
  if (result > 0)  // a thread that could not take the filter
    return Off("seccomp", "thread " + std::to_string(result) + " could not be synchronised");
  // The count is the number of entries in kRefused.
  return On("seccomp", std::to_string(std::size(kRefused)) + " system calls refused, namespaces in clone refused");
}
#else
// The single entry has an empty name, which RefusedSystemCalls leaves out, so that list is empty
// on these machines.
const RefusedCall kRefused[] = {{"", 0}};
SandboxProtection ApplySeccomp() { return Off("seccomp", "the filter is written for x86_64 only"); }
#endif

}  // namespace

// Returns the first protection with that name, or null when there is none.
const SandboxProtection* SandboxReport::Find(const std::string& name) const {
  for (const SandboxProtection& p : protections)
    if (p.name == name) return &p;
  return nullptr;
}

bool SandboxReport::IsOn(const std::string& name) const {
  const SandboxProtection* p = Find(name);
  return p != nullptr && p->on;
}

// Writes one line per protection in the order they were applied, for example "seccomp: off (the
// filter is written for x86_64 only)".
std::string SandboxReport::Describe() const {
  std::string text;
  for (const SandboxProtection& p : protections)
    text += p.name + ": " + (p.on ? "on" : "off") + " (" + p.detail + ")\n";
  return text;
}

// Gives 0 when Landlock is unavailable; the reason is dropped.
int LandlockAbiVersion() noexcept {
  int error = 0;
  return QueryLandlockAbi(&error);
}

const std::vector<std::string>& RefusedSystemCalls() {
  // Built once, on the first call; C++ makes this initialisation safe across threads.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const RefusedCall& call : kRefused)
      if (*call.name) all.emplace_back(call.name);
    return all;
  }();
  return names;
}

SandboxReport ApplySandbox(const SandboxPolicy& policy) noexcept {
  SandboxReport report;
  try {
    if (policy.dieWithParent) report.protections.push_back(ApplyDieWithParent(policy.parentPid));
    report.protections.push_back(ApplyNoNewPrivs());
    // A limit of 0 leaves the address space as it was and adds no entry.
    if (policy.addressSpaceLimit != 0) report.protections.push_back(ApplyAddressSpaceLimit(policy.addressSpaceLimit));
    // Landlock and seccomp are always attempted and always reported, either on or off.
    report.protections.push_back(ApplyLandlock(policy));
    report.protections.push_back(ApplySeccomp());
  } catch (...) {
    // Only allocation can fail here; what was applied stays applied.
    report.protections.push_back(Off("sandbox", "out of memory while applying"));
  }
  return report;
}

}  // namespace zop::platform
