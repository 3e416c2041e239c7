// Fetches the final link a zopster handed over: libcurl with the zopster's
// cookies, referrer and headers, into "<name>.part" beside the target so an
// interrupted transfer resumes where it stopped, renamed into place at the
// end, with a live progress line and a SHA-256 of the result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zop::zophost {

struct TransferRequest {
  std::string strUrl;
  std::string strTarget;  // the final path; the partial file is strTarget + ".part"
  std::string strCookies;
  std::string strReferer;
  std::vector<std::string> headers;
  int nAttempts = 4;  // transfers cut short are resumed this many times in all
};

struct TransferProgress {
  int64_t nDone = 0;   // bytes of the file on disk, resumed part included
  int64_t nTotal = 0;  // 0 while unknown
  double dRate = 0;    // bytes per second of this attempt
};

enum class TransferStatus { Done, Failed };

struct TransferResult {
  TransferStatus status = TransferStatus::Failed;
  std::string strError;
  int64_t nResumedAt = 0;  // bytes already there when the last attempt began
  int nAttemptsUsed = 0;
  std::string strSha256;
};

using ProgressFn = std::function<void(const TransferProgress&)>;
using NoticeFn = std::function<void(const std::string&)>;

TransferResult Transfer(const TransferRequest& request, const ProgressFn& progress, const NoticeFn& notice);

// The plain file name to save as: the zopster's name, else the link's last
// path part, reduced to its last component; never empty, "." or "..".
std::string SafeFileName(std::string strName, const std::string& strUrl);

// "12.3 MiB", "512 B".
std::string FormatBytes(double dBytes);
// "[#####.....]  50%  3.0 MiB / 6.0 MiB  1.5 MiB/s  0:02 left" in nWidth columns.
std::string FormatProgress(const TransferProgress& p, int nBarWidth);

}  // namespace zop::zophost
