/*
 * Pushes a whole buffer through send() or write(), resuming after partial writes and interrupted
 * calls. On EAGAIN, WaitWritable polls with no timeout until the descriptor takes bytes; any other
 * outcome ends the loop and reports the count written so far.
 */
#include "platform/write_all.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zop::platform {
namespace {

// Blocks until fd takes more bytes; false when waiting itself failed or the
// descriptor can no longer be written.
bool WaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p.revents & POLLOUT) return true;
    // Woken without POLLOUT: a hang-up is reported as EPIPE, and an error or invalid descriptor as
    // EIO.
    errno = (p.revents & POLLHUP) ? EPIPE : EIO;
    return false;
  }
}

}  // namespace

bool WriteAll(int fd, const void* pData, size_t nSize, size_t* pWritten, WriteTo to) noexcept {
  const char* p = static_cast<const char*>(pData);
  size_t nDone = 0;
  bool ok = true;
  while (nDone < nSize) {
    const ssize_t n = to == WriteTo::Socket ? ::send(fd, p + nDone, nSize - nDone, MSG_NOSIGNAL)
                                            : ::write(fd, p + nDone, nSize - nDone);
    if (n > 0) {
      nDone += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd)) continue;
    if (n == 0) errno = EIO;
    ok = false;
    break;
  }
  if (pWritten != nullptr) *pWritten = nDone;
  return ok;
}

}  // namespace zop::platform
