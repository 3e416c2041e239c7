/*
 * Sends and receives length-prefixed frames over a connected stream socket. WriteFrame builds the
 * 4-byte header and the payload in one buffer and hands it to WriteAll. ReadFrame reads the header
 * and then the payload through ReadExactly, and one Deadline spans both reads, so the time-out
 * bounds the whole frame rather than each read.
 */
#include "platform/framed_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/write_all.h"

namespace zop::platform {
namespace {

// Fixed at construction; a negative time-out means no bound.
class Deadline {
 public:
  explicit Deadline(int nTimeoutMs)
      : m_bForever(nTimeoutMs < 0),
        m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_bForever ? 0 : nTimeoutMs)) {}
  // Milliseconds left for poll: -1 forever, 0 when past.
  int Remaining() const {
    if (m_bForever) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
    // Clamped to 0 once past, so poll still takes data already waiting but never blocks.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  bool m_bForever;
  std::chrono::steady_clock::time_point m_end;
};

enum class ReadResult { Ok, Closed, TimedOut, Failed };

// Loops until all nSize bytes arrive, retrying poll and recv on EINTR; an orderly shutdown (recv
// returns 0) or ECONNRESET counts as Closed.
ReadResult ReadExactly(int fd, char* pData, size_t nSize, const Deadline& deadline) {
  while (nSize > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int nReady = ::poll(&pfd, 1, deadline.Remaining());
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady < 0) return ReadResult::Failed;
    if (nReady == 0) return ReadResult::TimedOut;
    const ssize_t n = ::recv(fd, pData, nSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ECONNRESET ? ReadResult::Closed : ReadResult::Failed;
    if (n == 0) return ReadResult::Closed;
    pData += n;
    nSize -= static_cast<size_t>(n);
  }
  return ReadResult::Ok;
}

}  // namespace

bool WriteFrame(int fd, std::string_view payload) {
  if (payload.size() > UINT32_MAX) return false;
  const auto n = static_cast<uint32_t>(payload.size());
  // Little-endian: a 300-byte payload gives the header bytes 44, 1, 0, 0.
  const char header[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 24)};
  // One buffer, one send: a small frame leaves in one segment.
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.append(header, 4).append(payload);
  return WriteAll(fd, frame.data(), frame.size(), nullptr, WriteTo::Socket);
}

FrameStatus ReadFrame(int fd, uint32_t nMaxSize, std::string& payload, int nTimeoutMs) {
  const Deadline deadline(nTimeoutMs);
  unsigned char header[4];
  const auto ToStatus = [](ReadResult r) {
    switch (r) {
      case ReadResult::Ok:
        return FrameStatus::Ok;
      case ReadResult::Closed:
        return FrameStatus::Closed;
      case ReadResult::TimedOut:
        return FrameStatus::TimedOut;
      case ReadResult::Failed:
        break;
    }
    return FrameStatus::Failed;
  };
  if (auto r = ReadExactly(fd, reinterpret_cast<char*>(header), 4, deadline); r != ReadResult::Ok) return ToStatus(r);
  const uint32_t nSize =
      uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24;
  // Checked before any allocation, so a bad header cannot force a huge buffer; payload is left
  // untouched in that case.
  if (nSize > nMaxSize) return FrameStatus::TooLarge;
  try {
    // On a later time-out or close, payload keeps this size with partly read data, so callers use
    // it only when the status is Ok.
    payload.assign(nSize, '\0');
  } catch (...) {
    return FrameStatus::Failed;
  }
  return ToStatus(ReadExactly(fd, payload.data(), nSize, deadline));
}

}  // namespace zop::platform
