// Two processes talking both ways over one connected stream socket (the
// socket pair the plug-in hands the zopster host at start): envelopes of
// ipc/message.h in frames of platform/framed_socket.h. Either side may call
// the other (request and answer matched by a "CallId" parameter) or send
// one-way messages. Requests and one-way messages reach the handler on the
// channel's own thread, in the order they were sent; answers go to the
// waiting caller. Nothing here throws.
//
// Who reads the socket: one thread at a time holds the reading turn. A
// caller waiting for its answer takes the turn itself when it is free, so
// that the answer wakes the caller directly instead of a reader thread that
// would then wake the caller (one thread wake-up less per call, about a
// third of a short call's time). What the caller reads that is not its
// answer is passed on: another caller's answer to its slot, everything else
// to the channel's thread. The channel's thread reads while no caller does;
// after a caller has read, or got its answer from the channel's thread, that
// thread waits a moment before reading again, so that a run of calls keeps
// the turn among the callers.
// See docs/isolation.md
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/message.h"
#include "platform/unique_fd.h"

namespace zop::isolation {

// The largest frame either side reads: large argument and report documents
// fit, a runaway peer cannot make the reader allocate without bound.
inline constexpr uint32_t kChannelFrameLimit = 16u << 20;
// How long a channel thread may run a handler before an idle one (when there
// is one) reads in its place.
inline constexpr std::chrono::milliseconds kStandInAfter{50};

class Channel {
 public:
  // A request (it carries a call id: answer it with Reply) or a one-way
  // message. Runs on a channel thread; with one thread one after the other
  // in the order sent, what blocks should be handed on. It may make calls of
  // its own on the channel.
  using Handler = std::function<void(ipc::Message message)>;
  // Called once on a channel thread when the peer has gone or sent
  // something unreadable, after the handler has had everything read before.
  using ClosedHandler = std::function<void()>;

  // nThreads channel threads: with more than one, a handler that runs long
  // does not stop the reading, as another thread takes over within
  // kStandInAfter, and messages may be handled side by side, out of order.
  Channel(UniqueFd fd, Handler onMessage, ClosedHandler onClosed, size_t nThreads = 1);
  // Shuts the socket down and joins the channel threads.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Start();

  // NotSent: the channel was closed before the request went out; Closed: it
  // closed while the caller waited for the answer.
  enum class Failure { None, NotSent, Closed, TimedOut };
  // Request-reply: the answer (possibly a fault), or nullopt when the time
  // ran out or the channel closed before an answer.
  // keepWaiting, when given, is asked each time the time runs out: true
  // waits as long again.
  std::optional<ipc::Message> Call(ipc::Message request, int nTimeoutMs, Failure* pFailure = nullptr,
                                   const std::function<bool()>& keepWaiting = {});
  bool Send(const ipc::Message& message);
  // Answers a request received by the handler (the call id is copied).
  bool Reply(const ipc::Message& request, ipc::Message answer);
  // Ends the connection: pending and later calls fail at once.
  void Shutdown();

  static bool IsRequest(const ipc::Message& message);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::optional<ipc::Message> answer;
    bool done = false;
  };
  enum class Reader { None, Thread, Caller };  // who holds the reading turn: a channel thread or a caller
  enum class Got { Data, Nothing, Ended };

  void Run();
  void HandleInbox(std::unique_lock<std::mutex>& lock);
  // Waits for the socket (at most about nTimeoutMs, -1: no bound) and reads
  // what it has; called by the holder of the reading turn, without m_lock.
  Got Receive(int nTimeoutMs);
  // Cuts the complete frames off m_buffer and routes them; false when one is
  // too large or not an envelope. *pAnswered: a caller got its answer.
  bool RouteFrames(bool* pAnswered);
  bool Route(std::vector<ipc::Message>& messages);
  // The turn's holder gives it back; bEnded: the connection is over;
  // bAnswered: a channel thread handed a caller its answer.
  void ReleaseTurn(std::unique_lock<std::mutex>& lock, bool bEnded, bool bAnswered);
  void FailPendingLocked();

  UniqueFd m_fd;
  Handler m_onMessage;
  ClosedHandler m_onClosed;
  std::mutex m_writeLock;

  // Owned by the holder of the reading turn: bytes read, not yet framed.
  std::string m_buffer;
  std::unique_ptr<char[]> m_chunk;
  int m_nReceiveTimeoutMs = 0;  // the socket's receive time-out now; 0: none

  std::mutex m_lock;
  std::condition_variable m_answered;  // callers: an answer came, or the turn is free
  std::condition_variable m_inboxed;   // the channel threads: work, or the connection ended
  std::map<uint64_t, std::shared_ptr<Pending>> m_pending;
  std::deque<ipc::Message> m_inbox;  // requests and one-way messages, in the order read
  Reader m_reader = Reader::None;
  size_t m_callersWaiting = 0;
  size_t m_nThreadsAwaitingCaller = 0;  // channel threads waiting for a caller to release the turn
  Clock::time_point m_callerReadUntil{};  // the channel's thread does not read before
  uint64_t m_nextId = 1;
  bool m_closed = false;  // no call may start
  bool m_ended = false;   // the connection is over: nothing more is read
  size_t m_nThreads;
  size_t m_running = 0;  // channel threads not yet ended
  std::vector<std::thread> m_threads;
};

}  // namespace zop::isolation
