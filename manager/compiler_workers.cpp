/*
 * Runs compiler command lines on a bounded set of long-lived child processes, each reached over
 * its own Unix socket pair with one framed request and one framed answer per compile. Acquire
 * hands out an idle worker or starts a new one while fewer than the limit are running, and Release
 * puts healthy workers back on the idle list and drops broken ones so their slot can be filled
 * again. Compile wraps the pair and turns every thrown exception into an Unavailable answer. After
 * one failed start the pool starts no more workers, and callers get Unavailable once no idle
 * worker is left.
 */
#include "manager/compiler_workers.h"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "platform/framed_socket.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace zop::managed {
namespace {

namespace fs = std::filesystem;

// Largest answer frame read from a worker: 16 << 20 is 16,777,216 bytes.
constexpr uint32_t kMaxAnswer = 16u << 20;

}  // namespace

class CompilerPool::Worker {
 public:
  // Null when the launcher or the worker program is missing or the
  // process cannot be started.
  static std::unique_ptr<Worker> Start(const fs::path& pluginFolder, int answerTimeoutMs) {
    const fs::path program = pluginFolder / kCompilerWorkerExecutable;
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) return nullptr;
    const std::string launcher = platform::FindManagedLauncher();
    if (launcher.empty()) return nullptr;
    int ends[2];
    // The parent's copy of the child's end closes when Start returns, so the parent keeps only its
    // own end of the pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    platform::ChildSpawn how;
    how.workingFolder = pluginFolder.string();
    how.stdinFd = theirs.get();
    how.stdoutFd = theirs.get();
    pid_t pid = 0;
    if (platform::SpawnChild({launcher, program.string()}, how, &pid) != 0) return nullptr;
    return std::unique_ptr<Worker>(new Worker(pid, std::move(ours), answerTimeoutMs));
  }

  ~Worker() {
    // A worker that timed out or broke its framing may still be busy, so it is killed before its
    // channel closes.
    if (!m_healthy) ::kill(m_pid, SIGKILL);
    m_channel.reset();  // a healthy worker sees the end of its input and exits
    platform::ReapWhenDone(m_pid);
  }

  WorkerAnswer Compile(const std::vector<std::string>& args) {
    // Arguments are joined with NUL bytes; for example {"a", "b"} is sent as "a\0b".
    std::string request;
    for (const std::string& a : args) {
      if (!request.empty()) request += '\0';
      request += a;
    }
    WorkerAnswer answer;
    std::string body;
    m_healthy = platform::WriteFrame(m_channel.get(), request);
    const platform::FrameStatus status = m_healthy
                                             ? platform::ReadFrame(m_channel.get(), kMaxAnswer, body, m_answerTimeoutMs)
                                             : platform::FrameStatus::Failed;
    // An empty or failed answer marks the worker broken, and Release then destroys it instead of
    // reusing it.
    m_healthy = status == platform::FrameStatus::Ok && !body.empty();
    // Only a timeout changes the kind; any other failure leaves the default Unavailable.
    if (status == platform::FrameStatus::TimedOut) answer.kind = WorkerAnswer::Kind::TimedOut;
    if (!m_healthy) return answer;
    // The first byte of the answer is '0' when the compiler ran; anything else means it threw. The
    // rest of the answer is the compiler's messages.
    answer.kind = body[0] == '0' ? WorkerAnswer::Kind::Ran : WorkerAnswer::Kind::Threw;
    answer.messages = body.substr(1);
    return answer;
  }

  bool Healthy() const { return m_healthy; }
  void GiveUp() { m_healthy = false; }

 private:
  Worker(pid_t pid, UniqueFd channel, int answerTimeoutMs)
      : m_pid(pid), m_channel(std::move(channel)), m_answerTimeoutMs(answerTimeoutMs) {}

  pid_t m_pid;
  UniqueFd m_channel;
  int m_answerTimeoutMs;
  bool m_healthy = true;
};

CompilerPool::CompilerPool(fs::path pluginFolder, size_t maxWorkers, int answerTimeoutMs)
    : m_pluginFolder(std::move(pluginFolder)),
      m_maxWorkers(std::max<size_t>(maxWorkers, 1)),
      m_answerTimeoutMs(answerTimeoutMs) {}

CompilerPool::~CompilerPool() = default;

// hardware_concurrency may return 0, which the clamp raises to 1.
size_t CompilerPool::DefaultWorkers() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4); }

std::unique_ptr<CompilerPool::Worker> CompilerPool::Acquire() {
  std::unique_lock lock(m_lock);
  for (;;) {
    if (!m_idle.empty()) {
      std::unique_ptr<Worker> w = std::move(m_idle.back());
      m_idle.pop_back();
      return w;
    }
    // Checked after the idle list, so workers that already exist stay in use after a start has
    // failed.
    if (m_unavailable) return nullptr;
    if (m_running < m_maxWorkers) break;
    m_changed.wait(lock);
  }
  // The slot is claimed before the lock is dropped, so threads starting workers at the same time
  // never exceed m_maxWorkers.
  ++m_running;
  lock.unlock();
  std::unique_ptr<Worker> w = Worker::Start(m_pluginFolder, m_answerTimeoutMs);  // slow: outside the lock
  if (!w) {
    lock.lock();
    --m_running;
    m_unavailable = true;
    // Every waiter wakes, sees m_unavailable and returns null instead of waiting for a worker that
    // will never start.
    m_changed.notify_all();
  }
  return w;
}

void CompilerPool::Release(std::unique_ptr<Worker> worker) {
  std::unique_ptr<Worker> broken;
  {
    std::lock_guard guard(m_lock);
    if (worker->Healthy()) {
      m_idle.push_back(std::move(worker));
    } else {
      --m_running;  // the next compile may start a fresh one
      // Destroyed after the guard is released, so killing and reaping the process happens without
      // holding the pool lock.
      broken = std::move(worker);
    }
  }
  m_changed.notify_one();
}

WorkerAnswer CompilerPool::Compile(const std::vector<std::string>& args) noexcept {
  try {
    std::unique_ptr<Worker> worker = Acquire();
    if (!worker) return {};
    WorkerAnswer answer;
    try {
      answer = worker->Compile(args);
    } catch (...) {
      worker->GiveUp();
      answer = {};
    }
    Release(std::move(worker));
    return answer;
  } catch (...) {
    return {};
  }
}

}  // namespace zop::managed
