#include "zophost/download.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "zophost/png_image.h"
#include "zophost/terminal.h"
#include "zophost/transfer.h"

namespace zop::zophost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct PipeCloser {
  void operator()(std::FILE* p) const { ::pclose(p); }
};

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string FirstLine(std::string s) {
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string RunAnswerCommand(const std::string& strCommand, const std::string& strImage) {
  std::unique_ptr<std::FILE, PipeCloser> pipe(::popen((strCommand + " " + ShellQuote(strImage)).c_str(), "r"));
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return FirstLine(out);
}

eCaptchaResult AnswerCaptcha(const Settings& settings, uint32_t nID, const std::u16string& strImage,
                             std::u16string& strAnswer) {
  // The host keeps its own copy: the zopster may delete its file at once.
  const std::string strSource = Utf8(strImage);
  const std::string strSaved = settings.strStateDir + "/captcha-" + std::to_string(nID) + ".png";
  std::error_code ec;
  fs::copy_file(strSource, strSaved, fs::copy_options::overwrite_existing, ec);
  const std::string strPath = ec ? strSource : strSaved;
  std::lock_guard<std::mutex> lock(OutputLock());
  std::printf("\ncaptcha: %s\n", strPath.c_str());
  if (IsTerminal(stdout)) std::fputs(DrawImage(DecodePng(ReadFile(strPath)), 72).c_str(), stdout);
  std::string strCode;
  if (!settings.strCaptchaCmd.empty()) {
    strCode = RunAnswerCommand(settings.strCaptchaCmd, strPath);
    std::printf("captcha answer from command: %s\n", strCode.c_str());
  } else if (IsTerminal(stdin)) {
    std::printf("captcha answer> ");
    std::fflush(stdout);
    char line[256] = {};
    if (std::fgets(line, sizeof line, stdin) != nullptr) strCode = FirstLine(line);
  } else {
    std::printf("captcha: no terminal to ask and no --captcha-cmd; giving up\n");
  }
  std::fflush(stdout);
  strAnswer = Utf16(strCode);
  return strCode.empty() ? 1 : 0;
}

struct DownloadInfo {
  std::string strUrl, strFileName, strCookies, strReferer, strSha256;
  std::vector<std::string> headers;
  int64_t nSize = 0;
};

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
  for (const pugi::xml_node h : root.child("Headers").children("Header")) info.headers.emplace_back(h.child_value());
  return !info.strUrl.empty();
}

class Display {
 public:
  Display() : m_bTerminal(IsTerminal(stdout)) {}

  void Line(const std::string& s) {
    std::lock_guard<std::mutex> lock(OutputLock());
    ClearLive();
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  }

  // A line redrawn in place on a terminal; elsewhere printed now and then.
  void Live(const std::string& s, bool bForce = false) {
    std::lock_guard<std::mutex> lock(OutputLock());
    const auto now = Clock::now();
    if (m_bTerminal) {
      std::printf("\r\x1b[2K%s", s.c_str());
      m_bLive = true;
    } else if (s != m_strLastPlain && (bForce || now - m_lastPlain >= std::chrono::seconds(1))) {
      std::printf("%s\n", s.c_str());
      m_lastPlain = now;
      m_strLastPlain = s;
    }
    std::fflush(stdout);
  }

  void EndLive() {
    std::lock_guard<std::mutex> lock(OutputLock());
    ClearLive(false);
  }

 private:
  void ClearLive(bool bErase = true) {
    if (!m_bLive) return;
    std::printf(bErase ? "\r\x1b[2K" : "\n");
    m_bLive = false;
  }

  bool m_bTerminal;
  bool m_bLive = false;
  Clock::time_point m_lastPlain{};
  std::string m_strLastPlain;
};

std::string DescribeCall(const hostkit::Call& c) {
  std::string s = c.strName + "(";
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) s += ", ";
    if (const auto* n = std::get_if<int64_t>(&c.args[i])) s += std::to_string(*n);
    else if (const auto* t = std::get_if<std::u16string>(&c.args[i])) s += "\"" + Utf8(*t) + "\"";
    else if (std::holds_alternative<std::monostate>(c.args[i])) s += "null";
    else s += "...";
  }
  return s + ")";
}

int Fetch(Session& session, const DownloadInfo& info, Display& display) {
  const Settings& settings = session.GetSettings();
  std::error_code ec;
  fs::create_directories(settings.strOutputDir, ec);
  const std::string strTarget = (fs::path(settings.strOutputDir) / SafeFileName(info.strFileName, info.strUrl)).string();
  display.Line("downloading " + info.strUrl + "\n         to " + strTarget);
  TransferRequest r;
  r.strUrl = info.strUrl;
  r.strTarget = strTarget;
  r.strCookies = info.strCookies;
  r.strReferer = info.strReferer;
  r.headers = info.headers;
  const TransferResult result = Transfer(
      r, [&](const TransferProgress& p) { display.Live(FormatProgress(p, 30), p.nTotal > 0 && p.nDone >= p.nTotal); },
      [&](const std::string& s) { display.Line(s); });
  display.EndLive();
  if (result.status != TransferStatus::Done) {
    display.Line("transfer failed: " + result.strError);
    return kExitTransferFailed;
  }
  if (result.nResumedAt > 0) display.Line("resumed at byte " + std::to_string(result.nResumedAt));
  display.Line("sha256  " + result.strSha256 + "  " + strTarget);
  if (!info.strSha256.empty()) {
    if (info.strSha256 != result.strSha256) {
      display.Line("checksum MISMATCH: the site gave " + info.strSha256);
      return kExitChecksum;
    }
    display.Line("checksum OK (matches the site's)");
  }
  display.Line("saved " + strTarget);
  return kExitOk;
}

std::string DownloadXml(const Settings& s, const DownloadRequest& r) {
  const char* pRoot = r.bPremium ? "DownloadPremium" : "DownloadFree";
  std::string xml = std::string("<") + pRoot + "><Url>" + XmlEscape(r.strUrl) + "</Url><DownloadID>" +
                    std::to_string(r.nDownloadID) + "</DownloadID><FileIndex>0</FileIndex>";
  if (r.bPremium) {
    xml += "<Username>" + XmlEscape(s.strUser) + "</Username><Password>" + XmlEscape(s.strPassword) + "</Password>";
  }
  return xml + "<ZopsterData></ZopsterData><Refferer></Refferer><CallerID>zophost</CallerID><MoreData></MoreData></" +
         pRoot + ">";
}

}  // namespace

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void InstallCaptchaHandler(Session& session) {
  Session* pSession = &session;
  session.SetCaptchaHandler([pSession](uint32_t nID, const std::u16string& strImage, int32_t, std::u16string& strAnswer) {
    return AnswerCaptcha(pSession->GetSettings(), nID, strImage, strAnswer);
  });
}

int RunDownload(Session& session, const ZopsterView& zopster, const DownloadRequest& request) {
  hostkit::Host& host = session.Host();
  const Settings& settings = session.GetSettings();
  Display display;
  display.Line("zopster " + zopster.strName + " " + zopster.strVersion + " takes " + request.strUrl +
               (request.bPremium ? " (premium)" : " (free)"));
  host.SetDownloadState(request.nDownloadID, 0);  // active: the zopster may go on
  size_t nSeen = host.GetJournal().Calls().size();
  const std::u16string strXml = Utf16(DownloadXml(settings, request));
  const char16_t* pFunction = request.bPremium ? u"DownloadPremium" : u"DownloadFree";
  if (zopster.pZopster->InvokeZopster(pFunction, strXml.c_str(), nullptr, 0) != Z_OK) {
    display.Line("the plug-in refused the request");
    return kExitFailure;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(settings.nTimeoutSeconds);
  std::optional<Clock::time_point> waitEnds;
  int nExit = -1;
  while (nExit < 0) {
    if (Clock::now() > deadline) {
      display.Line("no outcome from the zopster within " + std::to_string(settings.nTimeoutSeconds) + " s");
      nExit = kExitTimeout;
      break;
    }
    const std::vector<hostkit::Call> calls = host.GetJournal().Calls();
    for (; nSeen < calls.size() && nExit < 0; ++nSeen) {
      const hostkit::Call& c = calls[nSeen];
      if (request.bTraceAll) display.Line("  callback " + DescribeCall(c));
      const bool bOurs = !c.args.empty() && std::holds_alternative<int64_t>(c.args[0]) &&
                         c.Number(0) == request.nDownloadID;
      if (c.strName == "RequestNewURL" || c.strName == "HandleUrlListXml" || c.strName == "RequestNewUrlXml") {
        display.Line("links from the zopster: " + Utf8(c.Text(0)));
        continue;
      }
      if (!bOurs) continue;
      if (c.strName == "UpdateDownloadStatus") {
        display.Line("status: " + Utf8(c.Text(1)));
      } else if (c.strName == "UpdateDownloadWaitTime") {
        waitEnds = Clock::now() + std::chrono::seconds(c.Number(1));
        display.Line("waiting time: " + std::to_string(c.Number(1)) + " s");
      } else if (c.strName == "DownloadError") {
        display.Line("error " + std::to_string(c.Number(2)) + ": " + Utf8(c.Text(3)) +
                     (c.Number(4) > 0 ? " (retry in " + std::to_string(c.Number(4)) + " s)" : ""));
        nExit = kExitZopsterError;
      } else if (c.strName == "DownloadBlocked") {
        display.Line("blocked: " + Utf8(c.Text(1)) + " (retry in " + std::to_string(c.Number(2)) + " s)");
        nExit = kExitZopsterError;
      } else if (c.strName == "PremiumRequired") {
        display.Line("premium required: " + Utf8(c.Text(1)) +
                     (c.Number(3) > 0 ? " (retry in " + std::to_string(c.Number(3)) + " s)" : ""));
        nExit = kExitPremiumRequired;
      } else if (c.strName == "UpdateDownloadInfo") {
        waitEnds.reset();
        DownloadInfo info;
        if (!ParseDownloadInfo(Utf8(c.Text(1)), info)) {
          display.Line("download info without a link: " + Utf8(c.Text(1)));
          nExit = kExitZopsterError;
        } else {
          nExit = Fetch(session, info, display);
        }
      }
    }
    if (nExit >= 0) break;
    if (waitEnds) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(*waitEnds - Clock::now()).count();
      if (left > 0) {
        display.Live("  waiting " + std::to_string(left) + " s ...");
      } else {
        display.EndLive();
        waitEnds.reset();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  display.EndLive();
  host.SetDownloadState(request.nDownloadID, 1);  // no longer active: a zopster still running stops
  return nExit;
}

}  // namespace zop::zophost
