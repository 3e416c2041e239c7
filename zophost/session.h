// One run of the host: the plug-in folder deployed from the built runtime
// files, the module loaded and started exactly as a desktop host does, the
// load scan waited for, and the zopsters it registered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/host.h"
#include "zophost/pattern.h"
#include "zop/IZopster.h"

namespace zop::zophost {

struct Settings {
  std::string strPluginDir;   // the plug-in folder the host runs from
  std::string strRuntimeDir;  // where the built module and assemblies come from
  std::string strBundledDir;  // zopsters shipped with the host (copied in once)
  std::string strStateDir;    // the host's own files: trace, captchas
  std::string strOutputDir = ".";
  std::string strCaptchaCmd;
  std::string strUser;
  std::string strPassword;
  int nTimeoutSeconds = 600;
  int nCallTimeoutSeconds = 60;  // one call into a zopster (IsRelevant, a getter)
  bool bVerbose = false;         // print every callback as it arrives
  bool bOverwrite = false;       // replace files of the same name in the output folder
  int64_t nRateLimit = 0;        // bytes per second per download; 0: none
  int nRetries = 0;              // retries of a download the zopster asks to retry later
  int nJobs = 1;                 // downloads at once
  bool bJson = false;            // machine-readable output
  // Zopsters in the sandboxed zopster host (true) or in zophost's process;
  // none: the registry store's IsolateZopsters value, else on
  // (IsolationForStart).
  std::optional<bool> isolate;
};

// Reads $XDG_CONFIG_HOME/zophost/config ("key = value" lines) over the
// defaults; the command line overrides it afterwards.
Settings DefaultSettings();

struct ZopsterView {
  std::u16string strID;
  IZopster* pZopster = nullptr;
  std::string strName, strVersion, strRegEx, strFile, strIcon, strHomepage;
  int nMaxFree = 0, nMaxPremium = 0, nPremiumType = 0;
  std::string strPatternError;  // why the pattern cannot be read; empty when it can
};

class Session {
 public:
  explicit Session(Settings settings);
  ~Session();

  // Deploys, loads and starts the plug-in and runs the load scan; false with
  // a message when the plug-in cannot be started.
  bool Start(std::string& strError, bool bWaitForScan = true);
  // Makes the plug-in folder ready without loading anything (Start does it too).
  bool Deploy(std::string& strError);
  std::vector<ZopsterView> Zopsters() const;
  // The zopster whose pattern and IsRelevant accept the link. A pattern
  // that cannot be read takes no links (Zopsters() tells why). pDeclined
  // receives the names of zopsters whose pattern matched but whose
  // IsRelevant said no or failed.
  std::optional<ZopsterView> Find(const std::string& strUrl, std::vector<std::string>* pDeclined = nullptr) const;
  hostkit::Host& Host() { return *m_pHost; }
  const Settings& GetSettings() const { return m_settings; }
  void SetCaptchaHandler(decltype(hostkit::HostScript::captchaHandler) handler);
  std::string TracePath() const;

 private:
  bool LoadPlugin(std::string& strError);
  bool WaitForScan();
  const LinkPattern& Pattern(const ZopsterView& v) const;
  void StartTracer();

  Settings m_settings;
  hostkit::HostScript m_script;
  std::unique_ptr<hostkit::Host> m_pHost;
  std::string m_strSentinel;
  mutable std::map<std::u16string, LinkPattern> m_patterns;
  mutable std::mutex m_lock;
};

// Why no zopster took a link, to follow "no zopster takes ...": names the
// zopsters that declined it (a zopster whose IsRelevant fails, e.g. in the
// zopster host, declines); empty when none did.
std::string DeclinedNote(const std::vector<std::string>& declined);

// A companion tool installed (and built) beside zophost.
std::string ToolPath(const char* pName);

// True when strWhich is the zopster's name, identifier or file name without
// extension (any case).
bool NamesZopster(const ZopsterView& v, const std::string& strWhich);

std::string Utf8(const std::u16string& s);
std::u16string Utf16(const std::string& s);

}  // namespace zop::zophost
