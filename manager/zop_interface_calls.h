// The native end of ZOPInterface: a table of functions, one per callback
// operation, that the bridge to the host fills. Texts are NUL-terminated
// UTF-16 copies that live for the one call (null when the zopster passed
// null). A function left null behaves as an unavailable host interface: the
// call does nothing, HandleCaptcha answers 1 with empty text, IsDownloadActive
// answers 0 and GetTempFilePath the empty text. Functions must not throw; an
// exception that escapes one is swallowed at the managed boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zop::managed {

struct ZopInterfaceCalls {
    void (*RequestNewURL)(const char16_t* URL) = nullptr;
    void (*RequestNewUrlXml)(const char16_t* XmlRequest) = nullptr;
    void (*UpdateDownloadInfo)(uint32_t DownloadID, const char16_t* XmlRequest) = nullptr;
    void (*UpdateAccountInfo)(const char16_t* ZopsterID, const char16_t* AccountXmlInfo) = nullptr;
    void (*HandleUrlListXml)(const char16_t* UrlListXml) = nullptr;
    void (*SendFileInformation)(const char16_t* FileInfoXml) = nullptr;
    void (*ReportToServer)(const char16_t* ReportInfoXml) = nullptr;
    void (*SendBrowserSnapshot)(const char16_t* SnapshotXml) = nullptr;
    void (*DownloadBlocked)(uint32_t DownloadID, const char16_t* ErrorReason, int32_t TimeToRetry) = nullptr;
    void (*DownloadError)(uint32_t DownloadID, uint32_t ZopsterError, const char16_t* ErrorReason,
                          int32_t TimeToRetry) = nullptr;
    void (*PremiumRequired)(uint32_t DownloadID, const char16_t* ErrorDescription, int32_t PremType,
                            int32_t TimeToRetry) = nullptr;
    void (*UpdateDownloadStatus)(uint32_t DownloadID, const char16_t* StatusText) = nullptr;
    void (*UpdateDownloadWaitTime)(uint32_t DownloadID, int32_t WaitTime) = nullptr;
    // Writes the answer into pCode (nSize units, NUL included); answers the
    // host's captcha result.
    int32_t (*HandleCaptcha)(uint32_t DownloadID, const char16_t* ImageName, char16_t* pCode, int32_t nSize,
                             int32_t bEnableReloadImage) = nullptr;
    int32_t (*IsDownloadActive)(uint32_t DownloadID) = nullptr;
    std::u16string (*GetTempFilePath)(const char16_t* Prefix) = nullptr;
    void (*TraceLog)(const char16_t* Line) = nullptr;
};

inline constexpr int32_t kCaptchaBufferSize = 100;
inline constexpr int32_t kCaptchaUnavailable = 1;

// Replaces the table the callback calls use; safe at any time from any thread.
void RegisterZopInterfaceCalls(const ZopInterfaceCalls& calls) noexcept;

// One trace line through the table's TraceLog, as ZOPInterface.TraceLog
// would write it.
void TraceLog(std::u16string_view line) noexcept;

// Registers the internal calls with the runtime; StartRuntime calls it once.
void RegisterCallbackCalls();

}  // namespace zop::managed
