// The host kit: the host's side of the plug-in boundary, for zophost, the
// tests and example hosts. A Host runs its own interface registry, exports
// LoadFactory / ReleaseFactory from the main program (every executable that
// links this library exports them), implements every host interface by
// recording each call in a journal, answers as scripted, and loads the
// plug-in module file exactly as a host would.
//
//   Host host(script);                          // script: a complete host
//   ASSERT_EQ(host.LoadPlugin(path), Z_OK);     // dlopen the module
//   ASSERT_EQ(host.InitPlugin(), Z_OK);
//   host.Plugin()->LoadZopsters();
//   host.GetJournal().WaitFor("AddZopster");
//
// The exported functions serve one registry per process: the first Host made
// while no other is alive. The kit changes nothing in the process's
// environment; a host chooses its folders in the script.
// See docs/boundary.md
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/journal.h"
#include "zop/IHostInterfaces.h"
#include "zop/IInterfaceFactory.h"
#include "zop/IZopstersPlugin.h"
#include "zop/exports.h"

namespace zop::hostkit {

// Which host interfaces are registered in the host's registry.
struct HostInterfaces {
  bool bPluginFactory = true;
  bool bZopstersFactory = true;
  bool bRegistryData = true;
  bool bConfigMgr = true;
  bool bDownloadCommands = true;
};

// The host's scripted answers.
struct HostScript {
  HostInterfaces interfaces;
  ZRESULT nAddPluginInfoResult = Z_OK;
  // AddPluginInfo takes a reference on the record and gives it back before it
  // answers, as a host does that looks at the record and then decides.
  bool bAddPluginInfoBorrowsRecord = false;
  ZRESULT nConfirmPluginResult = Z_OK;
  // IRegistryData::ReadDword answers, keyed by "<sub-key>\<value name>"
  // (compared exactly). Absent: the value is left as the caller set it and
  // the call answers 2 (not found). By default .NET 3.5 is installed.
  std::map<std::u16string, uint32_t> dwordValues{{u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v3.5\\Install", 1}};
  // IConfigMgr::GetTempFolder; empty: strHostTempFolder.
  std::u16string strTempFolder;
  // The host's own temporary folder, and the folder it points the plug-in's
  // trace at when it initialises the tracer.
  std::string strHostTempFolder;
  std::string strTraceFolder;
  // IDownloadCommands::HandleCaptcha: the answer copied into the caller's
  // buffer (cut to fit) and the result returned.
  std::u16string strCaptchaAnswer;
  eCaptchaResult nCaptchaResult = 0;
  // When set, asked instead of the scripted answer, on the zopster's thread
  // and outside the host's lock (an interactive host prompts here). It gets
  // the download number, the image name and the reload flag, and fills the
  // answer.
  std::function<eCaptchaResult(uint32_t, const std::u16string&, int32_t, std::u16string&)> captchaHandler;
  // Per-download IFileProperties: download number -> GetState answer.
  std::map<uint32_t, int32_t> downloadStates;
  // The host initialises the plug-in's tracer when it receives the log
  // object: level (0: leave the tracer alone), file name, and registry base
  // path of the tracer's configuration (under HKEY_CURRENT_USER).
  int32_t nTraceLevel = 3;
  std::u16string strTraceFileName = u"zopplugin.log";
  std::u16string strTraceKeyBase = u"Software\\Norvane\\ZopTestHost";
};

// The plug-in module, opened with dlopen. It stays loaded for the rest of the
// process (a host keeps its plug-ins; the managed runtime inside is never torn
// down) unless Unload is called explicitly.
class PluginModule {
 public:
  PluginModule() = default;
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;
  ~PluginModule() = default;

  // Z_OK, or Z_FAIL with the loader's message in LastError().
  ZRESULT Load(const std::string& strPath);
  bool Unload();
  bool IsLoaded() const { return m_hModule != nullptr; }
  void* Handle() const { return m_hModule; }
  const std::string& LastError() const { return m_strError; }

  LoadFactoryFn pLoadFactory = nullptr;
  ReleaseFactoryFn pReleaseFactory = nullptr;
  InitPluginFn pInitPlugin = nullptr;

 private:
  void* m_hModule = nullptr;
  std::string m_strError;
};

struct HostState;

class Host {
 public:
  explicit Host(HostScript script = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Whether a Host is alive in this process.
  static bool Exists();

  Journal& GetJournal();
  // This host's registry; null once the host serves no registry.
  IInterfaceFactory* Registry();

  ZRESULT LoadPlugin(const std::string& strPath);
  PluginModule& Module() { return m_module; }
  ZRESULT InitPlugin();

  // What the plug-in handed over (null when nothing was); the host holds one
  // reference on each until it is destroyed.
  IZopstersPlugin* Plugin() const;
  IPluginInfo* PluginInfo() const;
  IPluginLog* PluginLog() const;
  // Adapters added through IZopstersFactory::AddZopster, by identifier text.
  std::vector<std::u16string> ZopsterIDs() const;
  IZopster* Zopster(const std::u16string& strZopsterID) const;
  // IRegistryData::SetInt64 values received.
  std::optional<int64_t> Int64Value(const std::u16string& strName) const;

  // Scripting while running.
  void SetDword(const std::u16string& strSubKey, const std::u16string& strName, std::optional<uint32_t> value);
  void SetCaptcha(const std::u16string& strAnswer, eCaptchaResult nResult);
  void SetTempFolder(const std::u16string& strFolder);
  // Registers (or, with no value, removes) the per-download interface.
  void SetDownloadState(uint32_t nDownloadID, std::optional<int32_t> state);

  // The plug-in's trace file (through its log object) and its contents.
  std::u16string TraceFilePath() const;
  std::string ReadTrace() const;

 private:
  std::shared_ptr<HostState> m_pState;
  IInterfaceFactory* m_pRegistry = nullptr;  // guarded by the kit's registry lock
  PluginModule m_module;
};

}  // namespace zop::hostkit
