#include "isolation/channel.h"

#include <sys/socket.h>

#include <charconv>
#include <chrono>

#include "platform/framed_socket.h"

namespace zop::isolation {

namespace {

constexpr char kCallId[] = "CallId";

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

Channel::Channel(UniqueFd fd, Handler onMessage, ClosedHandler onClosed)
    : m_fd(std::move(fd)), m_onMessage(std::move(onMessage)), m_onClosed(std::move(onClosed)) {}

Channel::~Channel() {
  Shutdown();
  if (m_reader.joinable()) {
    if (m_reader.get_id() == std::this_thread::get_id()) {
      m_reader.detach();  // destroyed from its own handler: the thread ends right after
    } else {
      m_reader.join();
    }
  }
}

bool Channel::Start() {
  try {
    m_reader = std::thread([this] { ReadLoop(); });
    return true;
  } catch (...) {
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
    std::unique_lock lock(m_lock);
    const auto ready = [&] { return pending->done; };
    if (nTimeoutMs < 0) {
      m_answered.wait(lock, ready);
    } else {
      while (!m_answered.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), ready)) {
        lock.unlock();
        const bool bWait = keepWaiting && keepWaiting();
        lock.lock();
        if (bWait || pending->done) continue;
        m_pending.erase(id);
        failure = Failure::TimedOut;
        return std::nullopt;
      }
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
  ::shutdown(m_fd.get(), SHUT_RDWR);  // wakes the reader; the descriptor stays ours until destruction
  FailPending();
}

void Channel::FailPending() {
  std::lock_guard guard(m_lock);
  m_closed = true;
  for (auto& [id, pending] : m_pending) pending->done = true;
  m_pending.clear();
  m_answered.notify_all();
}

void Channel::ReadLoop() {
  std::string frame;
  for (;;) {
    if (platform::ReadFrame(m_fd.get(), kChannelFrameLimit, frame) != platform::FrameStatus::Ok) break;
    std::optional<ipc::Message> message = ipc::Parse(frame);
    if (!message) break;
    const std::optional<uint64_t> id = CallIdOf(*message);
    if (id && IsAnswer(*message)) {
      std::lock_guard guard(m_lock);
      auto it = m_pending.find(*id);
      if (it == m_pending.end()) continue;  // the caller gave up waiting
      it->second->answer = std::move(*message);
      it->second->done = true;
      m_pending.erase(it);
      m_answered.notify_all();
      continue;
    }
    try {
      if (m_onMessage) m_onMessage(std::move(*message));
    } catch (...) {
    }
  }
  FailPending();
  try {
    if (m_onClosed) m_onClosed();
  } catch (...) {
  }
}

}  // namespace zop::isolation
