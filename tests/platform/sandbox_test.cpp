// The sandbox, each case in a forked child that applies a policy and then
// tries what the policy should refuse (or allow). The child sends back the
// sandbox report and its verdict; a case whose mechanism the machine lacks
// is skipped with the report's reason.
#include "platform/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/unique_fd.h"
#include "sandboxed_child.h"
#include "tests/common/files.h"

namespace zop::platform {
namespace {

using zop::testing::ChildOutcome;
using zop::testing::RunSandboxed;
using zop::testing::TempFolder;
using zop::testing::WriteAll;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string Expect(bool held, const std::string& what) { return held ? "" : what; }

// The call failed with that errno.
std::string ExpectError(long result, int expected, const std::string& what) {
  if (result >= 0) return what + ": succeeded";
  if (errno != expected) return what + ": " + strerrorname_np(errno) + " instead of " + strerrorname_np(expected);
  return "";
}

// The cases of the table below reach the folders, so they are public.
class Sandbox : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(root.path().empty());
    readable = root.path() + "/readable";
    writable = root.path() + "/writable";
    outside = root.path() + "/outside";
    for (const std::string& d : {readable, writable, outside}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // The plug-in's local IPC: a socket served outside the allowed folders.
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un served = Address(outside + "/served.sock");
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&served), sizeof served), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    std::ofstream(readable + "/file") << "readable";
    std::ofstream(outside + "/file") << "outside";
    policy.readable = {readable};
    policy.readWrite = {writable};
  }

  // Runs the case in a sandboxed child; skips when the protection it
  // depends on is off on this machine.
  void Check(const std::string& protection, const std::function<std::string()>& body) {
    const ChildOutcome outcome = RunSandboxed(policy, [&](const SandboxReport& report) -> std::string {
      const SandboxProtection* p = report.Find(protection);
      if (p == nullptr) return "skip: " + protection + " was not asked for";
      if (!p->on) return "skip: " + protection + " is off: " + p->detail;
      return body();
    });
    ASSERT_TRUE(outcome.exitedCleanly) << outcome.verdict;
    if (outcome.verdict.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.verdict.substr(6);
    EXPECT_EQ(outcome.verdict, "") << outcome.report;
  }

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }

  TempFolder root;
  std::string readable, writable, outside;
  UniqueFd listener;
  SandboxPolicy policy;
};

struct Case {
  const char* name;
  const char* protection;
  std::function<std::string(const Sandbox&)> body;
};

void* ReturnArgument(void* argument) { return argument; }

// What each protection refuses, and what it must still let through.
const Case kCases[] = {
    {"read outside", "landlock",
     [](const Sandbox& s) {
       return ExpectError(::open((s.outside + "/file").c_str(), O_RDONLY), EACCES, "read outside");
     }},
    {"list outside", "landlock",
     [](const Sandbox& s) { return ExpectError(::open(s.outside.c_str(), O_RDONLY | O_DIRECTORY), EACCES, "list"); }},
    {"read inside", "landlock",
     [](const Sandbox& s) {
       UniqueFd fd(::open((s.readable + "/file").c_str(), O_RDONLY));
       char text[16] = {};
       return Expect(fd && ::read(fd.get(), text, sizeof text) == 8 && std::string(text) == "readable", "read inside");
     }},
    // Each step is a statement of its own: its errno is read before the next
    // call.
    {"write outside", "landlock",
     [](const Sandbox& s) {
       std::string v = ExpectError(::open((s.outside + "/new").c_str(), O_WRONLY | O_CREAT, 0600), EACCES, "create");
       v += ExpectError(::open((s.outside + "/file").c_str(), O_WRONLY), EACCES, "write outside");
       v += ExpectError(::unlink((s.outside + "/file").c_str()), EACCES, "remove outside");
       return v;
     }},
    {"write to a readable folder", "landlock",
     [](const Sandbox& s) {
       std::string v = ExpectError(::open((s.readable + "/file").c_str(), O_WRONLY | O_TRUNC), EACCES, "truncate");
       v += ExpectError(::mkdir((s.readable + "/sub").c_str(), 0700), EACCES, "make folder");
       return v;
     }},
    {"write inside", "landlock",
     [](const Sandbox& s) {
       const std::string file = s.writable + "/a", moved = s.writable + "/sub/b";
       UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));
       std::string v = Expect(fd && ::write(fd.get(), "x", 1) == 1 && ::ftruncate(fd.get(), 0) == 0, "write; ");
       fd.reset();
       v += Expect(::mkdir((s.writable + "/sub").c_str(), 0700) == 0, "make folder; ");
       v += Expect(::rename(file.c_str(), moved.c_str()) == 0, "move between folders; ");
       v += Expect(::unlink(moved.c_str()) == 0, "remove file; ");
       v += Expect(::rmdir((s.writable + "/sub").c_str()) == 0, "remove folder; ");
       return v;
     }},
    {"move a file out", "landlock",
     [](const Sandbox& s) {
       std::ofstream(s.writable + "/leaving") << "x";
       const int result = ::rename((s.writable + "/leaving").c_str(), (s.outside + "/leaving").c_str());
       // EXDEV when the kernel blames the missing reparenting right, EACCES
       // when it blames the missing right to make a file there.
       return Expect(result != 0 && (errno == EXDEV || errno == EACCES), "move out of the writable folder");
     }},
    // Landlock governs making a socket file, not connecting to one: the
    // plug-in's IPC sockets stay reachable wherever they are.
    {"unix sockets", "landlock",
     [](const Sandbox& s) {
       UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
       const sockaddr_un served = Sandbox::Address(s.outside + "/served.sock");
       std::string v = Expect(::connect(client.get(), reinterpret_cast<const sockaddr*>(&served), sizeof served) == 0,
                              "connect to a socket outside; ");
       UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
       const sockaddr_un own = Sandbox::Address(s.outside + "/own.sock");
       v += ExpectError(::bind(server.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own), EACCES,
                        "serve a socket outside");
       return v;
     }},
    {"execve", "seccomp",
     [](const Sandbox&) {
       char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
       return ExpectError(::execve("/bin/true", argv, environ), EPERM, "execve");
     }},
    {"ptrace", "seccomp",
     [](const Sandbox&) { return ExpectError(::ptrace(PTRACE_TRACEME, 0, 0, 0), EPERM, "ptrace"); }},
    {"mount", "seccomp",
     [](const Sandbox& s) {
       return ExpectError(::mount("none", s.writable.c_str(), "tmpfs", 0, nullptr), EPERM, "mount");
     }},
    {"namespaces", "seccomp",
     [](const Sandbox&) {
       const std::string verdict = ExpectError(::unshare(CLONE_NEWUSER), EPERM, "unshare; ");
       const long child = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0);
       if (child == 0) ::_exit(0);
       if (child > 0) ::waitpid(static_cast<pid_t>(child), nullptr, 0);
       return verdict + ExpectError(child, EPERM, "clone into a new user namespace");
     }},
    {"threads still start", "seccomp",
     [](const Sandbox&) {
       pthread_t thread;
       int marker = 0;
       void* result = nullptr;
       const bool ran = ::pthread_create(&thread, nullptr, ReturnArgument, &marker) == 0 &&
                        ::pthread_join(thread, &result) == 0 && result == &marker;
       return Expect(ran, "a thread started and joined");
     }},
    {"i386 system calls", "seccomp",
     [](const Sandbox&) {
       long result = 20;  // getpid in the i386 table
       asm volatile("int $0x80" : "+a"(result) : : "memory");
       return Expect(result == -EPERM, "an i386 call answered " + std::to_string(result));
     }},
};

TEST_F(Sandbox, RefusesAndAllowsAsThePolicySays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Check(c.protection, [&] { return c.body(*this); });
  }
}

TEST_F(Sandbox, AddressSpaceLimitFailsALargeAllocation) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves terabytes of shadow address space at start";
  policy.addressSpaceLimit = 512ULL << 20;
  Check("address-space", [] {
    void* large = ::malloc(1ULL << 30);
    void* small = ::malloc(16ULL << 20);
    const std::string verdict = std::string(large == nullptr ? "" : "1 GiB allocated under a 512 MiB limit; ") +
                                (small != nullptr ? "" : "16 MiB refused under a 512 MiB limit");
    ::free(large);
    ::free(small);
    return verdict;
  });
}

// The report names every protection asked for; one mechanism's trouble (a
// path that does not exist) is noted and does not stop the others.
TEST_F(Sandbox, ReportSaysWhatIsOn) {
  policy.readable.push_back(root.path() + "/missing");
  policy.dieWithParent = true;
  const ChildOutcome outcome = RunSandboxed(policy, [](const SandboxReport&) { return std::string(); });
  ASSERT_TRUE(outcome.exitedCleanly) << outcome.verdict;
  for (const char* name : {"die-with-parent", "no-new-privs", "landlock", "seccomp"})
    EXPECT_NE(outcome.report.find(std::string(name) + ": "), std::string::npos) << name << "\n" << outcome.report;
  EXPECT_EQ(outcome.report.find("address-space"), std::string::npos) << "no limit was asked for";
  EXPECT_NE(outcome.report.find("no-new-privs: on"), std::string::npos) << outcome.report;
  if (LandlockAbiVersion() > 0) {
    EXPECT_NE(outcome.report.find("landlock: on (ABI " + std::to_string(LandlockAbiVersion()) + ", 2 rules; skipped " +
                                  root.path() + "/missing (ENOENT))"),
              std::string::npos)
        << outcome.report;
  } else {
    EXPECT_NE(outcome.report.find("landlock: off (not supported"), std::string::npos) << outcome.report;
  }
  EXPECT_NE(outcome.report.find("seccomp: on"), std::string::npos) << outcome.report;
}

bool WaitReadable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// A middle process starts the sandboxed one and ends; the sandboxed one
// must end with it. It holds the only write end of the pipe, so the pipe's
// end of file says it is gone.
TEST(SandboxParent, ChildDiesWithItsParent) {
  int ends[2], started[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t me = ::getpid();
    if (::fork() == 0) {
      SandboxPolicy policy;
      policy.dieWithParent = true;
      policy.parentPid = me;
      const SandboxReport report = ApplySandbox(policy);
      WriteAll(ends[1], report.IsOn("die-with-parent") ? "r" : "f");
      WriteAll(started[1], "r");
      for (;;) ::pause();
    }
    ::close(ends[1]);
    ::close(started[1]);
    char ready = 0;
    (void)::read(started[0], &ready, 1);
    ::_exit(0);
  }
  ::close(ends[1]);
  ::close(started[1]);
  ::close(started[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  char ready = 0;
  ASSERT_EQ(::read(reader.get(), &ready, 1), 1);
  EXPECT_EQ(ready, 'r');
  ASSERT_TRUE(WaitReadable(reader.get(), 10000)) << "the sandboxed process outlived its parent";
  EXPECT_EQ(::read(reader.get(), &ready, 1), 0);
}

// A process whose parent ended before the death signal was armed would never
// get it: it ends itself instead of running on unsupervised.
TEST(SandboxParent, OrphanedBeforeArmingEndsItself) {
  const pid_t child = ::fork();
  if (child == 0) {
    SandboxPolicy policy;
    policy.dieWithParent = true;
    policy.parentPid = ::getppid() + 1000000;  // a parent that is not ours
    ApplySandbox(policy);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace zop::platform
