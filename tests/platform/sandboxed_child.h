// Runs a test case in a forked child that applies a sandbox policy first:
// what the sandbox refuses cannot leak into the test process. The child sends
// back the sandbox report and its verdict through a pipe.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

#include "platform/sandbox.h"
#include "platform/unique_fd.h"

namespace zop::testing {

// What a child found: the report of the sandbox it applied and its verdict,
// "" when the case held, "skip: ..." or the failure.
struct ChildOutcome {
  std::string report;
  std::string verdict;
  bool exitedCleanly = false;
};

inline constexpr char kSeparator = '\x1e';

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

inline void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Forks; the child applies the policy, runs the case and reports through a
// pipe. The case returns "" when it held.
inline ChildOutcome RunSandboxed(const platform::SandboxPolicy& policy,
                                 const std::function<std::string(const platform::SandboxReport&)>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {"", "pipe failed", false};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    const platform::SandboxReport report = ApplySandbox(policy);
    // An exception must not unwind into the test framework's copy in the
    // child: it becomes the verdict.
    std::string verdict;
    try {
      verdict = body(report);
    } catch (const std::exception& e) {
      verdict = std::string("exception: ") + e.what();
    } catch (...) {
      verdict = "exception";
    }
    WriteAll(ends[1], report.Describe() + kSeparator + verdict);
    ::_exit(0);
  }
  ::close(ends[1]);
  UniqueFd reader(ends[0]);
  const std::string text = ReadAll(reader.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  const size_t cut = text.find(kSeparator);
  ChildOutcome outcome;
  outcome.report = text.substr(0, cut);
  outcome.verdict = cut == std::string::npos ? "child ended without a verdict" : text.substr(cut + 1);
  outcome.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

}  // namespace zop::testing
