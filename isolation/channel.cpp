#include "isolation/channel.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>

#include "platform/framed_socket.h"

namespace zop::isolation {

namespace {

constexpr char kCallId[] = "CallId";
// Read at most this much per wake-up; a larger frame takes several reads.
constexpr size_t kChunk = 64 * 1024;
// After a caller has read, or got its answer from a channel thread, the
// channel threads leave the socket to the callers this long: a run of calls
// keeps the turn without waking them.
constexpr auto kCallerKeepsTurn = std::chrono::milliseconds(1);

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: the read must not give up before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

std::optional<uint64_t> CallIdOf(const ipc::Message& message) {
  const std::optional<std::u16string> text = message.GetText(kCallId);
  if (!text || text->empty() || text->size() > 20) return std::nullopt;
  std::string digits;
  for (char16_t c : *text) digits += static_cast<char>(c);
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

bool IsAnswer(const ipc::Message& message) { return message.IsFault() || message.strBody.ends_with("Response"); }

void SetCallId(ipc::Message& message, uint64_t id) {
  const std::string text = std::to_string(id);
  message.Text(kCallId, std::u16string(text.begin(), text.end()));
}

}  // namespace

Channel::Channel(UniqueFd fd, Handler onMessage, ClosedHandler onClosed, size_t nThreads)
    : m_fd(std::move(fd)),
      m_onMessage(std::move(onMessage)),
      m_onClosed(std::move(onClosed)),
      m_chunk(new char[kChunk]),
      m_nThreads(std::max<size_t>(nThreads, 1)) {}

Channel::~Channel() {
  Shutdown();
  for (std::thread& thread : m_threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // destroyed from its own handler: the thread ends right after
    } else {
      thread.join();
    }
  }
}

bool Channel::Start() {
  try {
    m_threads.reserve(m_nThreads);
    for (size_t i = 0; i < m_nThreads; ++i) {
      {
        std::lock_guard guard(m_lock);
        ++m_running;
      }
      m_threads.emplace_back([this] { Run(); });
    }
    return true;
  } catch (...) {
    std::lock_guard guard(m_lock);
    m_running = m_threads.size();
    return false;
  }
}

bool Channel::IsRequest(const ipc::Message& message) { return CallIdOf(message).has_value() && !IsAnswer(message); }

std::optional<ipc::Message> Channel::Call(ipc::Message request, int nTimeoutMs, Failure* pFailure,
                                          const std::function<bool()>& keepWaiting) {
  Failure ignored;
  Failure& failure = pFailure != nullptr ? *pFailure : ignored;
  try {
    auto pending = std::make_shared<Pending>();
    uint64_t id = 0;
    {
      std::lock_guard guard(m_lock);
      if (m_closed) {
        failure = Failure::NotSent;
        return std::nullopt;
      }
      id = m_nextId++;
      m_pending[id] = pending;
    }
    SetCallId(request, id);
    if (!Send(request)) {
      std::lock_guard guard(m_lock);
      m_pending.erase(id);
      failure = Failure::NotSent;
      return std::nullopt;
    }
    const bool bForever = nTimeoutMs < 0;
    auto deadline = bForever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    std::unique_lock lock(m_lock);
    while (!pending->done) {
      if (!bForever && Clock::now() >= deadline) {
        lock.unlock();
        const bool bWait = keepWaiting && keepWaiting();
        lock.lock();
        if (bWait) {
          deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
          continue;
        }
        if (pending->done) break;
        m_pending.erase(id);
        failure = Failure::TimedOut;
        return std::nullopt;
      }
      if (m_reader == Reader::None && !m_ended) {
        // Read the socket ourselves: the answer then wakes this thread only.
        m_reader = Reader::Caller;
        lock.unlock();
        const Got got = Receive(bForever ? -1 : MillisecondsUntil(deadline));
        bool bAnswered = false;
        const bool bEnded = got == Got::Ended || (got == Got::Data && !RouteFrames(&bAnswered));
        lock.lock();
        ReleaseTurn(lock, bEnded, false);
        continue;
      }
      ++m_callersWaiting;
      if (bForever) {
        m_answered.wait(lock);
      } else {
        m_answered.wait_until(lock, deadline);
      }
      --m_callersWaiting;
    }
    failure = pending->answer ? Failure::None : Failure::Closed;
    return std::move(pending->answer);
  } catch (...) {
    failure = Failure::Closed;
    return std::nullopt;
  }
}

bool Channel::Send(const ipc::Message& message) {
  try {
    const std::string frame = ipc::Serialize(message);
    std::lock_guard guard(m_writeLock);
    return platform::WriteFrame(m_fd.get(), frame);
  } catch (...) {
    return false;
  }
}

bool Channel::Reply(const ipc::Message& request, ipc::Message answer) {
  const std::optional<uint64_t> id = CallIdOf(request);
  if (!id) return false;
  try {
    SetCallId(answer, *id);
  } catch (...) {
    return false;
  }
  return Send(answer);
}

void Channel::Shutdown() {
  ::shutdown(m_fd.get(), SHUT_RDWR);  // wakes whoever reads; the descriptor stays ours until destruction
  std::lock_guard guard(m_lock);
  FailPendingLocked();
  m_inboxed.notify_all();
}

void Channel::FailPendingLocked() {
  m_closed = true;
  for (auto& [id, pending] : m_pending) pending->done = true;
  m_pending.clear();
  m_answered.notify_all();
}

void Channel::ReleaseTurn(std::unique_lock<std::mutex>& lock, bool bEnded, bool bAnswered) {
  (void)lock;
  const bool bCaller = m_reader == Reader::Caller;
  // A caller read, or a channel thread handed a caller its answer: more
  // calls may follow, and their callers should find the turn free.
  if (bCaller || bAnswered) m_callerReadUntil = Clock::now() + kCallerKeepsTurn;
  m_reader = Reader::None;
  if (bEnded && !m_ended) {
    m_ended = true;
    FailPendingLocked();
  }
  if (m_callersWaiting > 0) m_answered.notify_all();
  // A channel thread goes on with the inbox itself; a caller wakes one for
  // what it read, or all that wait for the turn when no other caller wants it.
  if (bEnded || (bCaller && m_nThreadsAwaitingCaller > 0 && m_callersWaiting == 0)) {
    m_inboxed.notify_all();
  } else if (bCaller && !m_inbox.empty()) {
    m_inboxed.notify_one();
  }
}

// One blocking read, bounded by the socket's receive time-out: a poll first
// would be a second system call on every message.
Channel::Got Channel::Receive(int nTimeoutMs) {
  int flags = 0;
  if (nTimeoutMs == 0) {
    flags = MSG_DONTWAIT;
  } else {
    // The socket's time-out (0: none) is set only when the one it has would
    // outlast the deadline, or be much shorter (the reader would come back
    // often for nothing): a run of calls with one deadline sets it once.
    const int nWanted = nTimeoutMs < 0 ? 0 : nTimeoutMs;
    const int nHas = m_nReceiveTimeoutMs;
    const bool bKeep = nWanted == 0 ? nHas == 0 : nHas != 0 && nHas <= nWanted && nHas * 2 >= nWanted;
    if (!bKeep) {
      const timeval tv{nWanted / 1000, (nWanted % 1000) * 1000};
      if (::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Got::Ended;
      m_nReceiveTimeoutMs = nWanted;
    }
  }
  const ssize_t n = ::recv(m_fd.get(), m_chunk.get(), kChunk, flags);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Got::Nothing : Got::Ended;
  if (n == 0) return Got::Ended;
  try {
    m_buffer.append(m_chunk.get(), static_cast<size_t>(n));
  } catch (...) {
    return Got::Ended;
  }
  return Got::Data;
}

bool Channel::RouteFrames(bool* pAnswered) {
  std::vector<ipc::Message> messages;
  bool bSound = true;
  size_t at = 0;
  try {
    while (m_buffer.size() - at >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data() + at);
      const uint32_t nSize = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      if (nSize > kChannelFrameLimit) {
        bSound = false;
        break;
      }
      if (m_buffer.size() - at - 4 < nSize) break;  // the rest comes with a later read
      std::optional<ipc::Message> message = ipc::Parse(std::string_view(m_buffer).substr(at + 4, nSize));
      if (!message) {
        bSound = false;
        break;
      }
      messages.push_back(std::move(*message));
      at += 4 + nSize;
    }
    m_buffer.erase(0, at);
  } catch (...) {
    bSound = false;
  }
  if (!messages.empty()) *pAnswered = Route(messages);
  return bSound;
}

// Answers go to their callers (one whose caller gave up is dropped), the
// rest to the channel's thread in the order read.
bool Channel::Route(std::vector<ipc::Message>& messages) {
  std::lock_guard guard(m_lock);
  bool bAnswered = false;
  for (ipc::Message& message : messages) {
    const std::optional<uint64_t> id = CallIdOf(message);
    if (id && IsAnswer(message)) {
      auto it = m_pending.find(*id);
      if (it == m_pending.end()) continue;
      it->second->answer = std::move(message);
      it->second->done = true;
      m_pending.erase(it);
      bAnswered = true;
      continue;
    }
    m_inbox.push_back(std::move(message));
  }
  if (bAnswered) m_answered.notify_all();
  return bAnswered;
}

// A channel thread: hands the inbox to the handler and reads while no caller
// does. After a caller's read it waits a moment before reading again, so
// that a run of calls does not pull the turn back and forth (two wake-ups
// per call); a message that comes meanwhile waits at most that moment. A
// second channel thread looks in every kStandInAfter and reads while the
// other runs a handler.
void Channel::Run() {
  std::unique_lock lock(m_lock);
  for (;;) {
    if (!m_inbox.empty()) {
      HandleInbox(lock);
      continue;
    }
    if (m_ended) break;
    if (m_reader == Reader::Thread) {
      m_inboxed.wait_for(lock, kStandInAfter);
      continue;
    }
    if (m_reader == Reader::Caller || m_callersWaiting > 0) {
      // A call may take long (a scan): the caller's release wakes us.
      ++m_nThreadsAwaitingCaller;
      m_inboxed.wait_for(lock, kStandInAfter);
      --m_nThreadsAwaitingCaller;
      continue;
    }
    if (!m_closed && Clock::now() < m_callerReadUntil) {
      m_inboxed.wait_until(lock, m_callerReadUntil);
      continue;
    }
    m_reader = Reader::Thread;
    lock.unlock();
    const Got got = Receive(-1);
    bool bAnswered = false;
    const bool bEnded = got == Got::Ended || (got == Got::Data && !RouteFrames(&bAnswered));
    lock.lock();
    ReleaseTurn(lock, bEnded, bAnswered);
  }
  const bool bLast = --m_running == 0;
  lock.unlock();
  if (!bLast) return;
  try {
    if (m_onClosed) m_onClosed();
  } catch (...) {
  }
}

void Channel::HandleInbox(std::unique_lock<std::mutex>& lock) {
  ipc::Message message = std::move(m_inbox.front());
  m_inbox.pop_front();
  lock.unlock();
  try {
    if (m_onMessage) m_onMessage(std::move(message));
  } catch (...) {
  }
  lock.lock();
}

}  // namespace zop::isolation
