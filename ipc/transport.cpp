/*
 * Provides the local service's socket transport: a private per-user runtime folder, a mapping from
 * names to socket paths, a threaded Server and a request-reply Client. Server::Open claims an
 * address by taking an exclusive flock on a sibling ".lock" file, binds "<folder>/<name>.sock",
 * and starts an accept thread. That thread checks each peer's uid and serves every connection on
 * its own thread, handing each parsed request to the handler and writing back any answer. Two
 * eventfds link the threads: one wakes the accept loop to end it, the other reports a finished
 * connection so its thread is joined. Client::Connect checks the listener's uid the same way, and
 * any failure during a call drops the connection.
 */
#include "ipc/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace zop::ipc {
namespace {

void SetError(int* pError, int nError) {
  if (pError != nullptr) *pError = nError;
}

// Why a folder is not really ours (a link, not a folder, another owner, open
// to others), or empty when it is.
std::string FolderProblem(const std::string& strFolder, int* pError) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link at the path is seen as a link instead of being
  // followed.
  if (::lstat(strFolder.c_str(), &st) != 0) {
    SetError(pError, errno);
    return std::strerror(errno);
  }
  // EACCES is preset for every refusal below and cleared only when all the checks pass.
  SetError(pError, EACCES);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // Any group or other permission bit refuses the folder; mode 0755, for example, is reported as
  // "(mode 755)".
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return std::string("it is open to group or others (mode ") + mode + ")";
  }
  SetError(pError, 0);
  return {};
}

std::string CandidateFolder() {
  // ZOP_IPC_DIR wins, then a zopsters folder under XDG_RUNTIME_DIR, then a per-uid folder in /tmp.
  // An empty variable counts as unset, so effective uid 1000 with neither variable set gives
  // /tmp/zopsters-1000.
  if (const char* p = std::getenv("ZOP_IPC_DIR"); p != nullptr && *p != 0) return p;
  if (const char* p = std::getenv("XDG_RUNTIME_DIR"); p != nullptr && *p != 0) return std::string(p) + "/zopsters";
  return "/tmp/zopsters-" + std::to_string(::geteuid());
}

// The folder, created when missing, or nullopt with the reason it is refused.
std::optional<std::string> PrivateFolder(const std::string& strFolder, int* pError, std::string* pWhy) {
  std::string strWhy;
  // An existing path is not taken as it is; it goes through the same owner and mode checks as a
  // newly made folder.
  if (::mkdir(strFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    SetError(pError, errno);
    strWhy = std::strerror(errno);
  } else {
    strWhy = FolderProblem(strFolder, pError);
  }
  if (strWhy.empty()) return strFolder;
  if (pWhy != nullptr) *pWhy = std::move(strWhy);
  return std::nullopt;
}

bool FillSocketAddress(const std::string& strPath, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The address was zeroed, so refusing a path that would fill sun_path keeps a terminating NUL
  // after the copied bytes.
  if (strPath.size() >= sizeof(address.sun_path)) return false;
  strPath.copy(address.sun_path, strPath.size());
  return true;
}

// A connected socket to the path, or -1 with errno.
int ConnectTo(const std::string& strPath) {
  sockaddr_un address;
  if (!FillSocketAddress(strPath, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may change errno, so the connect error is saved and restored for the caller.
    const int nError = errno;
    ::close(fd);
    errno = nError;
    return -1;
  }
  return fd;
}

}  // namespace

// Each call checks the folder again, so a folder changed since an earlier call is refused.
std::optional<std::string> RuntimeFolder(int* pError) { return PrivateFolder(CandidateFolder(), pError, nullptr); }

std::string RuntimeFolderRefusal() {
  std::string strWhy;
  const std::string strFolder = CandidateFolder();
  // The empty text means the folder is accepted.
  if (PrivateFolder(strFolder, nullptr, &strWhy)) return {};
  return "the runtime folder " + strFolder + " is refused: " + strWhy;
}

bool IsPlainName(std::string_view name) {
  // At most 64 bytes of letters, digits, '-', '_' and '.', not starting with a dot. No '/' can
  // leave the runtime folder this way, and neither "." nor ".." nor a hidden name passes.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (const char c : name) {
    const bool bPlain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!bPlain) return false;
  }
  return true;
}

std::optional<std::string> PipeNameOf(std::string_view address) {
  // The address must be longer than the prefix, so the name is never empty; each address byte is
  // lower-cased before it is compared with the prefix.
  if (address.size() <= kAddressPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kAddressPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(address[i])) != kAddressPrefix[i]) return std::nullopt;
  }
  std::string name(address.substr(kAddressPrefix.size()));
  if (!IsPlainName(name)) return std::nullopt;
  // Names are folded to lower case, so addresses that differ only in case map to one socket; a
  // name part "ABC-1", for example, becomes "abc-1".
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::optional<std::string> SocketPathOf(std::string_view address, int* pError) {
  const auto name = PipeNameOf(address);
  if (!name) {
    SetError(pError, EINVAL);
    return std::nullopt;
  }
  const auto folder = RuntimeFolder(pError);
  if (!folder) return std::nullopt;
  std::string strPath = *folder + "/" + *name + ".sock";
  // The full path must also leave room for the terminator in sun_path, so callers get ENAMETOOLONG
  // before any socket is made.
  if (strPath.size() >= sizeof(sockaddr_un::sun_path)) {
    SetError(pError, ENAMETOOLONG);
    return std::nullopt;
  }
  return strPath;
}

bool IsSameUser(uid_t peer, uid_t self) { return peer == self; }

bool PeerIsSameUser(int fd) {
  ucred credentials{};
  socklen_t nSize = sizeof credentials;
  // The uid is the one recorded when the peer connected; a failed query or a short answer refuses
  // the peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &nSize) != 0 || nSize != sizeof credentials) {
    return false;
  }
  return IsSameUser(credentials.uid, ::geteuid());
}

// ---- Server ----

struct Server::State {
  // Kept in a std::list so that an entry's address stays fixed while other entries are erased,
  // because the serving thread holds a reference to it.
  struct Connection {
    UniqueFd fd;
    std::thread thread;
    // Set at the end of Serve, so ReapFinished joins only threads that have already left their
    // loop.
    std::atomic<bool> bDone{false};
  };

  // Destroying the Server destroys the State, and so stops every thread before the members go
  // away.
  ~State() { Stop(); }

  void AcceptLoop();
  void Serve(Connection& connection);
  void ReapFinished();
  void Stop();

  std::string strPath;
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd wake;      // eventfd that ends the accept loop
  UniqueFd finished;  // eventfd a connection signals as it ends, so its thread is joined at once
  Handler handler;
  uint32_t nMaxFrame = kServiceFrameLimit;
  std::thread acceptThread;
  std::mutex connectionsLock;
  std::list<Connection> connections;
  std::atomic<bool> bStopping{false};
};

void Server::State::Serve(Connection& connection) {
  const int fd = connection.fd.get();
  std::string payload;
  // One frame carries one request. A read that does not return Ok, a request that does not parse,
  // or a handler that throws all end the connection.
  while (ReadFrame(fd, nMaxFrame, payload) == FrameStatus::Ok) {
    const auto request = Parse(payload);
    if (!request) break;
    std::optional<Message> answer;
    try {
      answer = handler(*request);
    } catch (...) {
      break;
    }
    // A handler that returns nullopt sends nothing back, as a one-way call needs; a failed write
    // ends the connection.
    if (answer && !WriteFrame(fd, Serialize(*answer))) break;
  }
  // The descriptor stays open until the thread is joined, so it can never be
  // reused under a shutdown from Stop.
  ::shutdown(fd, SHUT_RDWR);
  connection.bDone = true;
  const uint64_t one = 1;
  // Each ending adds one to the eventfd's counter, which wakes the accept loop's poll.
  [[maybe_unused]] const ssize_t n = ::write(finished.get(), &one, sizeof one);
}

void Server::State::ReapFinished() {
  std::lock_guard<std::mutex> guard(connectionsLock);
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->bDone) {
      // bDone is set only after Serve's loop has ended, so this join waits at most for the final
      // eventfd write.
      it->thread.join();
      // Erasing is possible only after the join, because the thread refers to this entry.
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::State::AcceptLoop() {
  while (!bStopping) {
    // The wake entry is tested before the others, so Stop ends the loop even when clients or
    // endings are pending.
    pollfd pfds[3] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {finished.get(), POLLIN, 0}};
    if (::poll(pfds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents != 0) return;
    if (pfds[2].revents != 0) {
      // Without this a finished connection's thread would wait for the next
      // client to be joined, or never be joined by a service that lives as
      // long as the process.
      uint64_t count = 0;
      // Reading an eventfd returns and resets its whole counter, so several endings are reaped in
      // one pass.
      [[maybe_unused]] const ssize_t n = ::read(finished.get(), &count, sizeof count);
      ReapFinished();
      continue;
    }
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, say: the pending connection stays readable, so
      // pause rather than spin until some are freed.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A peer run by another user is closed at once and gets no thread.
    if (!PeerIsSameUser(fd)) {
      ::close(fd);
      continue;
    }
    // Reaping before each addition keeps the list down to the live connections.
    ReapFinished();
    // The lock is held until the thread has started, so Stop cannot take the list away between an
    // entry's insertion and its thread's creation.
    std::lock_guard<std::mutex> guard(connectionsLock);
    Connection& connection = connections.emplace_back();
    connection.fd.reset(fd);
    try {
      // The lambda keeps a reference to the list entry, which stays valid because insertions and
      // other erasures do not move it.
      connection.thread = std::thread([this, &connection] { Serve(connection); });
    } catch (...) {
      // When no thread can be started, the entry and the accepted descriptor it holds are dropped,
      // and the loop carries on.
      connections.pop_back();
    }
  }
}

void Server::State::Stop() {
  // exchange lets Stop run only once, whether it is called directly or from the destructor, and it
  // also ends the loop's while test.
  if (bStopping.exchange(true)) return;
  if (acceptThread.joinable()) {
    const uint64_t one = 1;
    // Writing to the eventfd wakes the poll, which then returns on the wake entry.
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    acceptThread.join();
  }
  std::list<Connection> remaining;
  {
    std::lock_guard<std::mutex> guard(connectionsLock);
    // The list is taken out under the lock and shut down outside it. Shutting a socket down makes
    // its thread's pending read return, so the joins below finish.
    remaining.swap(connections);
  }
  for (auto& c : remaining) ::shutdown(c.fd.get(), SHUT_RDWR);
  for (auto& c : remaining) {
    if (c.thread.joinable()) c.thread.join();
  }
  // Removed while the lock is still held: no newer server can own the name yet.
  if (listener) ::unlink(strPath.c_str());
}

// An early return destroys pState, whose Stop unlinks the socket path only once a listener exists.
std::unique_ptr<Server> Server::Open(std::string_view address, Handler handler, int* pError, uint32_t nMaxFrame) {
  try {
    auto pState = std::make_unique<State>();
    const auto path = SocketPathOf(address, pError);
    if (!path) return nullptr;
    pState->strPath = *path;
    pState->handler = std::move(handler);
    pState->nMaxFrame = nMaxFrame;

    // The lock names the owner of the address for the owner's lifetime; the
    // kernel drops it when the process dies, which is what makes a leftover
    // socket file safe to reclaim.
    const std::string strLock = pState->strPath.substr(0, pState->strPath.size() - 5) + ".lock";
    // Replacing the 5-byte ".sock" suffix means "<folder>/abc.sock" is locked through
    // "<folder>/abc.lock".
    pState->lock.reset(::open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!pState->lock) {
      SetError(pError, errno);
      return nullptr;
    }
    if (::flock(pState->lock.get(), LOCK_EX | LOCK_NB) != 0) {
      // EWOULDBLOCK means a live owner holds the lock, and it is reported as EADDRINUSE.
      SetError(pError, errno == EWOULDBLOCK ? EADDRINUSE : errno);
      return nullptr;
    }
    // A peer that serves without taking the lock still answers a connect.
    if (const int fd = ConnectTo(pState->strPath); fd >= 0) {
      ::close(fd);
      SetError(pError, EADDRINUSE);
      return nullptr;
    }
    ::unlink(pState->strPath.c_str());

    // With the lock held and no one answering, any leftover socket file has been unlinked, so bind
    // does not fail on it.
    sockaddr_un socketAddress;
    FillSocketAddress(pState->strPath, socketAddress);
    UniqueFd& listener = pState->listener;
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
      SetError(pError, errno);
      return nullptr;
    }
    // Both eventfds start at zero; each write of one raises the counter and makes the descriptor
    // readable.
    pState->wake.reset(::eventfd(0, EFD_CLOEXEC));
    pState->finished.reset(::eventfd(0, EFD_CLOEXEC));
    if (!pState->wake || !pState->finished) {
      SetError(pError, errno);
      return nullptr;
    }
    State* p = pState.get();
    // The thread gets the raw State pointer; the State outlives the thread because its destructor
    // joins it before the members are destroyed.
    pState->acceptThread = std::thread([p] { p->AcceptLoop(); });
    return std::unique_ptr<Server>(new Server(std::move(pState)));
  } catch (...) {
    SetError(pError, ENOMEM);
    return nullptr;
  }
}

Server::Server(std::unique_ptr<State> pState) : m_pState(std::move(pState)) {}

Server::~Server() = default;

const std::string& Server::SocketPath() const { return m_pState->strPath; }

// ---- Client ----

std::unique_ptr<Client> Client::Connect(std::string_view address, int* pError, uint32_t nMaxAnswer) {
  const auto path = SocketPathOf(address, pError);
  if (!path) return nullptr;
  const int fd = ConnectTo(*path);
  if (fd < 0) {
    SetError(pError, errno);
    return nullptr;
  }
  // The client checks the listener's uid just as the server checks each client's, and refuses a
  // mismatch with EACCES.
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    SetError(pError, EACCES);
    return nullptr;
  }
  try {
    // On success the Client owns fd; on allocation failure the descriptor is closed here.
    return std::unique_ptr<Client>(new Client(fd, nMaxAnswer));
  } catch (...) {
    ::close(fd);
    SetError(pError, ENOMEM);
    return nullptr;
  }
}

bool Client::Send(const Message& request) {
  if (!m_fd) return false;
  try {
    if (WriteFrame(m_fd.get(), Serialize(request))) return true;
  } catch (...) {
  }
  // A write that fails or throws drops the connection, so any later Send or Call fails at once.
  m_fd.reset();
  return false;
}

std::optional<Message> Client::Call(const Message& request, int nTimeoutMs, Failure* pFailure) {
  const auto Fail = [&](Failure failure) -> std::optional<Message> {
    if (pFailure != nullptr) *pFailure = failure;
    // Every failure drops the connection; otherwise, after a timeout, a late answer would be read
    // as the answer to the next call.
    m_fd.reset();
    return std::nullopt;
  };
  if (!m_fd) return Fail(Failure::Broken);
  if (!Send(request)) return Fail(Failure::SendFailed);
  std::string payload;
  switch (ReadFrame(m_fd.get(), m_nMaxAnswer, payload, nTimeoutMs)) {
    case FrameStatus::Ok:
      break;
    case FrameStatus::Closed:
      return Fail(Failure::Closed);
    case FrameStatus::TooLarge:
      return Fail(Failure::TooLarge);
    case FrameStatus::TimedOut:
      return Fail(Failure::TimedOut);
    case FrameStatus::Failed:
      // A read error is reported as Closed, so the caller cannot tell it apart from an orderly
      // close.
      return Fail(Failure::Closed);
  }
  auto answer = Parse(payload);
  if (!answer) return Fail(Failure::Malformed);
  // Failure::None is set on success, so a caller can reuse one Failure variable across calls.
  if (pFailure != nullptr) *pFailure = Failure::None;
  return answer;
}

}  // namespace zop::ipc
