// The native end of ZOPInterface: a table of functions, one per callback
// operation, that the bridge to the host fills. Texts are NUL-terminated
// UTF-16 copies that live for the one call (null when the zopster passed
// null). A function left null behaves as an unavailable host interface: the
// call does nothing, HandleCaptcha answers 1 with empty text, IsDownloadActive
// answers 0 and GetTempFilePath the empty text. Functions must not throw; an
// exception that escapes one is swallowed at the managed boundary.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zop::managed {

// The callback calls, listed once: X(name, return type, parameter list).
// The table below, the internal calls registered with the runtime and the
// bridge's table (callbacks/) are all made from this list; the managed
// declarations (NativeCalls.cs) are checked against it by the tests.
// HandleCaptcha writes the answer into pCode (nSize units, NUL included) and
// answers the host's captcha result.
#define ZOP_INTERFACE_CALLS(X)                                                                                    \
  X(RequestNewURL, void, (const char16_t* URL))                                                                   \
  X(RequestNewUrlXml, void, (const char16_t* XmlRequest))                                                         \
  X(UpdateDownloadInfo, void, (uint32_t DownloadID, const char16_t* XmlRequest))                                  \
  X(UpdateAccountInfo, void, (const char16_t* ZopsterID, const char16_t* AccountXmlInfo))                         \
  X(HandleUrlListXml, void, (const char16_t* UrlListXml))                                                         \
  X(SendFileInformation, void, (const char16_t* FileInfoXml))                                                     \
  X(ReportToServer, void, (const char16_t* ReportInfoXml))                                                        \
  X(SendBrowserSnapshot, void, (const char16_t* SnapshotXml))                                                     \
  X(DownloadBlocked, void, (uint32_t DownloadID, const char16_t* ErrorReason, int32_t TimeToRetry))               \
  X(DownloadError, void,                                                                                          \
    (uint32_t DownloadID, uint32_t ZopsterError, const char16_t* ErrorReason, int32_t TimeToRetry))               \
  X(PremiumRequired, void,                                                                                        \
    (uint32_t DownloadID, const char16_t* ErrorDescription, int32_t PremType, int32_t TimeToRetry))               \
  X(UpdateDownloadStatus, void, (uint32_t DownloadID, const char16_t* StatusText))                                \
  X(UpdateDownloadWaitTime, void, (uint32_t DownloadID, int32_t WaitTime))                                        \
  X(HandleCaptcha, int32_t,                                                                                       \
    (uint32_t DownloadID, const char16_t* ImageName, char16_t* pCode, int32_t nSize, int32_t bEnableReloadImage)) \
  X(IsDownloadActive, int32_t, (uint32_t DownloadID))                                                             \
  X(GetTempFilePath, std::u16string, (const char16_t* Prefix))                                                    \
  X(TraceLog, void, (const char16_t* Line))

struct ZopInterfaceCalls {
#define ZOP_INTERFACE_CALL_FIELD(Name, Result, Params) Result(*Name) Params = nullptr;
  ZOP_INTERFACE_CALLS(ZOP_INTERFACE_CALL_FIELD)
#undef ZOP_INTERFACE_CALL_FIELD
};

// The managed names of the callback calls, in list order.
std::span<const std::string_view> ZopInterfaceCallNames() noexcept;

// Replaces the table the callback calls use; safe at any time from any thread.
void RegisterZopInterfaceCalls(const ZopInterfaceCalls& calls) noexcept;

// One trace line through the table's TraceLog, as ZOPInterface.TraceLog
// would write it.
void TraceLog(std::u16string_view line) noexcept;

// DownloadError(ZopsterErr 0, reason, no retry) through the table, as the
// zopster would report it: to the host, or from the zopster host to the
// plug-in.
void ReportDownloadError(uint32_t DownloadID, std::u16string_view reason) noexcept;

// Registers the internal calls with the runtime; StartRuntime calls it once.
void RegisterCallbackCalls();

}  // namespace zop::managed
