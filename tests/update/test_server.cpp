/*
 * Serves scripted HTTP or HTTPS replies on a loopback port. The constructor binds the port, builds
 * a self-signed certificate and TLS context for HTTPS, and then starts an accept thread. Each
 * accepted connection gets its own worker thread. The worker reads one request head, logs its
 * target, finds the reply by path without the query, answers in that reply's mode and closes.
 * m_lock guards the replies, the target log, the open descriptors and the worker list, which the
 * test thread, the acceptor and the workers share. The destructor stops the acceptor, shuts down
 * open sockets so blocked workers return, then joins the workers.
 */
#include "tests/update/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zop::updatetest {

namespace {

// The address is zeroed, so port 0 lets the kernel pick a free port and getsockname reads back
// which one. Any failing step throws.
int ListenOn127(int* pPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  *pPort = ntohs(addr.sin_port);
  return fd;
}

// Covers only the reason phrase in the status line; any status not listed, such as 500, is sent
// with the generic "Status".
const char* ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// Binds and closes at once: the port was free a moment ago and nothing listens on it afterwards.
int ClosedPort() {
  int port = 0;
  const int fd = ListenOn127(&port);
  ::close(fd);
  return port;
}

// A self-signed certificate for 127.0.0.1, its key, and the server context.
struct TestServer::Tls {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;

  explicit Tls(const std::string& certFile) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // Value 2 selects X.509 version 3, which the subject-alternative-name extension needs.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is both issuer and subject, which makes it self-signed.
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(certFile.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, cert) != 1) throw std::runtime_error("test server: certificate file");
    std::fclose(f);
    ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("test server: TLS context");
    }
  }
  // The frees run in reverse order of creation.
  ~Tls() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestServer::TestServer(Kind kind) : m_kind(kind) {
  m_listenFd = ListenOn127(&m_port);
  if (kind == Kind::Https) {
    // Process id and port in the name keep concurrent servers from sharing one certificate file.
    m_certFile = (std::filesystem::temp_directory_path() /
                  ("zop-update-cert-" + std::to_string(::getpid()) + "-" + std::to_string(m_port) + ".pem"))
                     .string();
    m_tls = std::make_unique<Tls>(m_certFile);
  }
  // The acceptor starts last, once the listening socket and the TLS context it hands to Handle
  // exist.
  m_acceptor = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  // The order matters. Stopping the acceptor first means no worker is added afterwards. Shutting
  // down the sockets wakes workers blocked in read, poll or write. Only after they are joined is
  // the listening socket closed.
  m_stop = true;
  m_acceptor.join();
  {
    std::lock_guard guard(m_lock);
    for (int fd : m_openFds) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : m_workers) t.join();
  ::close(m_listenFd);
  if (!m_certFile.empty()) std::remove(m_certFile.c_str());
}

std::string TestServer::Base() const {
  return std::string(m_kind == Kind::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

void TestServer::Serve(const std::string& path, Reply reply) {
  std::lock_guard guard(m_lock);
  m_replies[path] = std::move(reply);
}

int TestServer::Hits(const std::string& path) const {
  std::lock_guard guard(m_lock);
  int hits = 0;
  // The query is cut off before comparing: "/a?x=1" counts as a hit for "/a".
  for (const std::string& t : m_targets) hits += t.substr(0, t.find('?')) == path;
  return hits;
}

std::vector<std::string> TestServer::Targets() const {
  std::lock_guard guard(m_lock);
  return m_targets;
}

void TestServer::AcceptLoop() {
  while (!m_stop) {
    // A 50 ms poll bounds how long the loop takes to notice m_stop.
    pollfd p{m_listenFd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(m_lock);
    m_openFds.push_back(fd);
    // The descriptor is recorded under the lock before its worker starts, so the destructor can
    // always shut it down.
    m_workers.emplace_back([this, fd] { Handle(fd); });
  }
}

namespace {

// One connection's byte stream, plain or TLS.
class Stream {
 public:
  // A null ctx means plain TCP. Otherwise the TLS handshake runs here, and a failed one marks the
  // stream broken so Handle sends nothing.
  Stream(int fd, SSL_CTX* ctx) : m_fd(fd) {
    if (ctx == nullptr) return;
    m_ssl = SSL_new(ctx);
    SSL_set_fd(m_ssl, fd);
    if (SSL_accept(m_ssl) != 1) m_bBroken = true;
  }
  ~Stream() {
    if (m_ssl != nullptr) {
      // SSL_shutdown is skipped once the stream broke, since the connection is already unusable.
      if (!m_bBroken) SSL_shutdown(m_ssl);
      SSL_free(m_ssl);
    }
  }
  bool Broken() const { return m_bBroken; }
  long Read(char* p, size_t n) {
    if (m_ssl != nullptr) return SSL_read(m_ssl, p, static_cast<int>(n));
    return ::recv(m_fd, p, n, 0);
  }
  // Loops because send and SSL_write may take less than asked. MSG_NOSIGNAL turns a closed peer
  // into an error return instead of SIGPIPE.
  bool Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const long n = m_ssl != nullptr ? SSL_write(m_ssl, data.data() + done, static_cast<int>(data.size() - done))
                                      : ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        m_bBroken = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // True once the peer has closed its side (or the server is stopping and
  // shut the socket down).
  bool PeerGone() const {
    pollfd p{m_fd, POLLIN, 0};
    // Waits up to 50 ms for readability, then peeks without consuming. A zero (orderly close) or
    // an error counts as gone.
    if (::poll(&p, 1, 50) <= 0) return false;
    char c;
    return ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int m_fd;
  SSL* m_ssl = nullptr;
  bool m_bBroken = false;
};

}  // namespace

void TestServer::Handle(int fd) {
  // The 5 s receive timeout keeps a client that never finishes its head from holding the worker
  // forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  {
    Stream stream(fd, m_tls ? m_tls->ctx : nullptr);
    std::string request;
    char buffer[4096];
    // Reads until the blank line ending the headers, a broken stream, end of input, or 64 KiB. A
    // request body is never read.
    while (!stream.Broken() && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const long n = stream.Read(buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // The target lies between the first two spaces: "GET /xml/Zopsters.aspx?x=1 HTTP/1.1" gives
    // "/xml/Zopsters.aspx?x=1".
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    if (!stream.Broken() && sp1 != std::string::npos && sp2 != std::string::npos) {
      const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
      // Unserved paths answer 404 "not here", but their target is still logged.
      Reply reply{404, "not here"};
      {
        std::lock_guard guard(m_lock);
        m_targets.push_back(target);
        const auto it = m_replies.find(target.substr(0, target.find('?')));
        // The reply is copied under the lock, so a later Serve cannot change an answer already
        // under way.
        if (it != m_replies.end()) reply = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.nStatus) + " " + ReasonOf(reply.nStatus) +
                         "\r\nContent-Type: " + reply.contentType + "\r\nConnection: close\r\n";
      if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
      switch (reply.mode) {
        case Reply::Mode::Body:
          stream.Write(head + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
          break;
        case Reply::Mode::NeverAnswer:
          // Spins, each turn waiting up to 50 ms in PeerGone, until the client closes or the
          // server stops.
          while (!m_stop && !stream.PeerGone()) {
          }
          break;
        case Reply::Mode::EndlessBody: {
          const std::string chunk(64 * 1024, 'x');
          // With no Content-Length the body only ends when the connection does; writing stops at
          // the first failed write or at m_stop.
          if (stream.Write(head + "\r\n")) {
            while (!m_stop && stream.Write(chunk)) {
            }
          }
          break;
        }
        // Nothing is written; the close below is the whole answer.
        case Reply::Mode::Drop:
          break;
      }
    }
  }
  // The descriptor leaves m_openFds under the lock before it is closed, so the destructor never
  // shuts down a closed or reused descriptor.
  std::lock_guard guard(m_lock);
  std::erase(m_openFds, fd);
  ::close(fd);
}

}  // namespace zop::updatetest
