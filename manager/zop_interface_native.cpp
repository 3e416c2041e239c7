#include "manager/zop_interface_native.h"

#include <mutex>

#include "callbacks/zop_bridge.h"
#include "manager/zop_interface_calls.h"

namespace zop {
namespace {

// Each entry makes a stateless bridge object for its one call. The managed
// side has already made the captcha buffer and turns the answers back into
// managed values.
managed::ZopInterfaceCalls BridgeCalls() {
  managed::ZopInterfaceCalls c;
  c.RequestNewURL = [](const char16_t* URL) { CZOPInterface().RequestNewURL(URL); };
  c.RequestNewUrlXml = [](const char16_t* Xml) { CZOPInterface().RequestNewUrlXml(Xml); };
  c.UpdateDownloadInfo = [](uint32_t ID, const char16_t* Xml) { CZOPInterface().UpdateDownloadInfo(ID, Xml); };
  c.UpdateAccountInfo = [](const char16_t* ZopsterID, const char16_t* Xml) {
    CZOPInterface().UpdateAccountInfo(ZopsterID, Xml);
  };
  c.HandleUrlListXml = [](const char16_t* Xml) { CZOPInterface().HandleUrlListXml(Xml); };
  c.SendFileInformation = [](const char16_t* Xml) { CZOPInterface().SendFileInformation(Xml); };
  c.ReportToServer = [](const char16_t* Xml) { CZOPInterface().ReportToServer(Xml); };
  c.SendBrowserSnapshot = [](const char16_t* Xml) { CZOPInterface().SendBrowserSnapshot(Xml); };
  c.DownloadBlocked = [](uint32_t ID, const char16_t* Reason, int32_t Retry) {
    CZOPInterface().DownloadBlocked(ID, Reason, Retry);
  };
  // The zopster's unsigned error number reaches the host bit for bit.
  c.DownloadError = [](uint32_t ID, uint32_t Error, const char16_t* Reason, int32_t Retry) {
    CZOPInterface().DownloadError(ID, static_cast<int32_t>(Error), Reason, Retry);
  };
  c.PremiumRequired = [](uint32_t ID, const char16_t* Description, int32_t Type, int32_t Retry) {
    CZOPInterface().PremiumRequired(ID, Description, Type, Retry);
  };
  c.UpdateDownloadStatus = [](uint32_t ID, const char16_t* Status) { CZOPInterface().UpdateDownloadStatus(ID, Status); };
  c.UpdateDownloadWaitTime = [](uint32_t ID, int32_t Wait) { CZOPInterface().UpdateDownloadWaitTime(ID, Wait); };
  c.HandleCaptcha = [](uint32_t ID, const char16_t* Image, char16_t* pCode, int32_t nSize, int32_t Reload) {
    return CZOPInterface().HandleCaptcha(ID, Image, pCode, nSize, Reload);
  };
  c.IsDownloadActive = [](uint32_t ID) { return CZOPInterface().IsDownloadActive(ID); };
  c.GetTempFilePath = [](const char16_t* Prefix) { return CZOPInterface().GetTempFilePath(Prefix); };
  c.TraceLog = [](const char16_t* Line) { CZOPInterface().TraceLog(Line); };
  return c;
}

}  // namespace

void InstallBridgeCallbacks() noexcept {
  // Registered tables are never freed (a call may still read the old one),
  // so the table is installed once.
  static std::once_flag s_once;
  try {
    std::call_once(s_once, [] { managed::RegisterZopInterfaceCalls(BridgeCalls()); });
  } catch (...) {
  }
}

}  // namespace zop
