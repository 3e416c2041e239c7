// zopdemo-site: a small file-hosting site on 127.0.0.1 for the demo and the
// host's integration tests. It has what real sites have: a file page, a free
// path with a waiting time and a captcha, a premium login with an account
// page, and direct links that check their cookie and honour byte ranges.
//
//   zopdemo-site [--port N] [--wait SECONDS] [--rate BYTES_PER_SECOND]
//                [--size BYTES] [--interrupt-first] [--name FILE_NAME]
//                [--short BYTES] [--bad-sha] [--no-sha] [--seed N] [--feed FOLDER]
//
// --name, --short (the direct link sends only this many bytes, with a
// matching length), --bad-sha and --no-sha (the page shows a wrong checksum,
// or none) and --seed (other file contents, so another ETag) make the site
// misbehave the way real ones do, for the host's tests.
//
// --feed serves a folder's files as they stand, at their paths below it and
// ahead of the site's pages: an update feed prepared and signed with zopsign
// (FOLDER/xml/Zopsters.aspx with FOLDER/xml/Zopsters.aspx.sig, the site
// lists, the zopster files), for an UpdateServer pointed here.
//
//   zopdemo-site --solve IMAGE.png     reads a captcha of this site aloud
//
// The chosen port is printed as "PORT <n>" on the first line of output.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "zophost/checksum.h"
#include "zophost/demo/captcha_font.h"
#include "zophost/png_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// Settings that main reads from the command line. A port of 0 or less lets main bind any free
// port. 2 << 20 is 2097152 bytes per second and 6 << 20 is 6291456 bytes. A negative nShort sends
// the whole file.
struct Options {
  int nPort = 0;
  int nWaitSeconds = 5;
  long long nRate = 2 << 20;
  size_t nSize = 6 << 20;
  bool bInterruptFirst = false;
  std::string strFeedFolder;
  std::string strName = "zopster-demo.bin";
  long long nShort = -1;
  bool bBadSha = false;
  bool bNoSha = false;
  unsigned nSeed = 42;
};

// One hosted file: the name shown on its page and sent in Content-Disposition, its bytes, and
// their SHA-256 in hex as AddFile computes it.
struct DemoFile {
  std::string strName;
  std::string strContent;
  std::string strSha256;
  // The first 16 hex digits of the checksum, in quotes. Files with other contents (another --seed)
  // get another tag, and Direct compares If-Range against this exact string.
  std::string ETag() const { return "\"" + strSha256.substr(0, 16) + "\""; }
};

// Every file's Last-Modified. An If-Range carrying exactly this text also counts as a match in
// Direct.
constexpr char kLastModified[] = "Sat, 01 Jan 2022 00:00:00 GMT";

// A file name as one path segment of a link.
std::string PercentEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters pass through. Every other byte becomes %XX with upper-case hex,
    // including each byte of a multi-byte UTF-8 character, so a space becomes %20.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Three characters plus the terminating null fill it exactly.
      char sz[4];
      std::snprintf(sz, sizeof sz, "%%%02X", c);
      out += sz;
    }
  }
  return out;
}

// What FreePage hands out on each visit: the file id, the four-digit captcha code, and the
// earliest time FreeGo accepts an answer.
struct FreeTicket {
  std::string strFile;
  std::string strCode;
  Clock::time_point readyAt;
};

// Holds the files plus the state behind the free path (tickets), the download cookies (passes) and
// the logins (sessions). Handlers run on httplib's worker threads, so the three maps that change
// after construction are only touched under m_lock.
class Site {
 public:
  // m_random is seeded from the system and feeds tokens and captcha codes. File bytes come from
  // the fixed --seed instead.
  explicit Site(const Options& o) : m_options(o), m_random(std::random_device{}()) {
    std::string strBlob(o.nSize, '\0');
    std::mt19937 gen(o.nSeed);  // the same bytes every run: checksums stay comparable
    // Each byte is the low eight bits of one generator output.
    for (char& c : strBlob) c = static_cast<char>(gen() & 0xFF);
    AddFile("demo1", o.strName, strBlob);
    // demo2 holds the first half of the same bytes: 3145728 of them with the default size.
    AddFile("demo2", "zopster-demo-2.bin", strBlob.substr(0, strBlob.size() / 2));
    AddFile("notes", "notes.txt", "Notes from the demo site.\n");
  }

  // Each regex capture lands in q.matches[1], or in [1] and [2] for /dl. Because of \w+, ids are
  // word characters only. Direct reads only the id and never the name segment.
  void Route(httplib::Server& server) {
    server.Get(R"(/file/(\w+))", [this](const auto& q, auto& r) { FilePage(q, r); });
    server.Get(R"(/free/(\w+))", [this](const auto& q, auto& r) { FreePage(q, r); });
    server.Get(R"(/captcha/(\w+)\.png)", [this](const auto& q, auto& r) { CaptchaImage(q, r); });
    server.Post(R"(/free/(\w+)/go)", [this](const auto& q, auto& r) { FreeGo(q, r); });
    server.Post("/login", [this](const auto& q, auto& r) { Login(q, r); });
    server.Get("/account", [this](const auto& q, auto& r) { Account(q, r); });
    server.Get(R"(/premium/(\w+))", [this](const auto& q, auto& r) { PremiumLink(q, r); });
    server.Get(R"(/dl/(\w+)/([^/]+))", [this](const auto& q, auto& r) { Direct(q, r); });
    server.Get("/", [](const auto&, auto& r) {
      r.set_content("<html><body><h1>Demo file host</h1></body></html>", "text/html");
    });
  }

 private:
  // The checksum is computed once, here, from the stored bytes, so FilePage and ETag never hash
  // again.
  void AddFile(const std::string& id, const std::string& name, std::string content) {
    DemoFile f{name, std::move(content), {}};
    f.strSha256 = zop::zophost::Sha256Hex(f.strContent);
    m_files.emplace(id, std::move(f));
  }

  // Returns null for an unknown id. The pointer stays valid because m_files is not changed after
  // construction.
  const DemoFile* Find(const std::string& id) const {
    auto it = m_files.find(id);
    return it == m_files.end() ? nullptr : &it->second;
  }

  // Draws 20 characters out of 36 by modulo, with the lock held because m_random is shared.
  // Tickets, passes and sessions all use these tokens.
  std::string Token() {
    std::lock_guard<std::mutex> lock(m_lock);
    static const char* kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 20; ++i) s += kChars[m_random() % 36];
    return s;
  }

  // Returns the value of the first cookie called name, or empty when it is absent. Pairs are split
  // on ';' with leading spaces dropped, so 'a=1; pass=xyz' gives 'xyz' for pass.
  static std::string Cookie(const httplib::Request& q, const std::string& name) {
    const std::string strAll = q.get_header_value("Cookie");
    std::istringstream in(strAll);
    std::string part;
    while (std::getline(in, part, ';')) {
      while (!part.empty() && part.front() == ' ') part.erase(0, 1);
      // rfind at position 0 is a prefix test on 'name=', so a cookie such as 'passport=...' is not
      // taken for 'pass'.
      if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    }
    return {};
  }

  // Also answers an unknown ticket or a ticket for another file, so those look the same as a
  // removed file.
  static void NotFound(httplib::Response& r) {
    r.status = 404;
    r.set_content("<html><body><h1>File not found</h1><p class=\"error\">This file was removed.</p></body></html>",
                  "text/html");
  }

  void FilePage(const httplib::Request& q, httplib::Response& r) {
    const std::string id = q.matches[1];
    const DemoFile* f = Find(id);
    if (f == nullptr) return NotFound(r);
    std::ostringstream html;
    html << "<html><body><h1 id=\"name\">" << f->strName << "</h1>\n<p>Size: <span id=\"size\">" << f->strContent.size()
         << "</span> bytes</p>\n";
    // --no-sha drops the checksum element entirely. --bad-sha shows 64 zeros in place of the real
    // hex.
    if (!m_options.bNoSha) {
      html << "<p>SHA-256: <code id=\"sha256\">" << (m_options.bBadSha ? std::string(64, '0') : f->strSha256)
           << "</code></p>\n";
    }
    html << "<a id=\"free\" href=\"/free/" << id << "\">Slow free download</a>\n"
         << "<a id=\"premium\" href=\"/premium/" << id << "\">Fast premium download</a>\n</body></html>\n";
    r.set_content(html.str(), "text/html");
  }

  // Each visit makes a fresh ticket that becomes ready nWaitSeconds from now. Its token names the
  // captcha image, travels in the hidden form field and is also set as the visitor cookie.
  void FreePage(const httplib::Request& q, httplib::Response& r) {
    const std::string id = q.matches[1];
    if (Find(id) == nullptr) return NotFound(r);
    const std::string token = Token();
    std::string code;
    // Four decimal digits kept as characters, so leading zeros survive, e.g. '0371'.
    for (int i = 0; i < 4; ++i) code += static_cast<char>('0' + m_random() % 10);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_tickets[token] = {id, code, Clock::now() + std::chrono::seconds(m_options.nWaitSeconds)};
    }
    std::ostringstream html;
    html << "<html><body><p>Free users wait <span id=\"wait\">" << m_options.nWaitSeconds
         << "</span> seconds.</p>\n<img id=\"captcha\" src=\"/captcha/" << token << ".png\">\n"
         << "<form id=\"go\" method=\"post\" action=\"/free/" << id << "/go\">"
         << "<input type=\"hidden\" name=\"token\" value=\"" << token << "\">"
         << "<input type=\"text\" name=\"code\" value=\"\"></form>\n</body></html>\n";
    r.set_header("Set-Cookie", "visitor=" + token + "; Path=/");
    r.set_content(html.str(), "text/html");
  }

  // Copies the code under the lock and draws the image after releasing it, so encoding the PNG
  // does not hold up other handlers.
  void CaptchaImage(const httplib::Request& q, httplib::Response& r) {
    std::string code;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_tickets.find(q.matches[1]);
      if (it == m_tickets.end()) return NotFound(r);
      code = it->second.strCode;
    }
    r.set_content(zop::zophost::EncodePng(zop::zophost::DrawCaptcha(code)), "image/png");
  }

  // The ticket is erased before it is checked, so a token gets one answer, whether that answer
  // came early, was wrong or was right. After an early or wrong answer the client must load /free
  // again for a new captcha.
  void FreeGo(const httplib::Request& q, httplib::Response& r) {
    const std::string token = q.get_param_value("token");
    FreeTicket ticket;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_tickets.find(token);
      // A token issued for another file id than the one in the path is treated as unknown.
      if (it == m_tickets.end() || it->second.strFile != std::string(q.matches[1])) return NotFound(r);
      ticket = it->second;
      m_tickets.erase(it);  // one answer per captcha
    }
    // steady_clock times are unaffected by changes to the wall clock.
    if (Clock::now() < ticket.readyAt) {
      r.set_content("<html><body><p class=\"error\">You did not wait long enough.</p></body></html>", "text/html");
      return;
    }
    // Compared as exact text: the four digits with no surrounding spaces.
    if (q.get_param_value("code") != ticket.strCode) {
      r.set_content("<html><body><p class=\"error\">Wrong captcha.</p></body></html>", "text/html");
      return;
    }
    GiveLink(ticket.strFile, r);
  }

  // Issues a new pass bound to this file id, sets it as the pass cookie and links to /dl/id/name.
  // Passes are never removed, so a link keeps working for resumed requests.
  void GiveLink(const std::string& id, httplib::Response& r) {
    const std::string pass = Token();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_passes[pass] = id;
    }
    r.set_header("Set-Cookie", "pass=" + pass + "; Path=/");
    // Find cannot return null here: FreeGo's ticket id was checked in FreePage, and PremiumLink
    // checks its id itself.
    r.set_content("<html><body><a id=\"direct\" href=\"/dl/" + id + "/" + PercentEncode(Find(id)->strName) +
                      "\">Download now</a></body></html>",
                  "text/html");
  }

  // Accepts only user demo with password demo. On success it stores a session, sets its cookie and
  // redirects to /account.
  void Login(const httplib::Request& q, httplib::Response& r) {
    if (q.get_param_value("user") != "demo" || q.get_param_value("password") != "demo") {
      r.set_content("<html><body><p class=\"error\">Wrong user name or password.</p></body></html>", "text/html");
      return;
    }
    const std::string session = Token();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_sessions[session] = "demo";
    }
    r.set_header("Set-Cookie", "session=" + session + "; Path=/");
    r.set_redirect("/account");
  }

  bool LoggedIn(const httplib::Request& q) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessions.count(Cookie(q, "session")) != 0;
  }

  // Without a session the page holds only an empty login form. With one it reports fixed premium
  // details, and 107374182400 bytes is 100 GiB.
  void Account(const httplib::Request& q, httplib::Response& r) {
    if (!LoggedIn(q)) {
      r.set_content("<html><body><form method=\"post\" action=\"/login\"></form></body></html>", "text/html");
      return;
    }
    r.set_content(
        "<html><body><p>User: <span id=\"user\">demo</span></p><p>Account: <span id=\"type\">Premium</span></p>"
        "<p>Expires: <span id=\"expires\">2031-12-31</span></p>"
        "<p>Traffic left: <span id=\"traffic\">107374182400</span> bytes</p></body></html>",
        "text/html");
  }

  // An unknown id gives 404 before the login is checked. A known id without a session gives 403.
  void PremiumLink(const httplib::Request& q, httplib::Response& r) {
    const std::string id = q.matches[1];
    if (Find(id) == nullptr) return NotFound(r);
    if (!LoggedIn(q)) {
      r.status = 403;
      r.set_content("<html><body><p class=\"error\">Premium users only.</p></body></html>", "text/html");
      return;
    }
    GiveLink(id, r);
  }

  // Checks run in order: the file id, then a pass cookie bound to this id (403 otherwise), then
  // If-Range. The library serves whatever ranges remain from the content provider below.
  void Direct(const httplib::Request& q, httplib::Response& r) {
    const std::string id = q.matches[1];
    const DemoFile* f = Find(id);
    if (f == nullptr) return NotFound(r);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_passes.find(Cookie(q, "pass"));
      if (it == m_passes.end() || it->second != id) {
        r.status = 403;
        r.set_content("missing or wrong download cookie\n", "text/plain");
        return;
      }
    }
    // If-Range: the rest only while the client's copy is of this file;
    // otherwise the whole file (the range is dropped before the library
    // applies it).
    const std::string strIfRange = q.get_header_value("If-Range");
    // An empty If-Range, or one equal to the ETag or to the fixed date, keeps the range. An ETag
    // from another --seed matches neither, so the range is dropped and the whole file goes out.
    if (!strIfRange.empty() && strIfRange != f->ETag() && strIfRange != kLastModified) {
      // The library has already parsed the Range header into ranges and hands the handler a const
      // request. Clearing ranges is what makes it send the full body.
      const_cast<httplib::Request&>(q).ranges.clear();
    }
    // The first whole-file transfer may be cut halfway, to show resuming.
    const bool bCut = m_options.bInterruptFirst && q.ranges.empty() && !m_bInterrupted.exchange(true);
    // With 6291456 bytes the provider stops at offset 3145728, and returning false there aborts
    // the transfer.
    const size_t nCutAt = bCut ? f->strContent.size() / 2 : f->strContent.size();
    const long long nRate = m_options.nRate;
    // --short announces and sends a smaller length, capped at the real size: --short 1000 gives
    // 1000 bytes of the file.
    const size_t nLength =
        m_options.nShort >= 0 ? std::min<size_t>(m_options.nShort, f->strContent.size()) : f->strContent.size();
    r.set_header("Content-Disposition", "attachment; filename=\"" + f->strName + "\"");
    r.set_header("ETag", f->ETag());
    r.set_header("Last-Modified", kLastModified);
    r.set_content_provider(
        nLength, "application/octet-stream",
        [f, nCutAt, nRate](size_t nOffset, size_t nLength, httplib::DataSink& sink) {
          if (nOffset >= nCutAt) return false;
          // Each call writes at most 64 KiB and never past the cut.
          const size_t nChunk = std::min<size_t>({nLength, 64 * 1024, nCutAt - nOffset});
          if (nRate > 0) {
            // Pauses chunk * 1000000 / rate microseconds: a 65536-byte chunk at 2097152 bytes per
            // second waits 31250. A rate of 0 or less means no pause.
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(nChunk) * 1000000 / nRate));
          }
          return sink.write(f->strContent.data() + nOffset, nChunk);
        });
  }

  Options m_options;
  std::map<std::string, DemoFile> m_files;
  std::mutex m_lock;
  std::mt19937 m_random;
  // Token to ticket, added by FreePage and removed only by FreeGo.
  std::map<std::string, FreeTicket> m_tickets;
  // Pass cookie to file id. Entries are never removed.
  std::map<std::string, std::string> m_passes;
  // Session cookie to user name. Entries are never removed.
  std::map<std::string, std::string> m_sessions;
  std::atomic<bool> m_bInterrupted{false};
};

// Prints the digits read from a PNG file and returns 0, or returns 1 when ReadCaptcha gives an
// empty string.
int Solve(const char* pPath) {
  std::ifstream in(pPath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string code = zop::zophost::ReadCaptcha(zop::zophost::DecodePng(bytes));
  if (code.empty()) {
    std::fprintf(stderr, "cannot read %s\n", pPath);
    return 1;
  }
  std::printf("%s\n", code.c_str());
  return 0;
}

}  // namespace

// --solve ends argument parsing at once. An unknown argument prints usage and returns 2.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag at the end with no value reads as an empty string, which atoi turns into 0. A bare
    // --port therefore means any port.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--solve") return Solve(next());
    if (a == "--port")
      o.nPort = std::atoi(next());
    else if (a == "--wait")
      o.nWaitSeconds = std::atoi(next());
    else if (a == "--rate")
      o.nRate = std::atoll(next());
    else if (a == "--size")
      o.nSize = static_cast<size_t>(std::atoll(next()));
    else if (a == "--interrupt-first")
      o.bInterruptFirst = true;
    else if (a == "--feed")
      o.strFeedFolder = next();
    else if (a == "--name")
      o.strName = next();
    else if (a == "--short")
      o.nShort = std::atoll(next());
    else if (a == "--bad-sha")
      o.bBadSha = true;
    else if (a == "--no-sha")
      o.bNoSha = true;
    else if (a == "--seed")
      o.nSeed = static_cast<unsigned>(std::atoll(next()));
    else {
      std::fprintf(stderr,
                   "usage: zopdemo-site [--port N] [--wait S] [--rate B/S] [--size B] [--interrupt-first]\n"
                   "                    [--name NAME] [--short B] [--bad-sha] [--no-sha] [--seed N]\n"
                   "                    [--feed FOLDER]\n"
                   "       zopdemo-site --solve IMAGE.png\n");
      return 2;
    }
  }
  Site site(o);
  httplib::Server server;
  site.Route(server);
  // The feed folder is mounted at /, and a folder that cannot be mounted ends the program with 1.
  if (!o.strFeedFolder.empty() && !server.set_mount_point("/", o.strFeedFolder)) {
    std::fprintf(stderr, "no folder %s\n", o.strFeedFolder.c_str());
    return 1;
  }
  // An explicit port either binds exactly or gives -1. Otherwise the library picks a free one.
  const int nPort =
      o.nPort > 0 ? (server.bind_to_port("127.0.0.1", o.nPort) ? o.nPort : -1) : server.bind_to_any_port("127.0.0.1");
  if (nPort <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("PORT %d\n", nPort);
  // Binding is done before this line is printed, so a reader of PORT can connect at once. The
  // flush matters because stdout to a pipe is buffered and listen_after_bind blocks.
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
