// The host's interfaces as the plug-in uses them, obtained from the host's
// interface registry. Only the operations the plug-in calls are declared; the
// order is the order of the interface tables and must not change.
#pragma once

#include <cstdint>

#include "zop/IZopster.h"
#include "zop/IZopstersPlugin.h"
#include "zop/types.h"
#include "zop/unknown.h"

namespace zop {

// The host's captcha outcome numbers, passed through unchanged.
using eCaptchaResult = int32_t;
// The answer buffer every captcha call offers the host, in UTF-16 units with
// the terminating NUL, and the answer when the host's interface is missing.
inline constexpr int32_t kCaptchaBufferSize = 100;
inline constexpr eCaptchaResult kCaptchaUnavailable = 1;

// IID_PluginFactory
class IPluginFactory : public virtual IUnknownInterface {
 public:
  // A non-zero result fails the plug-in's start-up. The plug-in holds its own
  // reference on the record during the call; a host that keeps the record
  // takes a reference of its own. The record may be null when the plug-in
  // could not create it.
  virtual ZRESULT AddPluginInfo(IPluginInfo* pPluginInfo) = 0;
  virtual ZRESULT ConfirmPlugin(GUID pluginID) = 0;
  virtual ZRESULT SetPluginLog(GUID pluginID, IPluginLog* pPluginLog) = 0;
};

// IID_ZopstersFactory
class IZopstersFactory : public virtual IUnknownInterface {
 public:
  virtual ZRESULT SetZopstersPlugin(IZopstersPlugin* pPlugin) = 0;
  virtual ZRESULT AddZopster(IZopster* pZopster) = 0;
  virtual ZRESULT RemoveZopster(const char16_t* pZopsterID) = 0;
};

// IID_RegistryData
class IRegistryData : public virtual IUnknownInterface {
 public:
  // Leaves *pValue untouched when nothing can be read.
  virtual ZRESULT ReadDword(HKEY hRootKey, const char16_t* pSubKey, const char16_t* pValueName, uint32_t* pValue) = 0;
  virtual ZRESULT SetInt64(const char16_t* pValueName, int64_t nValue, int32_t nReserved) = 0;
};

// IID_ConfigMgr
class IConfigMgr : public virtual IUnknownInterface {
 public:
  virtual ZRESULT GetTempFolder(char16_t* pBuffer, int32_t nLength) = 0;
};

// IID_FileProperties, one per download (queried by download number).
class IFileProperties : public virtual IUnknownInterface {
 public:
  // 0 while the download is active.
  virtual int32_t GetState() = 0;
};

// IID_DownloadCommands. nID is the host's download number.
class IDownloadCommands : public virtual IUnknownInterface {
 public:
  virtual ZRESULT RequestNewURL(const char16_t* pURL) = 0;
  virtual ZRESULT RequestNewUrlXml(const char16_t* pXml) = 0;
  virtual ZRESULT DownloadBlocked(uint32_t nID, const char16_t* pText, int32_t nRetryTime) = 0;
  virtual ZRESULT DownloadError(uint32_t nID, int32_t nKind, int32_t nError, const char16_t* pText,
                                int32_t nRetryTime) = 0;
  virtual ZRESULT UpdateDownloadStatus(uint32_t nID, const char16_t* pText) = 0;
  virtual ZRESULT UpdateDownloadWaitTime(uint32_t nID, int32_t nWaitTime) = 0;
  virtual eCaptchaResult HandleCaptcha(uint32_t nID, const char16_t* pImageURL, char16_t* pAnswer,
                                       int32_t nAnswerLength, int32_t nReload) = 0;
  virtual ZRESULT UpdateDownloadInfo(uint32_t nID, const char16_t* pXml) = 0;
  virtual ZRESULT HandleUrlListXml(const char16_t* pXml) = 0;
  virtual ZRESULT SendFileInformation(const char16_t* pXml) = 0;
  virtual ZRESULT ReportToServer(const char16_t* pReportURL, const char16_t* pText) = 0;
  virtual ZRESULT SendBrowserSnapshot(const char16_t* pText) = 0;
  virtual ZRESULT PremiumRequired(uint32_t nID, const char16_t* pText, int32_t nPremiumType, int32_t nRetryTime) = 0;
  virtual ZRESULT UpdateAccountInfo(const char16_t* pZopsterID, const char16_t* pXml) = 0;
};

}  // namespace zop
