// The plug-in's side of one call to a helper process: wait until the helper
// announces its service, then call its IZopsterInterface at
// "net.pipe://localhost/<guid>", one-way or request-reply. Starting the
// helper is the caller's part. Nothing here throws.
// See docs/ipc.md
#pragma once

#include <string>
#include <string_view>

namespace zop::ipc {

inline constexpr char kZopsterInterfaceContract[] = "IZopsterInterface";
inline constexpr int kHelperReadyMs = 5000;
inline constexpr int kHelperAnswerMs = 30000;

struct HelperInvocation {
  std::u16string strZopsterName;
  std::u16string strZopsterPath;
  std::u16string strFunctionName;
  std::u16string strXmlParams;
  // Sent with the synchronous call and replaced by the helper's answer.
  std::u16string strResult;
};

enum class HelperOutcome {
  Answered,  // synchronous call finished; strResult holds the answer
  Sent,      // one-way call handed over
  NotReady,  // the readiness event was not set in time
  NoAnswer,  // no answer in time; strResult unchanged
  Failed,    // the connection failed, or the answer was refused: see strError
};

struct HelperCallResult {
  HelperOutcome outcome = HelperOutcome::Failed;
  std::string strError;
};

std::string HelperAddress(std::string_view guid);

// The readiness event's files are removed once the wait is over, whatever
// its outcome.
HelperCallResult CallHelper(std::string_view guid, HelperInvocation& call, bool bAsync, int nReadyMs = kHelperReadyMs,
                            int nAnswerMs = kHelperAnswerMs) noexcept;

}  // namespace zop::ipc
