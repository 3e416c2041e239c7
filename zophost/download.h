// Downloads as a desktop host runs them: each zopster is started through its
// adapter, every report it makes is shown as it arrives (status, a countdown
// for waiting times, errors with retry times, premium required), its captchas
// are answered, and the final link it hands over is fetched by the host.
// A batch runs several downloads at once within each zopster's own limits,
// retries what the zopster asks to retry later and queues the links it
// reports.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zophost/exit_codes.h"
#include "zophost/session.h"

namespace zop::zophost {

// Serialises everything written to the terminal by the main thread and the
// zopsters' threads.
std::mutex& OutputLock();

// The captcha answerer installed on the host: saves the image, draws it on a
// terminal, then asks --captcha-cmd or the user.
void InstallCaptchaHandler(Session& session);

struct Credentials {
  std::string strUser;
  std::string strPassword;
};

struct DownloadRequest {
  std::string strUrl;
  uint32_t nDownloadID = 1;
  std::optional<Credentials> account;  // premium when set
  bool bTraceAll = false;              // print every callback (zopster authors' mode)
  std::string strTag;                  // "[n] " before each line when several run at once
};

// How one download ended.
struct DownloadOutcome {
  int nExit = kExitFailure;
  int64_t nRetrySeconds = 0;  // > 0: the zopster asks to try again after this
  std::string strMessage;     // the last error or status line
  std::string strFile;        // where it was saved
  int64_t nSize = 0;
  std::string strSha256;
  double dTransferSeconds = 0;  // fetching the final link, checks included
};

DownloadOutcome RunDownload(Session& session, const ZopsterView& zopster, const DownloadRequest& request);

// The account to use for a zopster (premium), if any.
using AccountFn = std::function<std::optional<Credentials>(const ZopsterView&)>;

// Downloads every link (and the links zopsters report), nJobs at once;
// returns the exit status of the batch (the first failure's).
int RunBatch(Session& session, const std::vector<std::string>& urls, const AccountFn& account, bool bTraceAll);

// Texts of the host's XML argument documents.
std::string XmlEscape(const std::string& s);
// A JSON string literal.
std::string JsonString(const std::string& s);

}  // namespace zop::zophost
