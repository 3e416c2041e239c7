// zophost: a command-line download manager that loads the zopsters plug-in
// exactly as a desktop host does. See `zophost --help`.
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/plugin_layout.h"
#include "zophost/accounts.h"
#include "zophost/download.h"
#include "zophost/run_guard.h"
#include "zophost/terminal.h"
#include "zophost/session.h"
#include "zophost/settings_store.h"
#include "zophost/update_command.h"

namespace {

namespace fs = std::filesystem;
using namespace zop::zophost;

constexpr char kVersion[] = "zophost " ZOP_PRODUCT_VERSION;  // the project's version (CMakeLists.txt)

// Its list of exit codes has to stay in step with ExitCode in exit_codes.h; -h prints it verbatim.
constexpr char kHelp[] = R"(zophost - download files through zopsters, and write zopsters

usage: zophost [OPTIONS] COMMAND [ARGS]

Downloading
  get URL... [-a FILE]     download each link through the zopster that accepts it:
                           free, or premium when an account is known (below)
  info URL...              file information (name, size, checksum, online state)
  account ZOPSTER          account information (ZOPSTER: name, identifier or
                           file name)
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
  -a, --input FILE         more links, one a line, from FILE ("-": standard input)
  -j, --jobs N             downloads at once (1); each zopster's own limit of
                           concurrent free/premium downloads is kept
  --retries N              try a download again, after the time the zopster asks
                           for, up to N times (0)
  --overwrite              replace a file of the same name (default: save as
                           "name (1).ext")
  --rate-limit RATE        bytes per second per download (suffix k, M, G)
  --user NAME              premium account user name for every zopster
  --password TEXT          its password (visible to other users: prefer the
                           accounts file, ZOPHOST_PASSWORD or the prompt)
  --captcha-cmd CMD        answer captchas with CMD IMAGE.png (first output line);
                           without it a terminal user is asked
  --plugin-dir DIR         the plug-in folder to run from (default
                           $XDG_DATA_HOME/zophost/plugin, deployed from the
                           installed or built plug-in files)
  --timeout SECONDS        give up on a download that reports no outcome (600)
  --call-timeout SECONDS   end the run when one call into a zopster (IsRelevant,
                           a getter) does not return (60, at most --timeout)
  --no-isolation           run the zopsters in zophost's own process instead of
                           the sandboxed zopster host (see Isolation below)
  --isolation              run them in the zopster host (the default)
  --json                   list, match, info and get print JSON on standard output
  -v, --verbose            print every callback of the plug-in
  --version                the version
  -h, --help               this text

Accounts: $XDG_CONFIG_HOME/zophost/accounts (mode 600), sections "[ZOPSTER]" with
"user = ..." and "password = ..."; or ZOPHOST_USER and ZOPHOST_PASSWORD; a
missing password is asked for without echo.
Settings file: $XDG_CONFIG_HOME/zophost/config, lines "key = value" with the keys
plugin-dir, output-dir, captcha-cmd, user, password, timeout, isolation (on, off).
Isolation: zopsters run in a separate, sandboxed zopster host process that
cannot end or hang zophost, read your files or start programs. Order: the
command line, the settings file, the plug-in's IsolateZopsters value in the
registry store (zophost reg), else on.
Temporary files: $XDG_RUNTIME_DIR/zophost/run-PID (without XDG_RUNTIME_DIR:
$TMPDIR/zophost-UID or /tmp/zophost-UID), removed when the run ends.
Exit codes: 0 done, 1 failure (plug-in, disk), 2 usage, 3 no zopster for a link,
4 zopster error, 5 premium required, 6 no outcome in time, 7 transfer failed,
8 size or checksum mismatch (file kept as .part), 9 a zopster call did not return,
10 a zopster ended the process, 128+N ended by signal N.
)";

// Writes the reason with a pointer to --help on standard error and returns kExitUsage, so every
// caller can end with return Usage(...).
int Usage(const std::string& strWhy) {
  std::fprintf(stderr, "zophost: %s (zophost --help)\n", strWhy.c_str());
  return kExitUsage;
}

// A file that cannot be opened reads as an empty string, which in Check simply matches no compile
// errors.
std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a tool of the build as a child and passes its status on; the run's
// own folder is removed afterwards, which replacing this process would skip.
int Spawn(const std::string& strTool, const std::vector<std::string>& args) {
  // posix_spawn needs a null-terminated array of mutable char pointers; the strings stay owned by
  // strTool and args, which outlive the call.
  std::vector<char*> argv{const_cast<char*>(strTool.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, strTool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "zophost: cannot run %s\n", strTool.c_str());
    return kExitFailure;
  }
  int status = 0;
  // Waits again when a signal interrupts waitpid, so status is only read once the child has really
  // changed state.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal maps to 128 plus the signal number, as a shell reports it; any
  // other non-exit state becomes kExitFailure.
  if (WIFSIGNALED(status)) return kExitSignal + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
}

// The session's start error goes through Printable to standard error; callers turn false into
// kExitFailure.
bool StartSession(Session& session) {
  std::string strError;
  if (session.Start(strError)) return true;
  std::fprintf(stderr, "zophost: %s\n", Printable(strError).c_str());
  return false;
}

int Get(Session& session, const std::vector<std::string>& urls, bool bTraceAll) {
  // The captcha handler goes in before the session starts, and accounts are read from the
  // session's settings afterwards; the lambda looks each zopster up in them when RunBatch asks.
  InstallCaptchaHandler(session);
  if (!StartSession(session)) return kExitFailure;
  const Accounts accounts(session.GetSettings());
  return RunBatch(
      session, urls, [&](const ZopsterView& z) { return accounts.For(z); }, bTraceAll);
}

// Short alias, so the many printf calls below pass every zopster-supplied text through Printable.
std::string P(const std::string& s) { return Printable(s); }

// One JSON object per zopster: the identifier is converted with Utf8 first, and the two limits and
// the premium type go out as bare numbers, not strings.
std::string JsonView(const ZopsterView& v) {
  return "{\"name\": " + JsonString(v.strName) + ", \"version\": " + JsonString(v.strVersion) +
         ", \"id\": " + JsonString(Utf8(v.strID)) + ", \"pattern\": " + JsonString(v.strRegEx) +
         ", \"pattern_error\": " + JsonString(v.strPatternError) + ", \"file\": " + JsonString(v.strFile) +
         ", \"icon\": " + JsonString(v.strIcon) + ", \"homepage\": " + JsonString(v.strHomepage) +
         ", \"max_free\": " + std::to_string(v.nMaxFree) + ", \"max_premium\": " + std::to_string(v.nMaxPremium) +
         ", \"premium_type\": " + std::to_string(v.nPremiumType) + "}";
}

// "[\n  a,\n  b\n]" of JSON values.
std::string JsonArray(const std::vector<std::string>& items) {
  // An empty list yields "[\n]".
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i > 0 ? ",\n  " : "\n  ") + items[i];
  return s + "\n]";
}

// With --json the whole list is one array. Otherwise each zopster takes two or three table lines:
// its row, a pattern error line when there is one, and its icon or "(no icon)".
int List(Session& session) {
  if (!StartSession(session)) return kExitFailure;
  const auto zopsters = session.Zopsters();
  if (session.GetSettings().bJson) {
    std::vector<std::string> items;
    for (const ZopsterView& v : zopsters) items.push_back(JsonView(v));
    std::printf("%s\n", JsonArray(items).c_str());
    return kExitOk;
  }
  std::printf("%-22s %-9s %-36s %5s %7s  %s\n", "NAME", "VERSION", "IDENTIFIER", "FREE", "PREMIUM", "PATTERN / ICON");
  for (const ZopsterView& v : zopsters) {
    std::printf("%-22s %-9s %-36s %5d %7d  %s\n", P(v.strName).c_str(), P(v.strVersion).c_str(),
                P(Utf8(v.strID)).c_str(), v.nMaxFree, v.nMaxPremium, P(v.strRegEx).c_str());
    if (!v.strPatternError.empty()) {
      std::printf("%-22s %-9s %-36s %5s %7s  pattern does not compile (%s): takes no links\n", "", "", "", "", "",
                  P(v.strPatternError).c_str());
    }
    std::printf("%-22s %-9s %-36s %5s %7s  %s\n", "", "", "", "", "",
                v.strIcon.empty() ? "(no icon)" : P(v.strIcon).c_str());
  }
  // The count line names the Zopsters subfolder of the plug-in folder in use.
  std::printf("%zu zopster(s) in %s/Zopsters\n", zopsters.size(), P(session.GetSettings().strPluginDir).c_str());
  return kExitOk;
}

// Zopsters whose pattern cannot be read are named once, on standard error.
void WarnAboutPatterns(Session& session) {
  for (const ZopsterView& v : session.Zopsters()) {
    if (v.strPatternError.empty()) continue;
    std::fprintf(stderr, "zophost: the pattern of zopster %s does not compile (%s); it takes no links\n",
                 P(v.strName).c_str(), P(v.strPatternError).c_str());
  }
}

// Any link that no zopster takes sets the status to kExitNoZopster for the whole run. It is never
// reset, so later matches cannot hide it. A note built from the declined list goes to standard
// error whenever Find fills it.
int Match(Session& session, const std::vector<std::string>& urls) {
  if (!StartSession(session)) return kExitFailure;
  WarnAboutPatterns(session);
  int nExit = kExitOk;
  std::vector<std::string> items;
  for (const std::string& url : urls) {
    std::vector<std::string> declined;
    const auto v = session.Find(url, &declined);
    if (!v) nExit = kExitNoZopster;
    if (!declined.empty()) {
      std::fprintf(stderr, "zophost: no zopster takes %s%s\n", P(url).c_str(), P(DeclinedNote(declined)).c_str());
    }
    if (session.GetSettings().bJson) {
      // null stands for a link that no zopster took.
      items.push_back("{\"url\": " + JsonString(url) + ", \"zopster\": " + (v ? JsonView(*v) : "null") + "}");
    } else {
      // Tab-separated: the link, then "name (identifier)" or "-".
      std::printf("%s\t%s\n", P(url).c_str(), v ? P(v->strName + " (" + Utf8(v->strID) + ")").c_str() : "-");
    }
  }
  if (session.GetSettings().bJson) std::printf("%s\n", JsonArray(items).c_str());
  return nExit;
}

// Prints each direct child of the root element as its name and text; a string that does not parse
// as XML is printed whole instead.
void PrintChildren(const std::string& strXml) {
  pugi::xml_document doc;
  if (!doc.load_string(strXml.c_str())) {
    std::printf("%s\n", P(strXml).c_str());
    return;
  }
  for (const pugi::xml_node n : doc.document_element().children()) {
    std::printf("  %-12s %s\n", P(n.name()).c_str(), P(n.child_value()).c_str());
  }
}

// Flattens the root's direct children into one JSON object; the comma goes in once s holds more
// than "{". For example, <F><Name>a</Name><Size>5</Size></F> gives {"Name": "a", "Size": "5"}.
// Repeated element names become repeated keys, and unparsable text is kept under "raw".
std::string JsonChildren(const std::string& strXml) {
  pugi::xml_document doc;
  if (!doc.load_string(strXml.c_str())) return "{\"raw\": " + JsonString(strXml) + "}";
  std::string s = "{";
  for (const pugi::xml_node n : doc.document_element().children()) {
    if (s.size() > 1) s += ", ";
    s += JsonString(n.name()) + ": " + JsonString(n.child_value());
  }
  return s + "}";
}

// Each link that a zopster takes gets the next RequestID, starting at 1. The status ends as the
// kind of the last failure, kExitNoZopster or kExitTimeout, since a later failure overwrites an
// earlier one.
int Info(Session& session, const std::vector<std::string>& urls) {
  if (!StartSession(session)) return kExitFailure;
  const bool bJson = session.GetSettings().bJson;
  int nExit = kExitOk;
  int nRequest = 0;
  std::vector<std::string> items;
  for (const std::string& url : urls) {
    std::vector<std::string> declined;
    const auto v = session.Find(url, &declined);
    std::string strError, strXml;
    if (!v) {
      strError = "no zopster takes this link" + DeclinedNote(declined);
      nExit = kExitNoZopster;
    } else {
      const std::string strRequest = std::to_string(++nRequest);
      auto& journal = session.Host().GetJournal();
      // The count is taken before the call, so an answer sent while InvokeZopster is still running
      // still counts as the new one.
      const size_t nBefore = journal.Count("SendFileInformation");
      const std::string xml = "<RequestFileInformation><Url>" + XmlEscape(url) + "</Url><RequestID>" + strRequest +
                              "</RequestID><Ref></Ref><CallerID>zophost</CallerID></RequestFileInformation>";
      {
        ZopsterCall call(v->strName, "RequestFileInformation", session.GetSettings().nCallTimeoutSeconds);
        v->pZopster->InvokeZopster(u"RequestFileInformation", Utf16(xml).c_str(), nullptr, 0);
      }
      // Waits up to --timeout for one more SendFileInformation than before; the entry at index
      // nBefore is the first that arrived after the request.
      if (!journal.WaitFor("SendFileInformation", nBefore + 1,
                           std::chrono::seconds(session.GetSettings().nTimeoutSeconds))) {
        strError = "no file information from " + v->strName;
        nExit = kExitTimeout;
      } else {
        // Text(0) is the call's first argument, the information XML.
        strXml = Utf8(journal.Calls("SendFileInformation")[nBefore].Text(0));
      }
    }
    if (bJson) {
      items.push_back("{\"url\": " + JsonString(url) + ", \"zopster\": " + (v ? JsonString(v->strName) : "null") +
                      ", \"error\": " + (strError.empty() ? "null" : JsonString(strError)) +
                      ", \"information\": " + (strXml.empty() ? "null" : JsonChildren(strXml)) + "}");
    } else if (!strError.empty()) {
      std::printf("%s: %s\n", P(url).c_str(), P(strError).c_str());
    } else {
      std::printf("%s (%s):\n", P(url).c_str(), P(v->strName).c_str());
      PrintChildren(strXml);
    }
  }
  if (bJson) std::printf("%s\n", JsonArray(items).c_str());
  return nExit;
}

// Returns the first zopster, in Zopsters() order, that NamesZopster accepts for the given text.
std::optional<ZopsterView> FindByName(Session& session, const std::string& strWhich) {
  for (const ZopsterView& v : session.Zopsters()) {
    if (NamesZopster(v, strWhich)) return v;
  }
  return std::nullopt;
}

int Account(Session& session, const std::string& strWhich) {
  if (!StartSession(session)) return kExitFailure;
  const auto v = FindByName(session, strWhich);
  if (!v) {
    std::printf("no zopster named %s (zophost list)\n", P(strWhich).c_str());
    return kExitNoZopster;
  }
  // A missing account for the zopster is a usage problem (kExitUsage), not a zopster error.
  const auto account = Accounts(session.GetSettings()).For(*v);
  if (!account) {
    std::printf("no account for %s: give --user, ZOPHOST_USER or a section in %s\n", P(v->strName).c_str(),
                AccountsPath().c_str());
    return kExitUsage;
  }
  const std::string xml = "<Account><Username>" + XmlEscape(account->strUser) + "</Username><Password>" +
                          XmlEscape(account->strPassword) + "</Password></Account>";
  // The zopster writes its answer into this buffer of 65536 UTF-16 units, and Utf8 then reads the
  // buffer as text.
  std::vector<char16_t> buffer(65536);
  zop::ZRESULT n = zop::Z_FAIL;
  {
    // The helper process has its own answer time-out; the call is covered too.
    ZopsterCall call(v->strName, "_GetAccountInfo", session.GetSettings().nTimeoutSeconds);
    n = v->pZopster->InvokeZopster(u"_GetAccountInfo", Utf16(xml).c_str(), buffer.data(),
                                   static_cast<int32_t>(buffer.size()));
  }
  const std::string answer = Utf8(buffer.data());
  // A failing result and an empty answer both count as no information.
  if (n != zop::Z_OK || answer.empty()) {
    std::printf("no account information from %s\n", P(v->strName).c_str());
    return kExitZopsterError;
  }
  std::printf("account at %s:\n", P(v->strName).c_str());
  PrintChildren(answer);
  // Only a Valid element whose text is exactly "0" gives kExitPremiumRequired; a missing element,
  // or an answer that does not parse, yields kExitOk.
  pugi::xml_document doc;
  doc.load_string(answer.c_str());
  return std::string(doc.document_element().child_value("Valid")) == "0" ? kExitPremiumRequired : kExitOk;
}

// A plug-in folder of its own holding only this zopster, so nothing else
// the user has installed takes part.
Settings SoloSettings(Settings s, const std::string& strSource) {
  // The solo folder sits under this run's folder and is emptied first, so no file from an earlier
  // solo folder joins in. Errors go to ec and are not checked.
  const fs::path dir = fs::path(RunFolder()) / "solo";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(zop::layout::ZopstersFolder(dir), ec);
  fs::copy_file(strSource, zop::layout::ZopstersFolder(dir) / fs::path(strSource).filename(), ec);
  s.strPluginDir = dir.string();
  // strBundledDir points at a subfolder that this function never creates.
  s.strBundledDir = (dir / "none").string();
  return s;
}

struct SoloCleanup {
  std::string strDir;
  // Removes the solo folder on every return path of Check and Try, early failures included.
  ~SoloCleanup() {
    std::error_code ec;
    fs::remove_all(strDir, ec);
  }
};

// The compiler's errors as the plug-in traced them: "Errors compiling NAME: "
// then "Line number L, Error Number: CSnnnn, 'TEXT;" per error.
int PrintCompileErrors(const std::string& strTrace, const std::string& strFile) {
  // .*? stops at the first ";" followed by a line end, so "Line number 12, Error Number: CS1002,
  // '; expected;\n" prints as FILE:12: error CS1002: ; expected.
  static const std::regex kError(R"(Line number (\d+), Error Number: (\w+), '(.*?);\r?\n)");
  int n = 0;
  for (std::sregex_iterator it(strTrace.begin(), strTrace.end(), kError), end; it != end; ++it) {
    std::printf("%s:%s: error %s: %s\n", strFile.c_str(), (*it)[1].str().c_str(), (*it)[2].str().c_str(),
                (*it)[3].str().c_str());
    ++n;
  }
  // Returns how many errors were printed; Check uses zero to print its fallback message.
  return n;
}

int Check(const Settings& base, const std::string& strFile) {
  if (!fs::exists(strFile)) return Usage("no file " + strFile);
  Session session(SoloSettings(base, strFile));
  SoloCleanup cleanup{session.GetSettings().strPluginDir};
  if (!StartSession(session)) return kExitFailure;
  const auto zopsters = session.Zopsters();
  // No zopster loaded means the file was not loaded from the solo folder. The search starts at the
  // last "Errors compiling", so only the latest compile's errors print; without that text the
  // whole trace is searched.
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
  // The solo folder holds only this one file, so the first zopster is the one being checked.
  const ZopsterView& v = zopsters.front();
  std::printf(
      "%s: compiled and loaded\n  name        %s\n  version     %s\n  identifier  %s\n  pattern     %s\n"
      "  homepage    %s\n  free/premium downloads  %d/%d\n  premium type %d\n",
      strFile.c_str(), v.strName.c_str(), v.strVersion.c_str(), Utf8(v.strID).c_str(), v.strRegEx.c_str(),
      v.strHomepage.c_str(), v.nMaxFree, v.nMaxPremium, v.nPremiumType);
  return kExitOk;
}

int Try(const Settings& base, const std::string& strFile, const std::string& strUrl) {
  if (!fs::exists(strFile)) return Usage("no file " + strFile);
  Session session(SoloSettings(base, strFile));
  SoloCleanup cleanup{session.GetSettings().strPluginDir};
  // Try is a get of one link in the solo folder, with every callback printed.
  return Get(session, {strUrl}, true);
}

std::string NewGuid() {
  // Builds a random identifier in the version 4 layout. The third group starts with 4, and 0x8000
  // with the 0x3FFF mask forces the fourth group's top bits to binary 10. The last group joins
  // four hex digits and eight.
  std::random_device rd;
  char sz[40];
  std::snprintf(sz, sizeof sz, "%08X-%04X-4%03X-%04X-%04X%08X", rd(), rd() & 0xFFFF, rd() & 0xFFF,
                0x8000 | (rd() & 0x3FFF), rd() & 0xFFFF, rd());
  return sz;
}

int New(const std::string& strName) {
  std::string strClass;
  // The class name keeps only letters and digits, in lower case, so "My File-2" becomes "myfile2".
  // An empty result, or one that starts with a digit, is refused.
  for (char c : strName) {
    if (std::isalnum(static_cast<unsigned char>(c))) strClass += static_cast<char>(std::tolower(c));
  }
  if (strClass.empty() || std::isdigit(static_cast<unsigned char>(strClass[0]))) return Usage("a name needs letters");
  const std::string strPath = strName + ".cs";
  // An existing file is never replaced.
  if (fs::exists(strPath)) return Usage(strPath + " exists already");
  std::ofstream out(strPath);
  // The name and the class name are spliced between raw string pieces, together with a fresh
  // identifier from NewGuid.
  out << "// The zopster for " << strName << ". Its class name is the file name without dots, in lower case.\n"
      << R"(using System;
using System.Collections.Specialized;
using RevividAzado;

namespace ZopsterNamespace
{
    public class )"
      << strClass << R"(
    {
        const string LinkPattern = @"^https?://(www\.)?example\.com/file/\w+";

        public string GetZopsterID() { return ")"
      << NewGuid() << R"("; }
        public string GetName() { return ")"
      << strName << R"("; }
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
  // A failed flush means the file could not be written, and that is reported only through
  // kExitFailure.
  if (!out.flush()) return kExitFailure;
  std::printf("wrote %s (class %s); try: zophost check %s\n", strPath.c_str(), strClass.c_str(), strPath.c_str());
  return kExitOk;
}

int Trace(const Settings& settings, bool bFollow) {
  // The plug-in's trace is read from the state folder, as zophost-plugin.log.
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

// "500k", "2M", "1G": bytes per second; 0 when unreadable.
int64_t ParseRate(const std::string& s) {
  // strtod reads the number and leaves pEnd at the unit. "500k" gives 512000, "1.5M" gives 1572864
  // and "2" gives 2. "2MB", "abc", "0" and negatives give 0, which Main reports as a usage error.
  char* pEnd = nullptr;
  const double d = std::strtod(s.c_str(), &pEnd);
  if (pEnd == s.c_str() || d <= 0) return 0;
  const std::string strUnit = pEnd;
  double dFactor = 1;
  if (strUnit == "k" || strUnit == "K")
    dFactor = 1024;
  else if (strUnit == "m" || strUnit == "M")
    dFactor = 1024.0 * 1024;
  else if (strUnit == "g" || strUnit == "G")
    dFactor = 1024.0 * 1024 * 1024;
  else if (!strUnit.empty())
    return 0;
  return static_cast<int64_t>(d * dFactor);
}

// Links from a file (or "-": standard input), one a line; blank lines and
// "#" comments skipped.
bool ReadLinks(const std::string& strPath, std::vector<std::string>& links) {
  std::ifstream file;
  std::istream* pIn = &std::cin;
  if (strPath != "-") {
    file.open(strPath);
    if (!file) return false;
    pIn = &file;
  }
  std::string line;
  while (std::getline(*pIn, line)) {
    // Leading and trailing spaces, tabs and carriage returns are trimmed. A line that is blank
    // after that, or whose first other character is "#", is skipped. Only a file that cannot be
    // opened returns false; standard input always gives true.
    const auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
    links.push_back(line);
  }
  return true;
}

int PositiveNumber(const std::string& s) {
  // Accepts 1 to 999999 in decimal with nothing after the digits: "12" gives 12, while "", "0",
  // "-3", "12a" and "1000000" all give 0.
  char* pEnd = nullptr;
  const long n = std::strtol(s.c_str(), &pEnd, 10);
  return *pEnd == 0 && n > 0 && n < 1000000 ? static_cast<int>(n) : 0;
}

int Main(int argc, char** argv) {
  UseSettingsStore();  // before anything opens the registry store
  Settings settings = DefaultSettings();
  std::vector<std::string> args, inputs;
  bool bTraceAll = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and steps past it; false when the option is
    // the last argument.
    auto value = [&](std::string& target) -> bool {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    std::string strValue;
    // Once "reg" is the command, every later argument, options included, goes to the registry tool
    // unparsed; options before it are still read here.
    if (!args.empty() && args[0] == "reg") {
      args.push_back(a);  // everything after "reg" belongs to the registry tool
    } else if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    } else if (a == "--version") {
      std::printf("%s\n", kVersion);
      return kExitOk;
    } else if (a == "-o" || a == "--output") {
      if (!value(settings.strOutputDir)) return Usage("missing folder after " + a);
    } else if (a == "-a" || a == "--input") {
      if (!value(strValue)) return Usage("missing file after " + a);
      inputs.push_back(strValue);
    } else if (a == "-j" || a == "--jobs") {
      // The assignment inside the test stores the parsed count. A 0 from PositiveNumber both marks
      // the value as bad and rejects it.
      if (!value(strValue) || (settings.nJobs = PositiveNumber(strValue)) == 0) return Usage(a + " needs a number");
    } else if (a == "--retries") {
      // "0" is accepted explicitly because PositiveNumber rejects it; atoi then reads the checked
      // text.
      if (!value(strValue) || (strValue != "0" && PositiveNumber(strValue) == 0))
        return Usage("--retries needs a number");
      settings.nRetries = std::atoi(strValue.c_str());
    } else if (a == "--overwrite") {
      settings.bOverwrite = true;
    } else if (a == "--rate-limit") {
      if (!value(strValue) || (settings.nRateLimit = ParseRate(strValue)) == 0) {
        return Usage("--rate-limit needs bytes per second (e.g. 500k, 2M)");
      }
    } else if (a == "--no-isolation" || a == "--isolation") {
      // When both options are given, the later one wins.
      settings.isolate = a == "--isolation";
    } else if (a == "--json") {
      settings.bJson = true;
    } else if (a == "--user") {
      if (!value(settings.strUser)) return Usage("missing name after --user");
    } else if (a == "--password") {
      if (!value(settings.strPassword)) return Usage("missing text after --password");
      // The warning is printed as soon as the option is read, and the password is still used.
      std::fprintf(stderr,
                   "zophost: warning: a password on the command line can be read by other users; use %s, "
                   "ZOPHOST_PASSWORD or the prompt\n",
                   AccountsPath().c_str());
    } else if (a == "--captcha-cmd") {
      if (!value(settings.strCaptchaCmd)) return Usage("missing command after --captcha-cmd");
    } else if (a == "--plugin-dir") {
      if (!value(settings.strPluginDir)) return Usage("missing folder after --plugin-dir");
    } else if (a == "--timeout") {
      if (!value(strValue) || (settings.nTimeoutSeconds = PositiveNumber(strValue)) == 0) {
        return Usage("--timeout needs seconds");
      }
    } else if (a == "--call-timeout") {
      if (!value(strValue) || (settings.nCallTimeoutSeconds = PositiveNumber(strValue)) == 0) {
        return Usage("--call-timeout needs seconds");
      }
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
  // --timeout bounds every wait on a zopster, one call included.
  settings.nCallTimeoutSeconds = std::min(settings.nCallTimeoutSeconds, settings.nTimeoutSeconds);
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Links from -a files go after the command's own arguments, so they also count in the argument
  // checks of commands such as "account ZOPSTER", which wants exactly one.
  for (const std::string& strInput : inputs) {
    if (!ReadLinks(strInput, rest)) return Usage("cannot read links from " + strInput);
  }
  std::string strError;
  // Every command, reg and new included, runs only after StartRun succeeds.
  if (!StartRun(strError)) {
    std::fprintf(stderr, "zophost: %s\n", strError.c_str());
    return kExitFailure;
  }
  // reg and encode are separate build tools, run as children with the remaining arguments
  // unchanged; their status becomes zophost's.
  if (cmd == "reg") return Spawn(ToolPath(ZOPHOST_ZOPREG), rest);
  if (cmd == "encode") {
    if (rest.empty() || rest.size() > 2) return Usage("encode FILE.cs [OUT.ecs]");
    return Spawn(ToolPath(ZOPHOST_ZOPENCODE), rest);
  }
  if (cmd == "new") return rest.size() == 1 ? New(rest[0]) : Usage("new NAME");
  if (cmd == "trace") return Trace(settings, !rest.empty() && rest[0] == "-f");
  if (cmd == "check") return rest.size() == 1 ? Check(settings, rest[0]) : Usage("check FILE.cs");
  if (cmd == "try") return rest.size() == 2 ? Try(settings, rest[0], rest[1]) : Usage("try FILE.cs URL");
  // check and try build their own Session from solo settings above; this shared one serves the
  // remaining commands.
  Session session(settings);
  if (cmd == "get") return rest.empty() ? Usage("get URL...") : Get(session, rest, bTraceAll);
  if (cmd == "info") return rest.empty() ? Usage("info URL...") : Info(session, rest);
  if (cmd == "account") return rest.size() == 1 ? Account(session, rest[0]) : Usage("account ZOPSTER");
  if (cmd == "list") return List(session);
  if (cmd == "match") return rest.empty() ? Usage("match URL...") : Match(session, rest);
  if (cmd == "update") return RunUpdate(session);
  return Usage("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  const int nStatus = Main(argc, argv);
  // Every command's status, usage errors included, comes back here, so MarkOwnExit runs before
  // main returns it.
  MarkOwnExit();
  return nStatus;
}
