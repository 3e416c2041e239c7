/*
 * Runs downloads through zopster plug-ins and shows their progress on the terminal. RunBatch fills
 * a Batch queue. Worker threads take links in order, wait for a slot under the zopster's free or
 * premium limit, and call RunDownload. RunDownload invokes the zopster, then polls the host's call
 * journal every 100 ms and handles the calls whose first argument is its download id until one of
 * them is final. An UpdateDownloadInfo call leads to Fetch, which transfers and checks the file,
 * and links a zopster reports become new queue items. Terminal output goes through one shared
 * Board under OutputLock, and the captcha prompt installed by InstallCaptchaHandler uses the same
 * Board.
 */
#include "zophost/download.h"

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "zophost/png_image.h"
#include "zophost/run_guard.h"
#include "zophost/terminal.h"
#include "zophost/transfer.h"

namespace zop::zophost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Lets unique_ptr close a popen stream with pclose, which also waits for the command to end.
struct PipeCloser {
  void operator()(std::FILE* p) const { ::pclose(p); }
};

// Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen),
// so it's.png reaches the shell as one word.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Keeps the text before the first newline, or all of it when there is none, and drops trailing CR
// and spaces.
std::string FirstLine(std::string s) {
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A missing file gives an empty string.
std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The terminal's lines: permanent lines scroll up, and below them one live
// line per active download is redrawn in place. Off a terminal live lines
// are printed now and then instead. Every text passed in is already
// printable (see Printable).
class Board {
 public:
  // Decides once, from the chosen stream, whether live lines are redrawn in place.
  void SetStream(std::FILE* pOut) {
    m_pOut = pOut;
    m_bTerminal = IsTerminal(pOut);
  }
  std::FILE* Stream() const { return m_pOut; }

  // Erases the live block, prints the permanent line where the block stood and redraws the block
  // below it.
  void Line(const std::string& s) {
    std::lock_guard<std::mutex> lock(OutputLock());
    EraseLive();
    std::fprintf(m_pOut, "%s\n", s.c_str());
    DrawLive();
  }

  // On a terminal the text replaces the key's previous text at once. Elsewhere a text is printed
  // only when it differs from the last one for its key and a second has passed, unless bForce is
  // set. Updates every 100 ms therefore reach a log about once a second.
  void Live(const std::string& strKey, const std::string& s, bool bForce = false) {
    std::lock_guard<std::mutex> lock(OutputLock());
    if (m_bTerminal) {
      EraseLive();
      m_live[strKey] = s;
      DrawLive();
      return;
    }
    Plain& p = m_plain[strKey];
    const auto now = Clock::now();
    if (s != p.strLast && (bForce || now - p.shown >= std::chrono::seconds(1))) {
      std::fprintf(m_pOut, "%s\n", s.c_str());
      std::fflush(m_pOut);
      p = {now, s};
    }
  }

  // Forgets the key in both modes, so the next Live for it starts fresh, one-second spacing
  // included.
  void EndLive(const std::string& strKey) {
    std::lock_guard<std::mutex> lock(OutputLock());
    EraseLive();
    m_live.erase(strKey);
    m_plain.erase(strKey);
    DrawLive();
  }

  // With the output lock held: the live lines go away while someone else
  // (the captcha prompt) writes, and come back with the next update.
  void EraseLiveLocked() { EraseLive(); }

 private:
  struct Plain {
    Clock::time_point shown{};
    std::string strLast;
  };

  // Moves the cursor up over the lines drawn last time, back to column one, and clears to the end
  // of the screen. Off a terminal m_nDrawn stays 0, so this writes nothing.
  void EraseLive() {
    if (m_nDrawn == 0) return;
    std::fprintf(m_pOut, "\x1b[%dA\r\x1b[J", m_nDrawn);
    m_nDrawn = 0;
  }

  // Lines come out in the map's key order, not in start order, and each one is cleared before it
  // is written.
  void DrawLive() {
    if (m_bTerminal) {
      for (const auto& [key, s] : m_live) std::fprintf(m_pOut, "\x1b[2K%s\n", s.c_str());
      m_nDrawn = static_cast<int>(m_live.size());
    }
    std::fflush(m_pOut);
  }

  // These hold until SetStream. For JSON output InstallCaptchaHandler points the board at stderr,
  // so stdout carries only the JSON.
  std::FILE* m_pOut = stdout;
  bool m_bTerminal = IsTerminal(stdout);
  int m_nDrawn = 0;
  std::map<std::string, std::string> m_live;
  std::map<std::string, Plain> m_plain;
};

// One board for the process, created on first use.
Board& TheBoard() {
  static Board board;
  return board;
}

// The tag ("[n] ") of each running download by number, for the captcha
// prompt, which only learns the number. Guarded by the output lock.
std::map<uint32_t, std::string>& Tags() {
  static std::map<uint32_t, std::string> tags;
  return tags;
}

// Runs the command with the quoted image path appended and keeps the first line of its output. If
// popen fails the answer is empty, which AnswerCaptcha treats as giving up.
std::string RunAnswerCommand(const std::string& strCommand, const std::string& strImage) {
  std::unique_ptr<std::FILE, PipeCloser> pipe(::popen((strCommand + " " + ShellQuote(strImage)).c_str(), "r"));
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return FirstLine(out);
}

// Holds the output lock throughout, so one captcha is shown at a time and live lines stay erased
// meanwhile. It uses the command if one is set, else asks on a terminal, else gives up. It returns
// 1 for an empty answer and 0 otherwise.
eCaptchaResult AnswerCaptcha(const Settings& settings, uint32_t nID, const std::u16string& strImage,
                             std::u16string& strAnswer) {
  // The host keeps its own copy (the zopster may delete its file at once),
  // in this run's folder: another run's download of the same number has its own.
  const std::string strSource = Utf8(strImage);
  const std::string strSaved = RunFolder() + "/captcha-" + std::to_string(nID) + ".png";
  std::error_code ec;
  fs::copy_file(strSource, strSaved, fs::copy_options::overwrite_existing, ec);
  // If the copy fails, the zopster's own file is used.
  const std::string strPath = ec ? strSource : strSaved;
  std::lock_guard<std::mutex> lock(OutputLock());
  Board& board = TheBoard();
  board.EraseLiveLocked();
  std::FILE* out = board.Stream();
  // Tags()[nID] inserts an empty tag for a number with none, so the prompt then shows no tag.
  std::fprintf(out, "\n%scaptcha: %s\n", Tags()[nID].c_str(), Printable(strPath).c_str());
  // The image is drawn as text 72 columns wide, and only on a terminal.
  if (IsTerminal(out)) std::fputs(DrawImage(DecodePng(ReadFile(strPath)), 72).c_str(), out);
  std::string strCode;
  if (!settings.strCaptchaCmd.empty()) {
    strCode = RunAnswerCommand(settings.strCaptchaCmd, strPath);
    std::fprintf(out, "captcha answer from command: %s\n", Printable(strCode).c_str());
  } else if (IsTerminal(stdin)) {
    std::fprintf(out, "captcha answer> ");
    std::fflush(out);
    char line[256] = {};
    // End of input leaves the answer empty.
    if (std::fgets(line, sizeof line, stdin) != nullptr) strCode = FirstLine(line);
  } else {
    std::fprintf(out, "captcha: no terminal to ask and no --captcha-cmd; giving up\n");
  }
  std::fflush(out);
  strAnswer = Utf16(strCode);
  return strCode.empty() ? 1 : 0;
}

struct DownloadInfo {
  std::string strUrl, strFileName, strCookies, strReferer, strSha256;
  std::vector<std::string> headers;
  int64_t nSize = 0;
};

// Reads the root's children by name, whatever the root element is called. An absent child reads as
// empty, and an absent Size as 0. Malformed XML or an empty Url fails.
bool ParseDownloadInfo(const std::string& strXml, DownloadInfo& info) {
  pugi::xml_document doc;
  if (!doc.load_string(strXml.c_str())) return false;
  const pugi::xml_node root = doc.document_element();
  info.strUrl = root.child_value("Url");
  info.strFileName = root.child_value("FileName");
  info.strCookies = root.child_value("Cookies");
  info.strReferer = root.child_value("Referer");
  info.strSha256 = root.child_value("Sha256");
  info.nSize = std::atoll(root.child_value("Size"));
  // Each Header child's text becomes one string, in document order.
  for (const pugi::xml_node h : root.child("Headers").children("Header")) info.headers.emplace_back(h.child_value());
  return !info.strUrl.empty();
}

// For trace output: numbers plain, texts quoted as UTF-8 without escaping, empty arguments as null
// and any other kind as '...', e.g. UpdateDownloadWaitTime(3, 30).
std::string DescribeCall(const hostkit::Call& c) {
  std::string s = c.strName + "(";
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) s += ", ";
    if (const auto* n = std::get_if<int64_t>(&c.args[i]))
      s += std::to_string(*n);
    else if (const auto* t = std::get_if<std::u16string>(&c.args[i]))
      s += "\"" + Utf8(*t) + "\"";
    else if (std::holds_alternative<std::monostate>(c.args[i]))
      s += "null";
    else
      s += "...";
  }
  return s + ")";
}

// One download's lines, each with its tag, site texts made printable.
struct Lines {
  std::string strTag;
  // Key of the live line. RunDownload uses the download id and Batch uses batch-<index>, so the
  // two never share a line.
  std::string strKey;
  void Line(const std::string& s) const { TheBoard().Line(strTag + Printable(s)); }
  void Live(const std::string& s, bool bForce = false) const { TheBoard().Live(strKey, strTag + Printable(s), bForce); }
  void EndLive() const { TheBoard().EndLive(strKey); }
};

// Builds the transfer from the zopster's info and the settings, and runs it with a live progress
// bar. A check failure or other error sets its exit code and message. On success it records the
// size on disk and prints what was checked.
DownloadOutcome Fetch(Session& session, const DownloadRequest& request, const DownloadInfo& info, const Lines& lines) {
  const Settings& settings = session.GetSettings();
  DownloadOutcome outcome;
  std::error_code ec;
  fs::create_directories(settings.strOutputDir, ec);
  TransferRequest r;
  r.strUrl = info.strUrl;
  r.strSourceUrl = request.strUrl;
  r.strFolder = settings.strOutputDir;
  r.strFileName = SafeFileName(info.strFileName, info.strUrl);
  r.strCookies = info.strCookies;
  r.strReferer = info.strReferer;
  r.headers = info.headers;
  r.nExpectedSize = info.nSize;
  r.strExpectedSha256 = info.strSha256;
  r.nRateLimit = settings.nRateLimit;
  r.bOverwrite = settings.bOverwrite;
  lines.Line("downloading " + info.strUrl);
  bool bEndShown = false;  // the full bar once, however often the end is reported
  // bEnd holds once done reaches a known total. The first such report is forced out even off a
  // terminal, and later ones are dropped. A total of 0 never counts as the end.
  auto progress = [&](const TransferProgress& p) {
    const bool bEnd = p.nTotal > 0 && p.nDone >= p.nTotal;
    if (bEnd && bEndShown) return;
    bEndShown = bEnd;
    lines.Live(FormatProgress(p, 30), bEnd);
  };
  const auto began = Clock::now();
  const TransferResult result = Transfer(r, progress, [&](const std::string& s) { lines.Line(s); });
  // Measures Transfer alone, so waiting and captcha time are left out.
  outcome.dTransferSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  lines.EndLive();
  outcome.strFile = result.strTarget;
  outcome.strSha256 = result.strSha256;
  if (result.status != TransferStatus::Done) {
    outcome.strMessage = result.strError;
    // A check failure's message is printed as it is. Any other error gets the 'transfer failed:'
    // prefix.
    lines.Line((result.status == TransferStatus::CheckFailed ? "" : "transfer failed: ") + result.strError);
    outcome.nExit = result.status == TransferStatus::CheckFailed ? kExitCheckFailed : kExitTransferFailed;
    return outcome;
  }
  // On error file_size returns the largest uintmax_t, which this cast turns into -1.
  outcome.nSize = static_cast<int64_t>(fs::file_size(result.strTarget, ec));
  if (result.nResumedAt > 0) lines.Line("resumed at byte " + std::to_string(result.nResumedAt));
  if (!info.strSha256.empty()) {
    lines.Line("sha256  " + result.strSha256 + "  " + result.strTarget);
    lines.Line("checksum OK (matches the site's)");
  }
  if (info.nSize > 0) lines.Line("size OK (" + std::to_string(info.nSize) + " bytes, as the site said)");
  lines.Line("saved " + result.strTarget);
  outcome.strMessage = "saved";
  outcome.nExit = kExitOk;
  return outcome;
}

// With an account the XML has the DownloadPremium root and carries the credentials; without one it
// is DownloadFree. Every value is escaped, e.g. url a&b gives <Url>a&amp;b</Url>.
std::string DownloadXml(const DownloadRequest& r) {
  const char* pRoot = r.account ? "DownloadPremium" : "DownloadFree";
  std::string xml = std::string("<") + pRoot + "><Url>" + XmlEscape(r.strUrl) + "</Url><DownloadID>" +
                    std::to_string(r.nDownloadID) + "</DownloadID><FileIndex>0</FileIndex>";
  if (r.account) {
    xml += "<Username>" + XmlEscape(r.account->strUser) + "</Username><Password>" + XmlEscape(r.account->strPassword) +
           "</Password>";
  }
  return xml + "<ZopsterData></ZopsterData><Refferer></Refferer><CallerID>zophost</CallerID><MoreData></MoreData></" +
         pRoot + ">";
}

// One report of the zopster about our download; sets the outcome when it is final.
void HandleCall(Session& session, const DownloadRequest& request, const hostkit::Call& c, const Lines& lines,
                std::optional<Clock::time_point>& waitEnds, DownloadOutcome& outcome, bool& bDone) {
  // Prints the text and records the exit code, message and retry delay, then marks the download
  // finished.
  auto fail = [&](int nExit, const std::string& s, int64_t nRetry) {
    lines.Line(s);
    outcome.nExit = nExit;
    outcome.strMessage = s;
    outcome.nRetrySeconds = nRetry;
    bDone = true;
  };
  if (c.strName == "UpdateDownloadStatus") {
    lines.Line("status: " + Utf8(c.Text(1)));
  } else if (c.strName == "UpdateDownloadWaitTime") {
    // Starts the countdown that RunDownload shows. UpdateDownloadInfo clears it.
    waitEnds = Clock::now() + std::chrono::seconds(c.Number(1));
    lines.Line("waiting time: " + std::to_string(c.Number(1)) + " s");
  } else if (c.strName == "DownloadError") {
    // Argument 4 is shown only when positive but is stored as given. Batch retries only on a
    // positive delay.
    fail(kExitZopsterError,
         "error " + std::to_string(c.Number(2)) + ": " + Utf8(c.Text(3)) +
             (c.Number(4) > 0 ? " (retry in " + std::to_string(c.Number(4)) + " s)" : ""),
         c.Number(4));
  } else if (c.strName == "DownloadBlocked") {
    fail(kExitZopsterError, "blocked: " + Utf8(c.Text(1)) + " (retry in " + std::to_string(c.Number(2)) + " s)",
         c.Number(2));
  } else if (c.strName == "PremiumRequired") {
    // Stores no retry delay, so Batch never retries this case, even when a delay is shown.
    fail(kExitPremiumRequired,
         "premium required: " + Utf8(c.Text(1)) +
             (c.Number(3) > 0 ? " (retry in " + std::to_string(c.Number(3)) + " s)" : ""),
         0);
  } else if (c.strName == "UpdateDownloadInfo") {
    waitEnds.reset();
    DownloadInfo info;
    if (!ParseDownloadInfo(Utf8(c.Text(1)), info)) {
      fail(kExitZopsterError, "download info without a link: " + Utf8(c.Text(1)), 0);
    } else {
      // Fetch runs on the polling thread. Once it returns, bDone ends the loop before any later
      // call is handled.
      outcome = Fetch(session, request, info, lines);
      bDone = true;
    }
  }
}

// Calls whose first argument carries new links rather than a download id.
bool IsLinkReport(const std::string& strName) {
  return strName == "RequestNewURL" || strName == "HandleUrlListXml" || strName == "RequestNewUrlXml";
}

}  // namespace

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

// Escapes the four characters that matter in element text and double-quoted attributes.
// Apostrophes pass through.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char sz[8];
      std::snprintf(sz, sizeof sz, "\\u%04x", c);
      out += sz;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The handler keeps a pointer to the session, so the session must outlive every captcha request.
// The callback's third argument is unused.
void InstallCaptchaHandler(Session& session) {
  Session* pSession = &session;
  TheBoard().SetStream(session.GetSettings().bJson ? stderr : stdout);
  session.SetCaptchaHandler(
      [pSession](uint32_t nID, const std::u16string& strImage, int32_t, std::u16string& strAnswer) {
        return AnswerCaptcha(pSession->GetSettings(), nID, strImage, strAnswer);
      });
}

// Registers the tag and marks the download active. It notes the journal's length, starts the
// zopster function and polls until a final call or the overall timeout. On the way out the
// download is marked inactive.
DownloadOutcome RunDownload(Session& session, const ZopsterView& zopster, const DownloadRequest& request) {
  hostkit::Host& host = session.Host();
  const Settings& settings = session.GetSettings();
  const Lines lines{request.strTag, std::to_string(request.nDownloadID)};
  DownloadOutcome outcome;
  lines.Line("zopster " + zopster.strName + " " + zopster.strVersion + " takes " + request.strUrl +
             (request.account ? " (premium)" : " (free)"));
  {
    std::lock_guard<std::mutex> lock(OutputLock());
    Tags()[request.nDownloadID] = request.strTag;
  }
  host.SetDownloadState(request.nDownloadID, 0);  // active: the zopster may go on
  // Calls recorded before this point belong to other downloads or earlier attempts and are
  // skipped.
  size_t nSeen = host.GetJournal().Calls().size();
  const std::u16string strXml = Utf16(DownloadXml(request));
  const char16_t* pFunction = request.account ? u"DownloadPremium" : u"DownloadFree";
  // The download runs on the zopster's own thread until its outcome arrives:
  // an exit from inside it is reported as the zopster's.
  ZopsterCall running(zopster.strName, Utf8(pFunction), 0);
  {
    ZopsterCall start(zopster.strName, Utf8(pFunction) + " (start)", settings.nCallTimeoutSeconds);
    // Only Z_OK counts as an accepted start.
    if (zopster.pZopster->InvokeZopster(pFunction, strXml.c_str(), nullptr, 0) != Z_OK) {
      outcome.strMessage = "the plug-in refused the request";
      lines.Line(outcome.strMessage);
      return outcome;
    }
  }
  // Checked only between polls, so a transfer running inside HandleCall is not cut short by it.
  const auto deadline = Clock::now() + std::chrono::seconds(settings.nTimeoutSeconds);
  std::optional<Clock::time_point> waitEnds;
  bool bDone = false;
  while (!bDone) {
    if (Clock::now() > deadline) {
      outcome.strMessage = "no outcome from the zopster within " + std::to_string(settings.nTimeoutSeconds) + " s";
      lines.Line(outcome.strMessage);
      outcome.nExit = kExitTimeout;
      break;
    }
    // Copies the whole journal on every poll. nSeen carries over, so each call is handled once.
    const std::vector<hostkit::Call> calls = host.GetJournal().Calls();
    for (; nSeen < calls.size() && !bDone; ++nSeen) {
      const hostkit::Call& c = calls[nSeen];
      if (request.bTraceAll) lines.Line("  callback " + DescribeCall(c));
      // A call is ours only when its first argument is a number equal to our id. The others belong
      // to parallel downloads.
      const bool bOurs =
          !c.args.empty() && std::holds_alternative<int64_t>(c.args[0]) && c.Number(0) == request.nDownloadID;
      if (bOurs) HandleCall(session, request, c, lines, waitEnds, outcome, bDone);
    }
    if (bDone) break;
    if (waitEnds) {
      // Rounded up, so 2.1 s left shows as 3 s. At zero or below the live line ends and the
      // countdown stops.
      const auto left = std::chrono::ceil<std::chrono::seconds>(*waitEnds - Clock::now()).count();
      if (left > 0) {
        lines.Live("  waiting " + std::to_string(left) + " s ...");
      } else {
        lines.EndLive();
        waitEnds.reset();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  lines.EndLive();
  host.SetDownloadState(request.nDownloadID, 1);  // no longer active: a zopster still running stops
  return outcome;
}

namespace {

// The links of a batch, started in order as each zopster's limit and the
// number of jobs allow.
class Batch {
 public:
  // account is held by reference, so it must outlive the batch.
  Batch(Session& session, const AccountFn& account, bool bTraceAll)
      : m_session(session), m_account(account), m_bTraceAll(bTraceAll) {}

  // Links from the command line (empty strFrom) are always queued. Reported links are queued once
  // per batch and announced, and only they are remembered in m_seen. Indexes count from 1 in
  // queuing order and key the results.
  void Add(const std::string& strUrl, const std::string& strFrom) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!strFrom.empty() && !m_seen.insert(strUrl).second) return;  // a zopster reporting a link again
    if (!strFrom.empty()) TheBoard().Line("queued " + Printable(strUrl) + " (reported by " + Printable(strFrom) + ")");
    m_queue.push_back({strUrl, m_nNextIndex++});
    m_wake.notify_all();
  }

  // Starts nJobs workers, at least one. This thread turns reported links into queue items until
  // the batch is idle both before and after a journal read, then lets the workers finish, joins
  // them and summarises.
  int Run() {
    const int nJobs = std::max(1, m_session.GetSettings().nJobs);
    std::vector<std::thread> workers;
    for (int i = 0; i < nJobs; ++i) workers.emplace_back([this] { Work(); });
    // Starting at the journal's current length skips calls made before the batch.
    size_t nSeen = m_session.Host().GetJournal().Calls().size();
    for (;;) {
      // Idle is decided before the journal is read: a download that ended
      // after the read may have reported links the read did not see.
      const bool bWasIdle = Idle();
      CollectReportedLinks(nSeen);
      std::unique_lock<std::mutex> lock(m_lock);
      const bool bIdle = m_queue.empty() && m_nActive == 0;
      if (bIdle && bWasIdle) {
        m_bFinished = true;
        m_wake.notify_all();
        break;
      }
      // Waits for a notify or 200 ms, then reads the journal again. When now idle but not before,
      // it loops at once for the confirming second check.
      if (!bIdle) m_wake.wait_for(lock, std::chrono::milliseconds(200));
    }
    for (std::thread& t : workers) t.join();
    return Summarise();
  }

 private:
  struct Item {
    std::string strUrl;
    int nIndex = 0;
  };
  struct Result {
    std::string strUrl;
    std::string strZopster;
    DownloadOutcome outcome;
    int nAttempts = 0;
  };

  bool Idle() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.empty() && m_nActive == 0;
  }

  // Links a zopster reported (a folder page, a list) become further downloads.
  void CollectReportedLinks(size_t& nSeen) {
    const std::vector<hostkit::Call> calls = m_session.Host().GetJournal().Calls();
    for (; nSeen < calls.size(); ++nSeen) {
      const hostkit::Call& c = calls[nSeen];
      if (!IsLinkReport(c.strName) || c.args.empty()) continue;
      const std::string strText = Utf8(c.Text(0));
      pugi::xml_document doc;
      // RequestNewURL carries one plain link. The other names carry XML, and each Url, URL or url
      // element anywhere in it gives a link. Text that fails to parse as XML is taken as one link.
      if (c.strName != "RequestNewURL" && doc.load_string(strText.c_str())) {
        for (const pugi::xpath_node& n : doc.select_nodes("//Url | //URL | //url"))
          Add(n.node().child_value(), c.strName);
      } else {
        Add(strText, c.strName);
      }
    }
  }

  // Tags appear only when several jobs run: item 3 shows as '[3] '.
  std::string Tag(int nIndex) const {
    return m_session.GetSettings().nJobs > 1 ? "[" + std::to_string(nIndex) + "] " : "";
  }

  // Returns once the batch is finished and the queue is empty. m_nActive counts an item from when
  // it is taken until its result is stored, which Run's idle test relies on.
  void Work() {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [&] { return m_bFinished || !m_queue.empty(); });
        if (m_queue.empty()) return;
        item = m_queue.front();
        m_queue.pop_front();
        ++m_nActive;
      }
      Result result = Download(item);
      std::lock_guard<std::mutex> lock(m_lock);
      // Results are keyed by index, so summaries follow queuing order whatever order downloads
      // finish in.
      m_results[item.nIndex] = std::move(result);
      --m_nActive;
      m_wake.notify_all();
    }
  }

  // A slot of the zopster's own limit of concurrent downloads (0 or less: no
  // limit); links waiting for the same zopster get their slots in order.
  void Acquire(const ZopsterView& z, bool bPremium, int nIndex, const Lines& lines) {
    const int nLimit = bPremium ? z.nMaxPremium : z.nMaxFree;
    std::unique_lock<std::mutex> lock(m_lock);
    int& nBusy = m_busy[z.strID];
    std::set<int>& waiting = m_waiting[z.strID];
    waiting.insert(nIndex);
    // A slot goes only to the lowest index waiting and only while one is free. With limit 1 and
    // items 2 and 5 waiting, 5 waits until 2 has taken its slot and released it. A limit of 0 or
    // less always passes.
    auto mine = [&] { return nLimit <= 0 || (nBusy < nLimit && *waiting.begin() == nIndex); };
    if (!mine()) {
      lines.Line("waiting for " + z.strName + " (" + std::to_string(nLimit) + (bPremium ? " premium" : " free") +
                 " download(s) at once)");
    }
    m_wake.wait(lock, mine);
    waiting.erase(nIndex);
    ++nBusy;
    m_wake.notify_all();  // the next in line may fit too
  }

  void Release(const ZopsterView& z) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Frees the slot and wakes every waiter, since the next in line may belong to any worker.
    --m_busy[z.strID];
    m_wake.notify_all();
  }

  // Shows a live countdown one second at a time. It cannot be cut short.
  void CountDown(int64_t nSeconds, const Lines& lines) {
    for (int64_t n = nSeconds; n > 0; --n) {
      lines.Live("  retrying in " + std::to_string(n) + " s ...");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    lines.EndLive();
  }

  // Finds the zopster, naming declined ones in the message, and picks the account. Each attempt
  // holds a slot only while RunDownload runs. A positive retry delay brings another attempt until
  // nRetries are used, so with nRetries 2 there are at most 3 attempts.
  Result Download(const Item& item) {
    Result result;
    result.strUrl = item.strUrl;
    const Lines lines{Tag(item.nIndex), "batch-" + std::to_string(item.nIndex)};
    std::vector<std::string> declined;
    const auto zopster = m_session.Find(item.strUrl, &declined);
    if (!zopster) {
      result.outcome.nExit = kExitNoZopster;
      result.outcome.strMessage = "no zopster takes this link" + DeclinedNote(declined);
      lines.Line("no zopster takes " + item.strUrl + DeclinedNote(declined));
      return result;
    }
    result.strZopster = zopster->strName;
    const auto account = m_account(*zopster);
    const int nRetries = m_session.GetSettings().nRetries;
    for (int nAttempt = 0;; ++nAttempt) {
      Acquire(*zopster, account.has_value(), item.nIndex, lines);
      // A new id for each attempt, so calls from an earlier attempt never match the new one.
      DownloadRequest request{item.strUrl, NextID(), account, m_bTraceAll, Tag(item.nIndex)};
      result.outcome = RunDownload(m_session, *zopster, request);
      Release(*zopster);
      result.nAttempts = nAttempt + 1;
      if (result.outcome.nRetrySeconds <= 0 || nAttempt >= nRetries) break;
      lines.Line("retry " + std::to_string(nAttempt + 1) + " of " + std::to_string(nRetries) + " in " +
                 std::to_string(result.outcome.nRetrySeconds) + " s, as the zopster asks");
      CountDown(result.outcome.nRetrySeconds, lines);
    }
    return result;
  }

  // Ids start at 1 and are unique within the batch.
  uint32_t NextID() {
    std::lock_guard<std::mutex> lock(m_lock);
    return ++m_nLastID;
  }

  // The exit code is the first failure in queuing order, not the most serious one. JSON is printed
  // for any count, while the text summary appears only for more than one download.
  int Summarise() const {
    int nWorst = kExitOk;
    for (const auto& [n, r] : m_results) {
      if (r.outcome.nExit != kExitOk && nWorst == kExitOk) nWorst = r.outcome.nExit;
    }
    if (m_session.GetSettings().bJson)
      PrintJson();
    else if (m_results.size() > 1)
      PrintSummary();
    return nWorst;
  }

  void PrintSummary() const {
    std::lock_guard<std::mutex> lock(OutputLock());
    std::printf("\n%zu download(s):\n", m_results.size());
    for (const auto& [n, r] : m_results) {
      std::printf("  %-7s %s%s%s\n", r.outcome.nExit == kExitOk ? "saved" : "FAILED", Printable(r.strUrl).c_str(),
                  r.outcome.nExit == kExitOk ? " -> " : ": ",
                  Printable(r.outcome.nExit == kExitOk ? r.outcome.strFile : r.outcome.strMessage).c_str());
    }
    std::fflush(stdout);
  }

  // Three decimals: 1.5 seconds prints as 1.500.
  static std::string Seconds(const DownloadOutcome& o) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.3f", o.dTransferSeconds);
    return sz;
  }

  // Entries come in queuing order, with commas after the first. An empty batch prints '[' and ']'
  // on two lines.
  void PrintJson() const {
    std::lock_guard<std::mutex> lock(OutputLock());
    std::string s = "[";
    for (const auto& [n, r] : m_results) {
      if (s.size() > 1) s += ",";
      s += "\n  {\"url\": " + JsonString(r.strUrl) + ", \"zopster\": " + JsonString(r.strZopster) +
           ", \"status\": " + std::to_string(r.outcome.nExit) +
           ", \"saved\": " + (r.outcome.nExit == kExitOk ? "true" : "false") +
           ", \"file\": " + JsonString(r.outcome.strFile) + ", \"size\": " + std::to_string(r.outcome.nSize) +
           ", \"sha256\": " + JsonString(r.outcome.strSha256) + ", \"attempts\": " + std::to_string(r.nAttempts) +
           ", \"transfer_seconds\": " + Seconds(r.outcome) + ", \"message\": " + JsonString(r.outcome.strMessage) + "}";
    }
    std::printf("%s\n]\n", s.c_str());
    std::fflush(stdout);
  }

  Session& m_session;
  const AccountFn& m_account;
  bool m_bTraceAll;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Item> m_queue;
  std::set<std::string> m_seen;
  std::map<int, Result> m_results;
  // Downloads running per zopster id, changed by Acquire and Release.
  std::map<std::u16string, int> m_busy;
  // Indexes waiting for a slot per zopster id. The lowest one goes next.
  std::map<std::u16string, std::set<int>> m_waiting;
  int m_nNextIndex = 1;
  int m_nActive = 0;
  uint32_t m_nLastID = 0;
  bool m_bFinished = false;
};

}  // namespace

// Command-line links go in with no reporter, so a link given twice runs twice.
int RunBatch(Session& session, const std::vector<std::string>& urls, const AccountFn& account, bool bTraceAll) {
  Batch batch(session, account, bTraceAll);
  for (const std::string& url : urls) batch.Add(url, "");
  return batch.Run();
}

}  // namespace zop::zophost
