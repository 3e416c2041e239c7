// Fetches the final link a zopster handed over: libcurl with the zopster's
// cookies, referrer and headers, into "<name>.part" beside the target, with a
// live progress line. The .part is locked by this run while it fills; beside
// it "<name>.part.meta" records which download it belongs to (the link and
// the server's validator), so an interrupted transfer resumes only into its
// own file and only while the server's file is unchanged (If-Range). The
// result takes the final name only when it passed the size and checksum the
// zopster gave, and never replaces an existing file unless asked to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zop::zophost {

struct TransferRequest {
  std::string strUrl;        // the final link
  std::string strSourceUrl;  // the link the user gave: which download a .part belongs to
  std::string strFolder;     // the output folder
  std::string strFileName;   // already made safe (SafeFileName)
  std::string strCookies;
  std::string strReferer;
  std::vector<std::string> headers;
  int64_t nExpectedSize = 0;      // the zopster's <Size>; 0: unknown
  std::string strExpectedSha256;  // the zopster's <Sha256>; empty: unknown
  int64_t nRateLimit = 0;         // bytes per second; 0: no limit
  bool bOverwrite = false;        // replace an existing file of the same name
  int nAttempts = 4;              // transfers cut short are resumed this many times in all
};

struct TransferProgress {
  int64_t nDone = 0;   // bytes of the file on disk, resumed part included
  int64_t nTotal = 0;  // 0 while unknown
  double dRate = 0;    // bytes per second of this attempt
};

enum class TransferStatus {
  Done,
  Failed,       // the link or the disk failed
  CheckFailed,  // the body arrived but its size or checksum is wrong; the .part is kept
  Busy,         // another run is saving this file
};

struct TransferResult {
  TransferStatus status = TransferStatus::Failed;
  std::string strError;
  std::string strTarget;   // where the file was saved (or would have been)
  int64_t nResumedAt = 0;  // bytes already there when the last attempt began
  int nAttemptsUsed = 0;
  std::string strSha256;  // computed when the zopster gave one to compare with
};

using ProgressFn = std::function<void(const TransferProgress&)>;
using NoticeFn = std::function<void(const std::string&)>;

TransferResult Transfer(const TransferRequest& request, const ProgressFn& progress, const NoticeFn& notice);

// The plain file name to save as: the zopster's name, else the link's last
// path part, reduced to its last component, control characters replaced by
// '_'; never empty, "." or "..".
std::string SafeFileName(std::string strName, const std::string& strUrl);

// strName for n = 0, else "stem (n).ext", as browsers name a further copy.
std::string NumberedName(const std::string& strName, int n);

// What beside a .part records which download it belongs to.
struct PartRecord {
  std::string strSourceUrl;
  std::string strUrl;
  std::string strETag;
  std::string strLastModified;
  // The validator sent as If-Range: the ETag, else the Last-Modified date.
  std::string Validator() const { return strETag.empty() ? strLastModified : strETag; }
};
std::string FormatPartRecord(const PartRecord& record);
// False for anything but a complete record written by FormatPartRecord.
bool ParsePartRecord(const std::string& strText, PartRecord& record);

// "12.3 MiB", "512 B".
std::string FormatBytes(double dBytes);
// "[#####.....]  50%  3.0 MiB / 6.0 MiB  1.5 MiB/s  0:02 left" in nWidth columns.
std::string FormatProgress(const TransferProgress& p, int nBarWidth);

}  // namespace zop::zophost
