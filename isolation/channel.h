// Two processes talking both ways over one connected stream socket (the
// socket pair the plug-in hands the zopster host at start): envelopes of
// ipc/message.h in frames of platform/framed_socket.h. Either side may call
// the other (request and answer matched by a "CallId" parameter) or send
// one-way messages. One reader thread per side hands every incoming request
// and one-way message to the handler in the order they were sent; answers go
// to the waiting caller. Nothing here throws.
// See docs/isolation.md
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ipc/message.h"
#include "platform/unique_fd.h"

namespace zop::isolation {

// The largest frame either side reads: large argument and report documents
// fit, a runaway peer cannot make the reader allocate without bound.
inline constexpr uint32_t kChannelFrameLimit = 16u << 20;

class Channel {
 public:
  // A request (it carries a call id: answer it with Reply) or a one-way
  // message. Runs on the reader thread; what blocks should be handed on.
  using Handler = std::function<void(ipc::Message message)>;
  // Called once on the reader thread when the peer has gone or sent
  // something unreadable.
  using ClosedHandler = std::function<void()>;

  Channel(UniqueFd fd, Handler onMessage, ClosedHandler onClosed);
  // Shuts the socket down and joins the reader.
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
  struct Pending {
    std::optional<ipc::Message> answer;
    bool done = false;
  };
  void ReadLoop();
  void FailPending();

  UniqueFd m_fd;
  Handler m_onMessage;
  ClosedHandler m_onClosed;
  std::mutex m_writeLock;
  std::mutex m_lock;
  std::condition_variable m_answered;
  std::map<uint64_t, std::shared_ptr<Pending>> m_pending;
  uint64_t m_nextId = 1;
  bool m_closed = false;
  std::thread m_reader;
};

}  // namespace zop::isolation
