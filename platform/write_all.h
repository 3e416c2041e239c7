// Writing a whole buffer to a file descriptor: the one loop every writer of
// files, pipes and sockets uses.
#pragma once

#include <cstddef>

namespace zop::platform {

// Writes all nSize bytes of pData to fd, in as many writes as it takes.
// - A write interrupted by a signal is repeated.
// - A non-blocking descriptor that is full (EAGAIN) is waited on until it
//   takes more.
// - A write that takes nothing is a failure (errno EIO), never retried: it
//   would otherwise spin for ever.
// - A socket (WriteTo::Socket) is written without SIGPIPE: a peer that has
//   gone is the error EPIPE, not the end of the process. Files and pipes are
//   written with write(); the caller says which, so that a file write costs
//   no extra system call.
// pWritten, when given, receives the bytes that did go out, also on failure.
// True when every byte was written; otherwise errno tells why.
enum class WriteTo { File, Socket };
bool WriteAll(int fd, const void* pData, size_t nSize, size_t* pWritten = nullptr, WriteTo to = WriteTo::File) noexcept;

}  // namespace zop::platform
