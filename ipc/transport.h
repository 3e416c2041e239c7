// The local service transport between the plug-in and its helper processes:
// addresses "net.pipe://localhost/NAME" are Unix domain sockets in a per-user
// runtime folder; every message is one frame, a 4-byte little-endian length
// followed by that many bytes of UTF-8 XML (ipc/message.h). Only processes
// of the same user may connect. Nothing here throws.
// See docs/ipc.md
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/message.h"
#include "platform/framed_socket.h"
#include "platform/unique_fd.h"

namespace zop::ipc {

inline constexpr std::string_view kAddressPrefix = "net.pipe://localhost/";
// Largest frame the plug-in's own service reads, and the largest answer the
// plug-in accepts from a helper.
inline constexpr uint32_t kServiceFrameLimit = 1048576;
inline constexpr uint32_t kHelperAnswerLimit = 65536;
using platform::kWaitForever;

// The folder holding sockets and events: $ZOP_IPC_DIR, else
// $XDG_RUNTIME_DIR/zopsters, else /tmp/zopsters-<uid>. Created with mode 0700
// when missing; refused (nullopt, *pError set) when it is not a real folder
// owned by this user and closed to everyone else.
std::optional<std::string> RuntimeFolder(int* pError = nullptr);
// Empty when the runtime folder is usable, else one line naming the folder
// and why it is refused ("it is a symbolic link", ...).
std::string RuntimeFolderRefusal();

// NAME of "net.pipe://localhost/NAME" (the prefix compared without regard to
// case, NAME lower-cased as pipe names are case-blind), or nullopt when the
// address has another form or NAME is not a plain file name.
std::optional<std::string> PipeNameOf(std::string_view address);
// Whether a name may become a file name of the runtime folder.
bool IsPlainName(std::string_view name);
// "<runtime folder>/<NAME>.sock"; nullopt with *pError for a bad address or
// folder, or a path too long for a socket address.
std::optional<std::string> SocketPathOf(std::string_view address, int* pError = nullptr);

// The credential rule, and its application to a connected socket.
bool IsSameUser(uid_t peer, uid_t self);
bool PeerIsSameUser(int fd);

using platform::FrameStatus;
using platform::ReadFrame;
using platform::WriteFrame;

// A service at one address. Each connection is served on a thread of its
// own, one call after the other; a frame that is too large, a malformed
// envelope or a handler that throws closes that connection and nothing else.
class Server {
 public:
  // The answer to send, or nullopt for a one-way operation.
  using Handler = std::function<std::optional<Message>(const Message& request)>;

  // Nullopt-like null with *pError = EADDRINUSE when a live process serves
  // the address; a socket file left by a dead one is reclaimed.
  static std::unique_ptr<Server> Open(std::string_view address, Handler handler, int* pError = nullptr,
                                      uint32_t nMaxFrame = kServiceFrameLimit);
  // Stops accepting, closes every connection, waits for calls in progress
  // and removes the socket file.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& SocketPath() const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> pState);
  std::unique_ptr<State> m_pState;
};

// One connection to a service. After any failure (including a time-out, so
// that a late answer can never be taken for the next one) it is broken and
// every later call fails at once.
class Client {
 public:
  static std::unique_ptr<Client> Connect(std::string_view address, int* pError = nullptr,
                                         uint32_t nMaxAnswer = kHelperAnswerLimit);
  ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  enum class Failure { None, Broken, SendFailed, Closed, TooLarge, TimedOut, Malformed };
  // Request-reply: the answer (possibly a fault), or nullopt when the
  // connection failed, the answer was too large or malformed, or the time ran
  // out; *pFailure says which.
  std::optional<Message> Call(const Message& request, int nTimeoutMs = kWaitForever, Failure* pFailure = nullptr);
  // One-way.
  bool Send(const Message& request);
  bool IsBroken() const { return !m_fd; }

 private:
  Client(int fd, uint32_t nMaxAnswer) : m_nMaxAnswer(nMaxAnswer) { m_fd.reset(fd); }

  UniqueFd m_fd;
  uint32_t m_nMaxAnswer;
};

}  // namespace zop::ipc
