// The one whole-buffer writer, over pipes and sockets: short writes, a full
// non-blocking descriptor, and a reader that goes away part-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace zop::platform {
namespace {

struct Pair {
  UniqueFd reader, writer;
};

Pair MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A socket pair whose sending side holds only a few kilobytes, so a large
// buffer goes out in many short writes.
Pair MakeSmallSocketPair(bool bNonBlockingWriter) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int nSmall = 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
  if (bNonBlockingWriter) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Reads until end of data, or only up to nLimit bytes and then closes.
std::string ReadAll(UniqueFd fd, size_t nLimit = SIZE_MAX) {
  std::string got;
  char buf[1000];
  while (got.size() < nLimit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, nLimit - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(WriteAll, DeliversEveryByteThroughShortWrites) {
  const std::string data = Pattern(1 << 20);  // far beyond a pipe's or the small socket's buffer
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind == 0 ? "pipe" : kind == 1 ? "blocking socket" : "non-blocking socket");
    Pair p = kind == 0 ? MakePipe() : MakeSmallSocketPair(kind == 2);
    std::string got;
    std::thread reader([&] { got = ReadAll(std::move(p.reader)); });
    size_t nWritten = 0;
    EXPECT_TRUE(
        WriteAll(p.writer.get(), data.data(), data.size(), &nWritten, kind == 0 ? WriteTo::File : WriteTo::Socket));
    EXPECT_EQ(nWritten, data.size());
    p.writer.reset();
    reader.join();
    EXPECT_EQ(got, data);
  }
}

TEST(WriteAll, NothingToWriteSucceedsAtOnce) {
  Pair p = MakePipe();
  size_t nWritten = 7;
  EXPECT_TRUE(WriteAll(p.writer.get(), "", 0, &nWritten));
  EXPECT_EQ(nWritten, 0u);
}

// A reader that takes part of the data and goes: the writer fails with EPIPE
// (the socket without a signal, which would end this test program; the pipe
// with SIGPIPE ignored, as a host would), and the count says how much did go
// out.
TEST(WriteAll, AReaderThatClosesEndsTheWriteWithTheCountSoFar) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  const std::string data = Pattern(1 << 20);
  constexpr size_t kTaken = 100000;
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "pipe" : "socket");
    if (kind == 0) ::sigaction(SIGPIPE, &ignore, &old);
    Pair p = kind == 0 ? MakePipe() : MakeSmallSocketPair(false);
    std::string got;
    std::thread reader([&] { got = ReadAll(std::move(p.reader), kTaken); });
    size_t nWritten = 0;
    errno = 0;
    EXPECT_FALSE(
        WriteAll(p.writer.get(), data.data(), data.size(), &nWritten, kind == 0 ? WriteTo::File : WriteTo::Socket));
    EXPECT_EQ(errno, EPIPE);
    reader.join();
    EXPECT_EQ(got.size(), kTaken);
    EXPECT_GE(nWritten, kTaken);
    EXPECT_LT(nWritten, data.size());
    if (kind == 0) ::sigaction(SIGPIPE, &old, nullptr);
  }
}

TEST(WriteAll, ABadDescriptorFailsWithoutWriting) {
  size_t nWritten = 7;
  errno = 0;
  EXPECT_FALSE(WriteAll(-1, "x", 1, &nWritten));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(nWritten, 0u);
}

}  // namespace
}  // namespace zop::platform
