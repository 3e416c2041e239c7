/*
 * Turns each IZOPInterface request arriving over the IPC service into one call on a fresh
 * CZOPInterface bridge object, and opens that service. DispatchZopInterfaceCall picks the table
 * entry matching the request, lets it read its parameters through Params and fill the response,
 * and answers a fault when a number was bad, the operation is unknown, or anything threw.
 * StartZopInterfaceServer installs that dispatcher as the handler, first at the default address
 * and, when that is taken, at one suffixed with the process ID.
 */
#include "callbacks/zop_interface_service.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "callbacks/zop_bridge.h"
#include "zop/IHostInterfaces.h"

namespace zop {
namespace {

using ipc::Message;

// Reads a request's parameters; a number that is absent or malformed marks
// the whole request bad rather than reaching the host as 0.
class Params {
 public:
  // Only a reference is kept, so the request must outlive this object; in DispatchZopInterfaceCall
  // both live in the same call.
  explicit Params(const Message& request) : m_request(request) {}
  std::optional<std::u16string> Text(std::string_view name) { return m_request.GetText(name); }
  uint32_t UInt(std::string_view name) { return Checked(m_request.GetUInt(name)); }
  int32_t Int(std::string_view name) { return Checked(m_request.GetInt(name)); }
  bool Bool(std::string_view name) { return Checked(m_request.GetBool(name)); }
  bool Bad() const { return m_bBad; }

 private:
  // An absent value yields T{} and sets the flag: a missing DownloadID reads as 0 with Bad() true,
  // so Run skips the bridge and the dispatcher answers a fault.
  template <class T>
  T Checked(std::optional<T> value) {
    if (!value) m_bBad = true;
    return value.value_or(T{});
  }
  const Message& m_request;
  bool m_bBad = false;
};

// Absent text reaches the bridge as a null pointer, not an empty string; TraceLog, for one, prints
// null as an empty line.
const char16_t* Ptr(const std::optional<std::u16string>& text) { return text ? text->c_str() : nullptr; }

// Each operation reads its parameters and makes its one bridge call; the
// bridge is not reached when a number was missing.
using Operation = void (*)(Params& in, Message& out);

struct OperationEntry {
  std::string_view name;
  Operation run;
};

// Each operation reads all its parameters before calling this, so every missing number is flagged
// before the bridge is or is not reached.
template <class Call>
void Run(Params& in, Call call) {
  if (!in.Bad()) call();
}

// Text parameters never mark a request bad, so operations that take only texts (UpdateAccountInfo,
// RequestUrlXml, SendFileInformation and others) call the bridge without Run.
const OperationEntry kOperations[] = {
    {"GetTempFilePath",
     [](Params& in, Message& out) {
       const auto p = in.Text("p");
       out.Text("GetTempFilePathResult", CZOPInterface().GetTempFilePath(Ptr(p)));
     }},
    {"DownloadBlocked",
     [](Params& in, Message&) {
       const auto id = in.UInt("DownloadID");
       const auto reason = in.Text("ErrorReason");
       const auto retry = in.Int("TimeToRetry");
       Run(in, [&] { CZOPInterface().DownloadBlocked(id, Ptr(reason), retry); });
     }},
    {"DownloadError",
     [](Params& in, Message&) {
       const auto id = in.UInt("DownloadID");
       // Read as unsigned and then cast to the bridge's signed error code.
       const auto error = in.UInt("ZopsterErr");
       const auto reason = in.Text("ErrorReason");
       const auto retry = in.Int("TimeToRetry");
       Run(in, [&] { CZOPInterface().DownloadError(id, static_cast<int32_t>(error), Ptr(reason), retry); });
     }},
    {"UpdateDownloadStatus",
     [](Params& in, Message&) {
       const auto id = in.UInt("DownloadID");
       const auto status = in.Text("StatusText");
       Run(in, [&] { CZOPInterface().UpdateDownloadStatus(id, Ptr(status)); });
     }},
    {"IsDownloadActive",
     [](Params& in, Message& out) {
       const auto id = in.UInt("DownloadID");
       Run(in, [&] { out.Bool("IsDownloadActiveResult", CZOPInterface().IsDownloadActive(id) != 0); });
     }},
    {"UpdateAccountInfo",
     [](Params& in, Message&) {
       const auto zopster = in.Text("m_ZopsterID");
       const auto xml = in.Text("XmlAcc");
       CZOPInterface().UpdateAccountInfo(Ptr(zopster), Ptr(xml));
     }},
    {"UpdateDownloadWaitTime",
     [](Params& in, Message&) {
       const auto id = in.UInt("DownloadID");
       const auto wait = in.Int("WaitTime");
       Run(in, [&] { CZOPInterface().UpdateDownloadWaitTime(id, wait); });
     }},
    {"UpdateDownloadInfo",
     [](Params& in, Message&) {
       const auto id = in.UInt("DownloadID");
       const auto xml = in.Text("XmlString");
       Run(in, [&] { CZOPInterface().UpdateDownloadInfo(id, Ptr(xml)); });
     }},
    {"RequestUrlXml", [](Params& in, Message&) { CZOPInterface().RequestNewUrlXml(Ptr(in.Text("p"))); }},
    {"SendFileInformation", [](Params& in, Message&) { CZOPInterface().SendFileInformation(Ptr(in.Text("InfoXML"))); }},
    {"HandleCaptcha",
     [](Params& in, Message& out) {
       const auto id = in.UInt("DownloadID");
       const auto image = in.Text("ImagePath");
       const bool bReload = in.Bool("bEnableReloadImage");
       // The Code sent in is not passed on: the host answers into an empty
       // captcha buffer, as for a zopster in process.
       Run(in, [&] {
         char16_t szCode[kCaptchaBufferSize] = {};
         const int32_t nResult =
             CZOPInterface().HandleCaptcha(id, Ptr(image), szCode, kCaptchaBufferSize, bReload ? 1 : 0);
         // Terminates the code even when the host filled the whole buffer, so the response text
         // never reads past the array.
         szCode[kCaptchaBufferSize - 1] = u'\0';
         out.Int("HandleCaptchaResult", nResult).Text("Code", szCode);
       });
     }},
    {"SendBrowserSnapshot",
     [](Params& in, Message&) { CZOPInterface().SendBrowserSnapshot(Ptr(in.Text("SnapshotXml"))); }},
    {"ReportToServer", [](Params& in, Message&) { CZOPInterface().ReportToServer(Ptr(in.Text("XmlString"))); }},
    {"TraceLog", [](Params& in, Message&) { CZOPInterface().TraceLog(Ptr(in.Text("p"))); }},
    {"PremiumRequired",
     [](Params& in, Message&) {
       const auto id = in.UInt("DownloadID");
       const auto description = in.Text("ErrorDescription");
       const auto type = in.Int("PremType");
       const auto retry = in.Int("TimeToRetry");
       Run(in, [&] { CZOPInterface().PremiumRequired(id, Ptr(description), type, retry); });
     }},
};

}  // namespace

Message DispatchZopInterfaceCall(const Message& request) noexcept {
  try {
    for (const OperationEntry& op : kOperations) {
      // Both the body and the contract action must name the operation; a request matching only one
      // falls through to the unknown-operation fault.
      if (request.strBody != op.name || request.strAction != ipc::ActionOf(kZopInterfaceContract, op.name)) continue;
      Params in(request);
      Message out = Message::ResponseTo(request);
      op.run(in, out);
      // The response built so far is dropped; for IsDownloadActive and HandleCaptcha it holds no
      // result anyway, since Run skipped the call.
      if (in.Bad()) return Message::Fault(u"A number parameter is missing or malformed.");
      return out;
    }
    return Message::Fault(u"The action is not an operation of IZOPInterface.");
  } catch (...) {
    return Message::Fault(u"The call failed.");
  }
}

// For process 1234 this is the default address followed by "-1234".
std::string InstanceZopInterfaceAddress(long nProcessID) {
  return std::string(kZopInterfaceServerAddress) + "-" + std::to_string(nProcessID);
}

std::unique_ptr<ipc::Server> StartZopInterfaceServer(int* pError, std::string* pAddress) {
  auto handler = [](const Message& request) -> std::optional<Message> { return DispatchZopInterfaceCall(request); };
  int nError = 0;
  std::string strAddress = kZopInterfaceServerAddress;
  auto server = ipc::Server::Open(strAddress, handler, &nError, ipc::kServiceFrameLimit);
  // Only an address already in use leads to the per-instance retry; any other failure returns null
  // with that error.
  if (!server && nError == EADDRINUSE) {
    strAddress = InstanceZopInterfaceAddress(static_cast<long>(::getpid()));
    server = ipc::Server::Open(strAddress, handler, &nError, ipc::kServiceFrameLimit);
  }
  // The error is that of the last attempt; the address is written only on success, so the caller's
  // string stays unchanged when no server opened.
  if (pError != nullptr) *pError = nError;
  if (server && pAddress != nullptr) *pAddress = strAddress;
  return server;
}

}  // namespace zop
