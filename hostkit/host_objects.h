// The test host's implementations of the host interfaces. Each records every
// call in the journal and answers from the script.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "hostkit/host.h"
#include "hostkit/journal.h"
#include "zop/IHostInterfaces.h"
#include "zop/query_interface.h"

namespace zop::hostkit {

// Shared by the Host and its objects, so an object the plug-in still
// holds after the Host is gone stays usable.
struct HostState {
  // Gives back the held references once the Host and every object have dropped their shared
  // pointers.
  ~HostState();
  void ReleaseHeld();

  // Has its own lock, so recording needs no state lock.
  Journal journal;
  // Guards script, hPluginModule, the held pointers and both maps.
  mutable std::mutex lock;
  // Read under the lock; it is copied out when a call must run its work unlocked.
  HostScript script;
  // Handed to the tracer's Initialize by SetPluginLog.
  void* hPluginModule = nullptr;
  // Each of these pointers holds one reference, taken by Hold and given back by ReleaseHeld.
  IZopstersPlugin* pPlugin = nullptr;
  IPluginInfo* pInfo = nullptr;
  IPluginLog* pLog = nullptr;
  // Adapters keyed by the text form of their identifier, each holding one reference.
  std::map<std::u16string, IZopster*> zopsters;
  // Values stored by SetInt64; the last write per name wins.
  std::map<std::u16string, int64_t> int64Values;
};

// The base of every host object: it shares the state and records to its journal, while the derived
// constructors enter their interface view.
class HostObject : public CQueryInterface {
 protected:
  explicit HostObject(std::shared_ptr<HostState> pState) : m_pState(std::move(pState)) {}
  // Records without the state lock, so callers may record while holding it or after releasing it.
  void Record(std::string strName, std::vector<Arg> args) {
    m_pState->journal.Record(std::move(strName), std::move(args));
  }
  // Shared ownership keeps the state alive while the plug-in still holds any object.
  std::shared_ptr<HostState> m_pState;
};

class HostPluginFactory : public IPluginFactory, public HostObject {
 public:
  explicit HostPluginFactory(std::shared_ptr<HostState> pState);
  ZRESULT AddPluginInfo(IPluginInfo* pPluginInfo) override;
  ZRESULT ConfirmPlugin(GUID pluginID) override;
  ZRESULT SetPluginLog(GUID pluginID, IPluginLog* pPluginLog) override;
};

class HostZopstersFactory : public IZopstersFactory, public HostObject {
 public:
  explicit HostZopstersFactory(std::shared_ptr<HostState> pState);
  ZRESULT SetZopstersPlugin(IZopstersPlugin* pPlugin) override;
  ZRESULT AddZopster(IZopster* pZopster) override;
  ZRESULT RemoveZopster(const char16_t* pZopsterID) override;
};

class HostRegistryData : public IRegistryData, public HostObject {
 public:
  explicit HostRegistryData(std::shared_ptr<HostState> pState);
  ZRESULT ReadDword(HKEY hRootKey, const char16_t* pSubKey, const char16_t* pValueName, uint32_t* pValue) override;
  ZRESULT SetInt64(const char16_t* pValueName, int64_t nValue, int32_t nReserved) override;
};

class HostConfigMgr : public IConfigMgr, public HostObject {
 public:
  explicit HostConfigMgr(std::shared_ptr<HostState> pState);
  ZRESULT GetTempFolder(char16_t* pBuffer, int32_t nLength) override;
};

class HostFileProperties : public IFileProperties, public HostObject {
 public:
  HostFileProperties(std::shared_ptr<HostState> pState, uint32_t nDownloadID);
  int32_t GetState() override;

 private:
  // The download number this view answers for, fixed at construction.
  uint32_t m_nDownloadID;
};

class HostDownloadCommands : public IDownloadCommands, public HostObject {
 public:
  explicit HostDownloadCommands(std::shared_ptr<HostState> pState);
  ZRESULT RequestNewURL(const char16_t* pURL) override;
  ZRESULT RequestNewUrlXml(const char16_t* pXml) override;
  ZRESULT DownloadBlocked(uint32_t nID, const char16_t* pText, int32_t nRetryTime) override;
  ZRESULT DownloadError(uint32_t nID, int32_t nKind, int32_t nError, const char16_t* pText,
                        int32_t nRetryTime) override;
  ZRESULT UpdateDownloadStatus(uint32_t nID, const char16_t* pText) override;
  ZRESULT UpdateDownloadWaitTime(uint32_t nID, int32_t nWaitTime) override;
  eCaptchaResult HandleCaptcha(uint32_t nID, const char16_t* pImageURL, char16_t* pAnswer, int32_t nAnswerLength,
                               int32_t nReload) override;
  ZRESULT UpdateDownloadInfo(uint32_t nID, const char16_t* pXml) override;
  ZRESULT HandleUrlListXml(const char16_t* pXml) override;
  ZRESULT SendFileInformation(const char16_t* pXml) override;
  ZRESULT ReportToServer(const char16_t* pReportURL, const char16_t* pText) override;
  ZRESULT SendBrowserSnapshot(const char16_t* pText) override;
  ZRESULT PremiumRequired(uint32_t nID, const char16_t* pText, int32_t nPremiumType, int32_t nRetryTime) override;
  ZRESULT UpdateAccountInfo(const char16_t* pZopsterID, const char16_t* pXml) override;
};

// Copies a text into a caller's buffer of nSize units, cut to fit and always
// terminated (nothing for a null buffer or a size below 1).
void CopyToBuffer(const std::u16string& strText, char16_t* pBuffer, int32_t nSize);

}  // namespace zop::hostkit
