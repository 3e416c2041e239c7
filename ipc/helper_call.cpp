/*
 * Carries out one call from the plug-in to a helper process. It waits on the helper's readiness
 * event, connects to the helper's socket address, and then either hands over a one-way
 * InvokeZopsterAsync request or sends InvokeZopster and waits for the answer. Each step's failure
 * becomes a HelperOutcome, with an English error text for Failed.
 */
#include "ipc/helper_call.h"

#include <cstring>

#include "ipc/event.h"
#include "ipc/transport.h"
#include "platform/text.h"

namespace zop::ipc {
namespace {

// The event is opened unset, so a caller that gets there before the helper waits for the helper to
// set it, and a failed open counts as not ready. The files are removed whatever the result, so the
// next call waits for a fresh announcement.
bool WaitUntilReady(std::string_view guid, int nReadyMs) {
  auto event = NamedEvent::CreateOrOpen(guid, false);
  const bool bReady = event && event->Wait(nReadyMs);
  NamedEvent::Remove(guid);
  return bReady;
}

Message Invocation(const char* pOperation, const HelperInvocation& call, bool bWithResult) {
  Message m = Message::Request(kZopsterInterfaceContract, pOperation);
  m.Text("ZopsterName", call.strZopsterName)
      .Text("ZopsterPath", call.strZopsterPath)
      .Text("FunctionName", call.strFunctionName)
      .Text("XmlParams", call.strXmlParams);
  // Only the request-reply call carries Result, because a one-way call has no answer to replace
  // it.
  if (bWithResult) m.Text("Result", call.strResult);
  return m;
}

std::string FailureText(Client::Failure failure) {
  switch (failure) {
    case Client::Failure::TooLarge:
      return "The helper's answer exceeds " + std::to_string(kHelperAnswerLimit) + " bytes.";
    case Client::Failure::Malformed:
      return "The helper's answer is not a well-formed message.";
    case Client::Failure::SendFailed:
      return "The call could not be sent to the helper.";
    // Covers Closed, Broken and any other failure.
    default:
      return "The helper closed the connection.";
  }
}

HelperCallResult Failed(std::string strError) { return {HelperOutcome::Failed, std::move(strError)}; }

}  // namespace

std::string HelperAddress(std::string_view guid) { return std::string(kAddressPrefix) + std::string(guid); }

HelperCallResult CallHelper(std::string_view guid, HelperInvocation& call, bool bAsync, int nReadyMs,
                            int nAnswerMs) noexcept {
  try {
    if (!WaitUntilReady(guid, nReadyMs)) return {HelperOutcome::NotReady, {}};
    int nError = 0;
    auto client = Client::Connect(HelperAddress(guid), &nError, kHelperAnswerLimit);
    if (!client) return Failed(std::string("The helper could not be reached: ") + std::strerror(nError));
    if (bAsync) {
      if (!client->Send(Invocation("InvokeZopsterAsync", call, false)))
        return Failed(FailureText(Client::Failure::SendFailed));
      return {HelperOutcome::Sent, {}};
    }
    Client::Failure failure = Client::Failure::None;
    const auto answer = client->Call(Invocation("InvokeZopster", call, true), nAnswerMs, &failure);
    if (!answer) {
      // A timeout is reported as NoAnswer rather than Failed, and call.strResult is left as it
      // was.
      if (failure == Client::Failure::TimedOut) return {HelperOutcome::NoAnswer, {}};
      return Failed(FailureText(failure));
    }
    if (answer->IsFault())
      return Failed("The helper answered with a fault: " + platform::ToUtf8(answer->GetText("Reason").value_or(u"")));
    // A missing or nil Result reads as the empty text.
    call.strResult = answer->GetText("Result").value_or(u"");
    return {HelperOutcome::Answered, {}};
  } catch (...) {
    // Any exception ends here as Failed, so the noexcept function never terminates the process.
    return Failed("The helper call failed.");
  }
}

}  // namespace zop::ipc
