// One download as a desktop host runs it: the zopster is started through its
// adapter, every report it makes is shown as it arrives (status, a countdown
// for waiting times, errors with retry times, premium required), its captchas
// are answered, and the final link it hands over is fetched by the host.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "zophost/session.h"

namespace zop::zophost {

// Exit codes of zophost.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,         // the plug-in could not start, or another fault
  kExitUsage = 2,
  kExitNoZopster = 3,       // no zopster accepts the link
  kExitZopsterError = 4,    // the zopster reported an error or a block
  kExitPremiumRequired = 5,
  kExitTimeout = 6,         // the zopster reported no outcome in time
  kExitTransferFailed = 7,
  kExitChecksum = 8,        // the file's SHA-256 differs from the site's
};

// Serialises everything written to the terminal by the main thread and the
// zopsters' threads.
std::mutex& OutputLock();

// The captcha answerer installed on the host: saves the image, draws it on a
// terminal, then asks --captcha-cmd or the user.
void InstallCaptchaHandler(Session& session);

struct DownloadRequest {
  std::string strUrl;
  uint32_t nDownloadID = 1;
  bool bPremium = false;
  bool bTraceAll = false;  // print every callback (zopster authors' mode)
};

int RunDownload(Session& session, const ZopsterView& zopster, const DownloadRequest& request);

// Texts of the host's XML argument documents.
std::string XmlEscape(const std::string& s);

}  // namespace zop::zophost
