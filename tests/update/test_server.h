// A small HTTP/HTTPS server on 127.0.0.1 for the update tests: scripted
// replies by path, a log of the requests, and the misbehaviours a real
// server can show (never answering, an endless body, dropping the line).
// HTTPS uses a self-signed certificate made when the server starts; the
// client trusts it through CertificateFile().
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zop::updatetest {

struct Reply {
  enum class Mode {
    Body,         // status, headers and the body
    NeverAnswer,  // reads the request and then stays silent
    EndlessBody,  // headers without a length, then data until the client gives up
    Drop,         // closes the connection without a word
  };
  int nStatus = 200;
  std::string body;
  std::string contentType = "text/plain";
  Mode mode = Mode::Body;
  std::string location;  // sent as Location when set
};

class TestServer {
 public:
  enum class Kind { Http, Https };
  explicit TestServer(Kind kind = Kind::Http);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://...".
  std::string Base() const;
  // Paths are matched without their query; unknown paths get 404.
  void Serve(const std::string& path, Reply reply);
  // Requests for the path (query ignored) so far.
  int Hits(const std::string& path) const;
  // Every request target (path and query) in arrival order.
  std::vector<std::string> Targets() const;
  // The PEM certificate a client must trust (HTTPS only).
  std::string CertificateFile() const { return m_certFile; }

 private:
  struct Tls;
  void AcceptLoop();
  void Handle(int fd);

  Kind m_kind;
  int m_listenFd = -1;
  int m_port = 0;
  std::string m_certFile;
  std::unique_ptr<Tls> m_tls;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::map<std::string, Reply> m_replies;
  std::vector<std::string> m_targets;
  std::vector<int> m_openFds;
  std::vector<std::thread> m_workers;
  std::thread m_acceptor;
};

// A port on 127.0.0.1 on which nothing listens.
int ClosedPort();

}  // namespace zop::updatetest
