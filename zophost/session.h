// One run of the host: the plug-in folder deployed from the built runtime
// files, the module loaded and started exactly as a desktop host does, the
// load scan waited for, and the zopsters it registered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/host.h"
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
  bool bVerbose = false;  // print every callback as it arrives
};

// Reads $XDG_CONFIG_HOME/zophost/config ("key = value" lines) over the
// defaults; the command line overrides it afterwards.
Settings DefaultSettings();

struct ZopsterView {
  std::u16string strID;
  IZopster* pZopster = nullptr;
  std::string strName, strVersion, strRegEx, strFile, strIcon, strHomepage;
  int nMaxFree = 0, nMaxPremium = 0, nPremiumType = 0;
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
  // The zopster whose pattern and IsRelevant accept the link.
  std::optional<ZopsterView> Find(const std::string& strUrl) const;
  hostkit::Host& Host() { return *m_pHost; }
  const Settings& GetSettings() const { return m_settings; }
  void SetCaptchaHandler(decltype(hostkit::HostScript::captchaHandler) handler);
  std::string TracePath() const;

 private:
  bool WaitForScan();
  void StartTracer();

  Settings m_settings;
  hostkit::HostScript m_script;
  std::unique_ptr<hostkit::Host> m_pHost;
  std::string m_strSentinel;
};

std::string Utf8(const std::u16string& s);
std::u16string Utf16(const std::string& s);

}  // namespace zop::zophost
