// zophost: a command-line download manager that loads the zopsters plug-in
// exactly as a desktop host does. See `zophost --help`.
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/plugin_layout.h"
#include "zophost/download.h"
#include "zophost/session.h"
#include "zophost/settings_store.h"
#include "zophost/update_command.h"

namespace {

namespace fs = std::filesystem;
using namespace zop::zophost;

constexpr char kHelp[] = R"(zophost - download files through zopsters, and write zopsters

usage: zophost [OPTIONS] COMMAND [ARGS]

Downloading
  get URL... [-o DIR]      download each link through the zopster that accepts it:
                           free by default, premium with --user/--password
  info URL...              file information (name, size, checksum, online state)
  account ZOPSTER          account information for --user/--password (ZOPSTER:
                           name, identifier or file name)
  list                     the loaded zopsters: name, version, identifier,
                           pattern, limits, icon
  match URL...             which zopster takes each link
  update                   run the plug-in's update check, wait for it and show what
                           changed (zopsters, tools library, site lists)

Writing zopsters
  check FILE.cs            compile one zopster with the plug-in's settings; print
                           errors as file:line: error CSnnnn: text, then its metadata
  try FILE.cs URL          run a free download with that zopster alone, printing
                           every callback it makes
  encode FILE.cs [OUT]     write the enciphered FILE.ecs the plug-in ships
  new NAME                 write NAME.cs, a zopster skeleton that compiles

Settings and diagnostics
  reg ARGS...              read and write the registry store the plug-in reads:
                           $ZOP_REGISTRY_DIR, else $XDG_CONFIG_HOME/zophost/registry
  trace [-f]               print (and follow) the plug-in's trace

Options
  -o, --output DIR         where downloads go (default: the current folder)
  --user NAME              premium account user name
  --password TEXT          premium account password
  --captcha-cmd CMD        answer captchas with CMD IMAGE.png (first output line);
                           without it a terminal user is asked
  --plugin-dir DIR         the plug-in folder to run from (default
                           $XDG_DATA_HOME/zophost/plugin, deployed from the build)
  --timeout SECONDS        give up on a zopster that reports no outcome (600)
  -v, --verbose            print every callback of the plug-in
  -h, --help               this text

Settings file: $XDG_CONFIG_HOME/zophost/config, lines "key = value" with the keys
plugin-dir, output-dir, captcha-cmd, user, password, timeout.
Exit codes: 0 done, 1 failure, 2 usage, 3 no zopster for a link, 4 zopster error,
5 premium required, 6 timeout, 7 transfer failed, 8 checksum mismatch.
)";

int Usage(const std::string& strWhy) {
  std::fprintf(stderr, "zophost: %s (zophost --help)\n", strWhy.c_str());
  return kExitUsage;
}

std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Exec(const std::string& strTool, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(strTool.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(strTool.c_str(), argv.data());
  std::fprintf(stderr, "zophost: cannot run %s\n", strTool.c_str());
  return kExitFailure;
}

bool StartSession(Session& session) {
  std::string strError;
  if (session.Start(strError)) return true;
  std::fprintf(stderr, "zophost: %s\n", strError.c_str());
  return false;
}

int Get(Session& session, const std::vector<std::string>& urls, bool bTraceAll) {
  InstallCaptchaHandler(session);
  if (!StartSession(session)) return kExitFailure;
  const bool bPremium = !session.GetSettings().strUser.empty();
  int nWorst = kExitOk;
  uint32_t nID = 0;
  for (const std::string& url : urls) {
    const auto zopster = session.Find(url);
    if (!zopster) {
      std::printf("no zopster takes %s\n", url.c_str());
      nWorst = nWorst == kExitOk ? kExitNoZopster : nWorst;
      continue;
    }
    const int n = RunDownload(session, *zopster, {url, ++nID, bPremium, bTraceAll});
    if (n != kExitOk && nWorst == kExitOk) nWorst = n;
  }
  std::fflush(stdout);
  return nWorst;
}

int List(Session& session) {
  if (!StartSession(session)) return kExitFailure;
  const auto zopsters = session.Zopsters();
  std::printf("%-22s %-9s %-36s %5s %7s  %s\n", "NAME", "VERSION", "IDENTIFIER", "FREE", "PREMIUM", "PATTERN / ICON");
  for (const ZopsterView& v : zopsters) {
    std::printf("%-22s %-9s %-36s %5d %7d  %s\n", v.strName.c_str(), v.strVersion.c_str(), Utf8(v.strID).c_str(),
                v.nMaxFree, v.nMaxPremium, v.strRegEx.c_str());
    std::printf("%-22s %-9s %-36s %5s %7s  %s\n", "", "", "", "", "",
                v.strIcon.empty() ? "(no icon)" : v.strIcon.c_str());
  }
  std::printf("%zu zopster(s) in %s/Zopsters\n", zopsters.size(), session.GetSettings().strPluginDir.c_str());
  return kExitOk;
}

int Match(Session& session, const std::vector<std::string>& urls) {
  if (!StartSession(session)) return kExitFailure;
  int nExit = kExitOk;
  for (const std::string& url : urls) {
    const auto v = session.Find(url);
    std::printf("%s\t%s\n", url.c_str(), v ? (v->strName + " (" + Utf8(v->strID) + ")").c_str() : "-");
    if (!v) nExit = kExitNoZopster;
  }
  return nExit;
}

void PrintChildren(const std::string& strXml) {
  pugi::xml_document doc;
  if (!doc.load_string(strXml.c_str())) {
    std::printf("%s\n", strXml.c_str());
    return;
  }
  for (const pugi::xml_node n : doc.document_element().children()) {
    std::printf("  %-12s %s\n", n.name(), n.child_value());
  }
}

int Info(Session& session, const std::vector<std::string>& urls) {
  if (!StartSession(session)) return kExitFailure;
  int nExit = kExitOk;
  int nRequest = 0;
  for (const std::string& url : urls) {
    const auto v = session.Find(url);
    if (!v) {
      std::printf("%s: no zopster takes this link\n", url.c_str());
      nExit = kExitNoZopster;
      continue;
    }
    const std::string strRequest = std::to_string(++nRequest);
    auto& journal = session.Host().GetJournal();
    const size_t nBefore = journal.Count("SendFileInformation");
    const std::string xml = "<RequestFileInformation><Url>" + XmlEscape(url) + "</Url><RequestID>" + strRequest +
                            "</RequestID><Ref></Ref><CallerID>zophost</CallerID></RequestFileInformation>";
    v->pZopster->InvokeZopster(u"RequestFileInformation", Utf16(xml).c_str(), nullptr, 0);
    if (!journal.WaitFor("SendFileInformation", nBefore + 1,
                         std::chrono::seconds(session.GetSettings().nTimeoutSeconds))) {
      std::printf("%s: no file information from %s\n", url.c_str(), v->strName.c_str());
      nExit = kExitTimeout;
      continue;
    }
    std::printf("%s (%s):\n", url.c_str(), v->strName.c_str());
    PrintChildren(Utf8(journal.Calls("SendFileInformation")[nBefore].Text(0)));
  }
  return nExit;
}

std::optional<ZopsterView> FindByName(Session& session, const std::string& strWhich) {
  for (const ZopsterView& v : session.Zopsters()) {
    const std::string strStem = fs::path(v.strFile).stem().string();
    if (strcasecmp(v.strName.c_str(), strWhich.c_str()) == 0 || strcasecmp(Utf8(v.strID).c_str(), strWhich.c_str()) == 0 ||
        strcasecmp(strStem.c_str(), strWhich.c_str()) == 0) {
      return v;
    }
  }
  return std::nullopt;
}

int Account(Session& session, const std::string& strWhich) {
  if (!StartSession(session)) return kExitFailure;
  const auto v = FindByName(session, strWhich);
  if (!v) {
    std::printf("no zopster named %s (zophost list)\n", strWhich.c_str());
    return kExitNoZopster;
  }
  const Settings& s = session.GetSettings();
  const std::string xml = "<Account><Username>" + XmlEscape(s.strUser) + "</Username><Password>" +
                          XmlEscape(s.strPassword) + "</Password></Account>";
  std::vector<char16_t> buffer(65536);
  const auto n = v->pZopster->InvokeZopster(u"_GetAccountInfo", Utf16(xml).c_str(), buffer.data(),
                                            static_cast<int32_t>(buffer.size()));
  const std::string answer = Utf8(buffer.data());
  if (n != zop::Z_OK || answer.empty()) {
    std::printf("no account information from %s\n", v->strName.c_str());
    return kExitZopsterError;
  }
  std::printf("account at %s:\n", v->strName.c_str());
  PrintChildren(answer);
  pugi::xml_document doc;
  doc.load_string(answer.c_str());
  return std::string(doc.document_element().child_value("Valid")) == "0" ? kExitPremiumRequired : kExitOk;
}

// A plug-in folder of its own holding only this zopster, so nothing else
// the user has installed takes part.
Settings SoloSettings(Settings s, const std::string& strSource) {
  const fs::path dir = fs::temp_directory_path() / ("zophost-solo-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(zop::layout::ZopstersFolder(dir), ec);
  fs::copy_file(strSource, zop::layout::ZopstersFolder(dir) / fs::path(strSource).filename(), ec);
  s.strPluginDir = dir.string();
  s.strBundledDir = (dir / "none").string();
  return s;
}

struct SoloCleanup {
  std::string strDir;
  ~SoloCleanup() {
    std::error_code ec;
    fs::remove_all(strDir, ec);
  }
};

// The compiler's errors as the plug-in traced them: "Errors compiling NAME: "
// then "Line number L, Error Number: CSnnnn, 'TEXT;" per error.
int PrintCompileErrors(const std::string& strTrace, const std::string& strFile) {
  static const std::regex kError(R"(Line number (\d+), Error Number: (\w+), '(.*?);\r?\n)");
  int n = 0;
  for (std::sregex_iterator it(strTrace.begin(), strTrace.end(), kError), end; it != end; ++it) {
    std::printf("%s:%s: error %s: %s\n", strFile.c_str(), (*it)[1].str().c_str(), (*it)[2].str().c_str(),
                (*it)[3].str().c_str());
    ++n;
  }
  return n;
}

int Check(const Settings& base, const std::string& strFile) {
  if (!fs::exists(strFile)) return Usage("no file " + strFile);
  Session session(SoloSettings(base, strFile));
  SoloCleanup cleanup{session.GetSettings().strPluginDir};
  if (!StartSession(session)) return kExitFailure;
  const auto zopsters = session.Zopsters();
  if (zopsters.empty()) {
    const std::string strTrace = ReadFile(session.TracePath());
    if (PrintCompileErrors(strTrace.substr(strTrace.rfind("Errors compiling") == std::string::npos
                                               ? 0
                                               : strTrace.rfind("Errors compiling")),
                           strFile) == 0) {
      std::printf("%s: the plug-in did not load it (see zophost trace)\n", strFile.c_str());
    }
    return kExitFailure;
  }
  const ZopsterView& v = zopsters.front();
  std::printf("%s: compiled and loaded\n  name        %s\n  version     %s\n  identifier  %s\n  pattern     %s\n"
              "  homepage    %s\n  free/premium downloads  %d/%d\n  premium type %d\n",
              strFile.c_str(), v.strName.c_str(), v.strVersion.c_str(), Utf8(v.strID).c_str(), v.strRegEx.c_str(),
              v.strHomepage.c_str(), v.nMaxFree, v.nMaxPremium, v.nPremiumType);
  return kExitOk;
}

int Try(const Settings& base, const std::string& strFile, const std::string& strUrl) {
  if (!fs::exists(strFile)) return Usage("no file " + strFile);
  Session session(SoloSettings(base, strFile));
  SoloCleanup cleanup{session.GetSettings().strPluginDir};
  return Get(session, {strUrl}, true);
}

std::string NewGuid() {
  std::random_device rd;
  char sz[40];
  std::snprintf(sz, sizeof sz, "%08X-%04X-4%03X-%04X-%04X%08X", rd(), rd() & 0xFFFF, rd() & 0xFFF,
                0x8000 | (rd() & 0x3FFF), rd() & 0xFFFF, rd());
  return sz;
}

int New(const std::string& strName) {
  std::string strClass;
  for (char c : strName) {
    if (std::isalnum(static_cast<unsigned char>(c))) strClass += static_cast<char>(std::tolower(c));
  }
  if (strClass.empty() || std::isdigit(static_cast<unsigned char>(strClass[0]))) return Usage("a name needs letters");
  const std::string strPath = strName + ".cs";
  if (fs::exists(strPath)) return Usage(strPath + " exists already");
  std::ofstream out(strPath);
  out << "// The zopster for " << strName << ". Its class name is the file name without dots, in lower case.\n"
      << R"(using System;
using System.Collections.Specialized;
using RevividAzado;

namespace ZopsterNamespace
{
    public class )" << strClass << R"(
    {
        const string LinkPattern = @"^https?://(www\.)?example\.com/file/\w+";

        public string GetZopsterID() { return ")" << NewGuid() << R"("; }
        public string GetName() { return ")" << strName << R"("; }
        public string GetVersion() { return "1.0.0.0"; }
        public string GetRegEx() { return LinkPattern; }
        public string GetTOSLink() { return "https://example.com/tos"; }
        public string GetHomepage() { return "example.com"; }
        public string GetPremiumPage() { return "https://example.com/premium"; }
        public bool IsUseCompatibleView() { return false; }
        public int GetMaxConcurrentFreeDownloads() { return 1; }
        public int GetMaxConcurrentPremiumDownloads() { return 4; }
        public int GetPremiumType() { return 0; }
        public string GetIconBuffer() { return ""; }
        public string GetIconURL() { return "default"; }

        public bool IsRelevant(string URL, object unused1, object unused2)
        {
            return URL != null && System.Text.RegularExpressions.Regex.IsMatch(URL, LinkPattern);
        }
        public bool IsUseInVerify() { return true; }
        public bool IsUseInTrigger() { return true; }
        public bool IsSkipLinksInSite() { return false; }

        public void DownloadFree(uint DownloadID, string URL, int FileIndex, string ZopsterData, string Referrer,
                                 string CallerID, string MoreData, object unused)
        {
            try
            {
                var web = new CookieWebClient();
                Host.Status(DownloadID, "Opening the file page");
                string page = web.Get(URL);
                string link = Text.Absolute(URL, Text.Match(page, "id=\"download\" href=\"([^\"]+)\""));
                if (link.Length == 0) { Host.DownloadError(DownloadID, 1, "No download link on the page", 60); return; }
                Host.UpdateDownloadInfo(DownloadID, "<DownloadInfo><Url>" + System.Security.SecurityElement.Escape(link) +
                    "</Url><Cookies>" + System.Security.SecurityElement.Escape(web.Cookies.GetCookieHeader(new Uri(link))) +
                    "</Cookies><Referer>" + System.Security.SecurityElement.Escape(URL) + "</Referer></DownloadInfo>");
            }
            catch (Exception e)
            {
                Host.DownloadError(DownloadID, 3, "Site error: " + e.Message, 60);
            }
        }

        public void DownloadPremium(uint DownloadID, string URL, string Username, string Password, int FileIndex,
                                    string ZopsterData, string Referrer, string CallerID, string MoreData,
                                    string AccountExtraData, object unused)
        {
            Host.PremiumRequired(DownloadID, "Premium downloads are not written yet", GetPremiumType(), 0);
        }

        public string _GetAccountInfo(string Username, string Password, object unused)
        {
            return "<AccountInfo><Valid>0</Valid><Error>Not written yet</Error></AccountInfo>";
        }

        public void RequestFileInformation(string URL, string RequestID, string Ref, string CallerID, object unused)
        {
            Host.SendFileInformation("<FileInformation><RequestID>" + RequestID + "</RequestID><Status>Unknown</Status></FileInformation>");
        }
    }
}
)";
  if (!out.flush()) return kExitFailure;
  std::printf("wrote %s (class %s); try: zophost check %s\n", strPath.c_str(), strClass.c_str(), strPath.c_str());
  return kExitOk;
}

int Trace(const Settings& settings, bool bFollow) {
  const std::string strPath = settings.strStateDir + "/zophost-plugin.log";
  std::ifstream in(strPath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zophost: no trace yet at %s\n", strPath.c_str());
    return kExitFailure;
  }
  std::string line;
  for (;;) {
    while (std::getline(in, line)) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!bFollow) return kExitOk;
    in.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The plug-in's local service has one fixed address per folder; a folder of
// each run's own keeps two zophost runs from answering each other's helpers.
struct IpcFolder {
  IpcFolder() {
    if (std::getenv("ZOP_IPC_DIR") != nullptr) return;
    strDir = "/tmp/zophost-ipc-" + std::to_string(::getuid()) + "-" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove_all(strDir, ec);
    if (::mkdir(strDir.c_str(), 0700) != 0) {
      strDir.clear();
      return;
    }
    ::setenv("ZOP_IPC_DIR", strDir.c_str(), 1);
  }
  ~IpcFolder() {
    std::error_code ec;
    if (!strDir.empty()) fs::remove_all(strDir, ec);
  }
  std::string strDir;
};

}  // namespace

int main(int argc, char** argv) {
  UseSettingsStore();  // before anything opens the registry store
  IpcFolder ipc;
  Settings settings = DefaultSettings();
  std::vector<std::string> args;
  bool bTraceAll = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& target) -> bool {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    std::string strNumber;
    if (!args.empty() && args[0] == "reg") {
      args.push_back(a);  // everything after "reg" belongs to the registry tool
    } else if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    } else if (a == "-o" || a == "--output") {
      if (!value(settings.strOutputDir)) return Usage("missing folder after " + a);
    } else if (a == "--user") {
      if (!value(settings.strUser)) return Usage("missing name after --user");
    } else if (a == "--password") {
      if (!value(settings.strPassword)) return Usage("missing text after --password");
    } else if (a == "--captcha-cmd") {
      if (!value(settings.strCaptchaCmd)) return Usage("missing command after --captcha-cmd");
    } else if (a == "--plugin-dir") {
      if (!value(settings.strPluginDir)) return Usage("missing folder after --plugin-dir");
    } else if (a == "--timeout") {
      if (!value(strNumber) || std::atoi(strNumber.c_str()) <= 0) return Usage("--timeout needs seconds");
      settings.nTimeoutSeconds = std::atoi(strNumber.c_str());
    } else if (a == "-v" || a == "--verbose") {
      bTraceAll = true;
    } else if (a == "-f" && !args.empty() && args[0] == "trace") {
      args.push_back(a);
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return Usage("no command");
  const std::string cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "reg") return Exec(ZOPHOST_ZOPREG, rest);
  if (cmd == "encode") {
    if (rest.empty() || rest.size() > 2) return Usage("encode FILE.cs [OUT.ecs]");
    return Exec(ZOPHOST_ZOPENCODE, rest);
  }
  if (cmd == "new") return rest.size() == 1 ? New(rest[0]) : Usage("new NAME");
  if (cmd == "trace") return Trace(settings, !rest.empty() && rest[0] == "-f");
  if (cmd == "check") return rest.size() == 1 ? Check(settings, rest[0]) : Usage("check FILE.cs");
  if (cmd == "try") return rest.size() == 2 ? Try(settings, rest[0], rest[1]) : Usage("try FILE.cs URL");
  Session session(settings);
  if (cmd == "get") return rest.empty() ? Usage("get URL...") : Get(session, rest, bTraceAll);
  if (cmd == "info") return rest.empty() ? Usage("info URL...") : Info(session, rest);
  if (cmd == "account") return rest.size() == 1 ? Account(session, rest[0]) : Usage("account ZOPSTER");
  if (cmd == "list") return List(session);
  if (cmd == "match") return rest.empty() ? Usage("match URL...") : Match(session, rest);
  if (cmd == "update") return RunUpdate(session);
  return Usage("unknown command " + cmd);
}
