// The native bridge: every report of a zopster and every registration ends
// here as one call on a host interface obtained for that call. Stateless;
// callers make one on the stack per call. A host interface that cannot be
// obtained makes the call a silent no-op. Nothing throws.
// See docs/architecture.md
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zop/IZopster.h"

namespace zop {

class CZOPInterface {
 public:
  void RequestNewURL(const char16_t* pURL) noexcept;
  void RequestNewUrlXml(const char16_t* pXml) noexcept;
  void UpdateDownloadInfo(uint32_t nDownloadID, const char16_t* pXml) noexcept;
  void UpdateAccountInfo(const char16_t* pZopsterID, const char16_t* pXml) noexcept;
  void HandleUrlListXml(const char16_t* pXml) noexcept;
  void SendFileInformation(const char16_t* pXml) noexcept;
  void ReportToServer(const char16_t* pXml) noexcept;
  void SendBrowserSnapshot(const char16_t* pXml) noexcept;
  void DownloadBlocked(uint32_t nDownloadID, const char16_t* pReason, int32_t nTimeToRetry) noexcept;
  void DownloadError(uint32_t nDownloadID, int32_t nError, const char16_t* pReason, int32_t nTimeToRetry) noexcept;
  void PremiumRequired(uint32_t nDownloadID, const char16_t* pDescription, int32_t nPremiumType,
                       int32_t nTimeToRetry) noexcept;
  void UpdateDownloadStatus(uint32_t nDownloadID, const char16_t* pStatus) noexcept;
  void UpdateDownloadWaitTime(uint32_t nDownloadID, int32_t nWaitTime) noexcept;
  // Answers the host's captcha result; 1 when the host interface is missing.
  int32_t HandleCaptcha(uint32_t nDownloadID, const char16_t* pImage, char16_t* pCode, int32_t nSize,
                        int32_t bReloadImage) noexcept;
  int32_t IsDownloadActive(uint32_t nDownloadID) noexcept;
  std::u16string GetTempFilePath(const char16_t* pPrefix) noexcept;
  void TraceLog(const char16_t* pLine) noexcept;
  // Hands a new zopster object (count 0) to the host's IZopstersFactory,
  // which takes its references; null does nothing.
  void RegisterZopster(IZopster* pZopster) noexcept;
  void RemoveZopster(const char16_t* pZopsterID) noexcept;
  void UpdateLastZopsterUpdate() noexcept;
};

// A new temporary file name in the folder: the first three units of the
// prefix, a number unique in this process, ".TMP"; composed only, nothing is
// created. Empty when the folder is empty or too long.
std::u16string TempFilePathIn(const std::u16string& strFolder, const char16_t* pPrefix) noexcept;

// Whether a download has reported its outcome (an error, premium required,
// blocked, or its download information) through the bridge since the watch
// began. A download entry point that ends without one would leave the host
// waiting for ever; its starter keeps a watch for the run and, when the run
// ends, reports the cause once as a DownloadError. Watches of the same
// download number may overlap; each sees the outcomes made during its run.
// Counts an outcome (DownloadError, DownloadBlocked, PremiumRequired,
// UpdateDownloadInfo) that reaches the host by another road than this
// bridge: the zopster host forwards its zopsters' reports to the plug-in.
void NoteDownloadOutcome(uint32_t nDownloadID) noexcept;

class DownloadWatch {
 public:
  explicit DownloadWatch(uint32_t nDownloadID) noexcept;
  ~DownloadWatch();
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

  uint32_t DownloadID() const { return m_nDownloadID; }
  bool OutcomeReported() const noexcept;
  // Reports DownloadError(ZopsterErr 0, "<cause>", no retry) when no outcome
  // was reported; answers whether it did. At most once per watch.
  bool ReportIfUnfinished(std::u16string_view cause) noexcept;
  // True, once, when no outcome was reported: the caller then reports it its
  // own way.
  bool ClaimUnfinished() noexcept;

 private:
  const uint32_t m_nDownloadID;
  uint64_t m_nOutcomesAtStart = 0;
  bool m_bReported = false;
};

}  // namespace zop
