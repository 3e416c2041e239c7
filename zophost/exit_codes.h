// Exit statuses of zophost (also listed in `zophost --help` and zophost.1).
#pragma once

namespace zop::zophost {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,  // the plug-in could not start, a disk could not be written, or another fault
  kExitUsage = 2,
  kExitNoZopster = 3,     // no zopster accepts the link
  kExitZopsterError = 4,  // the zopster reported an error or a block
  kExitPremiumRequired = 5,
  kExitTimeout = 6,         // the zopster reported no outcome in time
  kExitTransferFailed = 7,  // the final link could not be fetched or saved
  kExitCheckFailed = 8,     // the file's size or SHA-256 differs from the site's; kept as .part
  kExitZopsterHung = 9,     // a call into a zopster did not return in time
  kExitEndedInside = 10,    // a zopster ended the process (e.g. Environment.Exit)
  kExitSignal = 128,        // plus the signal number: ended by a signal
};

}  // namespace zop::zophost
