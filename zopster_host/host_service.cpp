#include "zopster_host/host_service.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "callbacks/zop_bridge.h"
#include "callbacks/zop_interface_service.h"
#include "isolation/channel.h"
#include "isolation/protocol.h"
#include "manager/managed_runtime.h"
#include "manager/zop_interface_calls.h"
#include "manager/zop_interface_native.h"
#include "manager/zopster_host_side.h"
#include "manager/zopsters_manager_impl.h"
#include "platform/text.h"
#include "zop/IHostInterfaces.h"

namespace zop::zopsterhost {

namespace {

namespace fs = std::filesystem;
namespace protocol = isolation::protocol;
using ipc::Message;
using isolation::Channel;

// How long a zopster waits for the plug-in's answer to a question that does
// not involve the user.
constexpr int kAnswerMs = 30000;
// Requests are served side by side by at most this many threads: a host asks
// from several threads at once, and a zopster that blocks one must not
// block the others.
constexpr size_t kMaxWorkers = 64;

// Never destroyed: the process ends with zopster threads still running.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_closedChanged = *new std::condition_variable;
bool g_closed = false;
Channel* g_channel = nullptr;
std::set<std::u16string>& g_skip = *new std::set<std::u16string>;  // quarantined sources

// ---------------------------------------------------------------- reports

Message Report(std::string_view operation) { return Message::Request(kZopInterfaceContract, operation); }
Message Own(std::string_view operation) { return Message::Request(protocol::kContract, operation); }

void Send(const Message& m) {
  if (g_channel) g_channel->Send(m);
}

std::optional<Message> Ask(Message m, int nTimeoutMs) {
  if (!g_channel) return std::nullopt;
  std::optional<Message> answer = g_channel->Call(std::move(m), nTimeoutMs);
  if (answer && answer->IsFault()) return std::nullopt;
  return answer;
}

// The callback table: each entry sends the operation the helpers' service
// knows, with its parameter names.
managed::ZopInterfaceCalls ForwardingCalls() {
  managed::ZopInterfaceCalls c;
  c.RequestNewURL = [](const char16_t* p) { Send(Own(protocol::kRequestNewURL).Text("p", p)); };
  c.HandleUrlListXml = [](const char16_t* p) { Send(Own(protocol::kHandleUrlListXml).Text("p", p)); };
  c.RequestNewUrlXml = [](const char16_t* p) { Send(Report("RequestUrlXml").Text("p", p)); };
  // Outcomes are counted here too, so that a download that ends without one
  // is reported (ReportUnfinishedDownload) and one that had one is not.
  c.UpdateDownloadInfo = [](uint32_t id, const char16_t* xml) {
    NoteDownloadOutcome(id);
    Send(Report("UpdateDownloadInfo").UInt("DownloadID", id).Text("XmlString", xml));
  };
  c.UpdateAccountInfo = [](const char16_t* zopster, const char16_t* xml) {
    Send(Report("UpdateAccountInfo").Text("m_ZopsterID", zopster).Text("XmlAcc", xml));
  };
  c.SendFileInformation = [](const char16_t* xml) { Send(Report("SendFileInformation").Text("InfoXML", xml)); };
  c.ReportToServer = [](const char16_t* xml) { Send(Report("ReportToServer").Text("XmlString", xml)); };
  c.SendBrowserSnapshot = [](const char16_t* xml) { Send(Report("SendBrowserSnapshot").Text("SnapshotXml", xml)); };
  c.DownloadBlocked = [](uint32_t id, const char16_t* reason, int32_t retry) {
    NoteDownloadOutcome(id);
    Send(Report("DownloadBlocked").UInt("DownloadID", id).Text("ErrorReason", reason).Int("TimeToRetry", retry));
  };
  c.DownloadError = [](uint32_t id, uint32_t error, const char16_t* reason, int32_t retry) {
    NoteDownloadOutcome(id);
    Send(Report("DownloadError")
             .UInt("DownloadID", id)
             .UInt("ZopsterErr", error)
             .Text("ErrorReason", reason)
             .Int("TimeToRetry", retry));
  };
  c.PremiumRequired = [](uint32_t id, const char16_t* description, int32_t type, int32_t retry) {
    NoteDownloadOutcome(id);
    Send(Report("PremiumRequired")
             .UInt("DownloadID", id)
             .Text("ErrorDescription", description)
             .Int("PremType", type)
             .Int("TimeToRetry", retry));
  };
  c.UpdateDownloadStatus = [](uint32_t id, const char16_t* status) {
    Send(Report("UpdateDownloadStatus").UInt("DownloadID", id).Text("StatusText", status));
  };
  c.UpdateDownloadWaitTime = [](uint32_t id, int32_t wait) {
    Send(Report("UpdateDownloadWaitTime").UInt("DownloadID", id).Int("WaitTime", wait));
  };
  c.HandleCaptcha = [](uint32_t id, const char16_t* image, char16_t* pCode, int32_t nSize, int32_t bReload) -> int32_t {
    // The user answers: no deadline.
    std::optional<Message> answer = Ask(Report("HandleCaptcha")
                                            .UInt("DownloadID", id)
                                            .Text("ImagePath", image)
                                            .Bool("bEnableReloadImage", bReload != 0),
                                        platform::kWaitForever);
    const std::u16string code = answer ? answer->GetText("Code").value_or(u"") : u"";
    if (pCode != nullptr && nSize > 0) {
      const size_t n = std::min(code.size(), static_cast<size_t>(nSize) - 1);
      code.copy(pCode, n);
      pCode[n] = u'\0';
    }
    return answer ? answer->GetInt("HandleCaptchaResult").value_or(kCaptchaUnavailable) : kCaptchaUnavailable;
  };
  c.IsDownloadActive = [](uint32_t id) -> int32_t {
    std::optional<Message> answer = Ask(Report("IsDownloadActive").UInt("DownloadID", id), kAnswerMs);
    return answer && answer->GetBool("IsDownloadActiveResult").value_or(false) ? 1 : 0;
  };
  // The sandbox lets the zopster write only its own temp folder (TMPDIR),
  // not the host's: temporary files (a captcha image it then hands the host)
  // are named there. The host reads them from there.
  c.GetTempFilePath = [](const char16_t* prefix) -> std::u16string {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    return ec ? std::u16string() : TempFilePathIn(platform::FromUtf8(folder.string()), prefix);
  };
  c.TraceLog = [](const char16_t* line) { Send(Report("TraceLog").Text("p", line)); };
  return c;
}

// ---------------------------------------------------------------- requests

std::u16string Param(const Message& m, const char* name) { return m.GetText(name).value_or(u""); }

Message Answer(const Message& request, bool result) {
  return Message::ResponseTo(request).Bool(protocol::kResult, result);
}

// The skipped sources, and the pre-registrations: each path pairs with the
// identifier sent before it.
Message Scan(const Message& request) {
  {
    std::u16string preRegisteredID;
    std::lock_guard guard(g_lock);
    g_skip.clear();
    for (const auto& [name, value] : request.params) {
      if (!value) continue;
      if (name == protocol::kSkip) g_skip.insert(*value);
      if (name == protocol::kPreRegisteredID) preRegisteredID = *value;
      if (name == protocol::kPreRegisteredPath && !preRegisteredID.empty()) {
        hostside::PreRegister(*value, std::exchange(preRegisteredID, {}));
      }
    }
  }
  hostside::Scan();
  return Answer(request, true);
}

Message Serve(const Message& r) {
  const std::string& op = r.strBody;
  const std::u16string id = Param(r, protocol::kZopsterID);
  if (op == protocol::kScan) return Scan(r);
  if (op == protocol::kLoad) {
    return Answer(r, ZopstersManager::LoadZopster(fs::path(platform::ToUtf8(Param(r, protocol::kPath)))));
  }
  if (op == protocol::kIsRelevant) return Answer(r, ZopstersManager::IsRelevant(id, Param(r, protocol::kURL)));
  if (op == protocol::kIsUseInVerify) return Answer(r, ZopstersManager::IsUseInVerify(id));
  if (op == protocol::kIsUseInTrigger) return Answer(r, ZopstersManager::IsUseInTrigger(id));
  if (op == protocol::kIsSkipLinksInSite) return Answer(r, ZopstersManager::IsSkipLinksInSite(id));
  if (op == protocol::kGetAccountInfo) {
    return Message::ResponseTo(r).Text(protocol::kResult,
                                       ZopstersManager::GetAccountInfo(id, Param(r, "Username"), Param(r, "Password")));
  }
  if (op == protocol::kLogoutAccount) {
    return Answer(
        r, ZopstersManager::LogoutAccount(id, Param(r, "Username"), Param(r, "Password"), Param(r, "AccExtraData")));
  }
  if (op == protocol::kRequestFileInformation) {
    return Answer(r, ZopstersManager::RequestFileInformation(id, Param(r, protocol::kURL), Param(r, "RequestID"),
                                                             Param(r, "CallerID"), Param(r, "Ref")));
  }
  const std::optional<uint32_t> download = r.GetUInt("DownloadID");
  const std::optional<int32_t> file = r.GetInt("FileIndex");
  if ((op == protocol::kDownloadFree || op == protocol::kDownloadPremium || op == protocol::kDownload) &&
      (!download || !file)) {
    return Message::Fault(u"A number parameter is missing or malformed.");
  }
  if (op == protocol::kDownloadFree) {
    return Answer(r,
                  ZopstersManager::DownloadFree(id, *download, Param(r, protocol::kURL), *file, Param(r, "ZopsterData"),
                                                Param(r, "Referrer"), Param(r, "CallerID"), Param(r, "MoreData")));
  }
  if (op == protocol::kDownloadPremium) {
    return Answer(
        r, ZopstersManager::DownloadPremium(id, *download, Param(r, protocol::kURL), Param(r, "Username"),
                                            Param(r, "Password"), *file, Param(r, "ZopsterData"), Param(r, "Referrer"),
                                            Param(r, "CallerID"), Param(r, "MoreData"), Param(r, "AccExtraData")));
  }
  if (op == protocol::kDownload) {
    return Answer(r, ZopstersManager::Download(id, *download, Param(r, protocol::kURL), *file, Param(r, "ZopsterData"),
                                               Param(r, "Referrer"), Param(r, "CallerID"), Param(r, "MoreData"),
                                               Param(r, "AccountInfoXml")));
  }
  if (op == protocol::kPing) return Answer(r, true);
  return Message::Fault(u"The operation is not one of the zopster host's.");
}

// Threads that serve requests; one more is started when every one is busy.
class Workers {
 public:
  void Post(Message request) {
    std::unique_lock lock(m_lock);
    m_queue.push_back(std::move(request));
    if (m_idle == 0 && m_threads < kMaxWorkers) {
      try {
        std::thread([this] { Run(); }).detach();
        ++m_threads;
      } catch (...) {
      }
    }
    lock.unlock();
    m_wake.notify_one();
  }

 private:
  void Run() {
    managed::ThreadScope attached;  // once per thread: it stays attached
    std::unique_lock lock(m_lock);
    for (;;) {
      ++m_idle;
      m_wake.wait(lock, [this] { return !m_queue.empty(); });
      --m_idle;
      Message request = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      Message answer = Message::Fault(u"The call failed.");
      try {
        answer = Serve(request);
      } catch (...) {
      }
      if (g_channel) g_channel->Reply(request, std::move(answer));
      lock.lock();
    }
  }
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Message> m_queue;
  size_t m_idle = 0;
  size_t m_threads = 0;
};

Workers& TheWorkers() {
  static Workers* workers = new Workers;  // its threads run until the process ends
  return *workers;
}

// The link checks and flag queries a host makes by the thousand are served
// on the channel thread that read them: a hand-over to a worker would cost
// a thread wake-up each way, more than the call. One that does not return in
// time has the whole zopster host ended by the plug-in anyway. A zopster
// that asks the plug-in from them (IsDownloadActive) reads its answer on
// its own thread.
bool IsQuick(const Message& m) {
  return m.strBody == protocol::kIsRelevant || m.strBody == protocol::kIsUseInVerify ||
         m.strBody == protocol::kIsUseInTrigger || m.strBody == protocol::kIsSkipLinksInSite ||
         m.strBody == protocol::kPing;
}

void ServeHere(const Message& request) {
  static thread_local managed::ThreadScope attached;  // stays attached
  Message answer = Message::Fault(u"The call failed.");
  try {
    answer = Serve(request);
  } catch (...) {
  }
  g_channel->Reply(request, std::move(answer));
}

// Two channel threads: a link check that runs long (a zopster that loops,
// or one that waits on the network) holds one; the other goes on reading,
// answers the sign-of-life ping and the other hosts' link checks. The
// plug-in sends only requests, so their order does not matter.
constexpr size_t kChannelThreads = 2;

}  // namespace

bool Connect(UniqueFd socket) {
  g_channel = new Channel(
      std::move(socket),
      [](Message m) {
        if (!Channel::IsRequest(m)) return;
        if (IsQuick(m)) return ServeHere(m);
        TheWorkers().Post(std::move(m));
      },
      [] {
        std::lock_guard guard(g_lock);
        g_closed = true;
        g_closedChanged.notify_all();
      },
      kChannelThreads);
  InstallCallbacks(ForwardingCalls());
  return g_channel->Start();
}

void Trace(std::u16string_view line) { Send(Report("TraceLog").Text("p", std::u16string(line))); }

void WireManager(const fs::path& stagingFolder) {
  hostside::Sinks sinks;
  sinks.registered = [](const CZopsterInfo& info) {
    Message m = Own(protocol::kRegister);
    m.Text("ZopsterID", info.pZopsterID)
        .Text("Name", info.pName)
        .Text("Version", info.pVersion)
        .Text("RegEx", info.pRegEx)
        .Text("CSharpPath", info.pCSharpPath)
        .Text("TOSLink", info.pTOSLink)
        .Text("Homepage", info.pHomepage)
        .Text("PremiumPage", info.pPremiumPage)
        .Text("IconPath", info.pIconPath)
        .Int("MaxConcurrentFreeDownloads", info.nMaxConcurrentFreeDownloads)
        .Int("MaxConcurrentPremiumDownloads", info.nMaxConcurrentPremiumDownloads)
        .Int("PremiumType", info.nPremiumType)
        .Bool("UseCompatibleView", info.bUseCompatibleView != 0);
    Send(m);
  };
  sinks.cached = [](std::u16string_view id, std::u16string_view path) {
    Send(Own(protocol::kRegisterCached)
             .Text(protocol::kZopsterID, std::u16string(id))
             .Text(protocol::kCSharpPath, std::u16string(path)));
  };
  sinks.removed = [](std::u16string_view id) {
    Send(Own(protocol::kRemove).Text(protocol::kZopsterID, std::u16string(id)));
  };
  sinks.iconQueued = [](const std::string& iconPath, std::u16string_view url) {
    Send(Own(protocol::kQueueIcon)
             .Text(protocol::kIconPath, platform::FromUtf8(iconPath))
             .Text(protocol::kURL, std::u16string(url)));
  };
  sinks.downloadEnded = [](uint32_t id, const std::u16string& cause) {
    Send(Own(protocol::kDownloadEnded).UInt(protocol::kDownloadID, id).Text(protocol::kCause, cause));
  };
  hostside::SetSinks(std::move(sinks));
  // The plug-in folder is the plug-in's to write: it names each library and
  // puts it in place, the compile writes into the temp folder.
  hostside::LibraryPlacement placement;
  placement.stagingFolder = stagingFolder;
  placement.reserve = [](const std::string& zopsterName) -> std::optional<std::string> {
    std::optional<Message> answer =
        Ask(Own(protocol::kReserveLibrary).Text(protocol::kZopsterName, platform::FromUtf8(zopsterName)), kAnswerMs);
    if (!answer) return std::nullopt;
    return platform::ToUtf8(answer->GetText(protocol::kResult).value_or(u""));
  };
  placement.place = [](const std::string& libraryName) {
    std::optional<Message> answer =
        Ask(Own(protocol::kPlaceLibrary).Text(protocol::kLibraryName, platform::FromUtf8(libraryName)), kAnswerMs);
    return answer && answer->GetBool(protocol::kResult).value_or(false);
  };
  hostside::PlaceLibrariesThrough(std::move(placement));
  hostside::SetLoadObserver([](const fs::path& source) {
    const std::u16string path = platform::FromUtf8(source.string());
    {
      std::lock_guard guard(g_lock);
      if (g_skip.count(path) != 0) return false;
    }
    Send(Own(protocol::kLoading).Text(protocol::kPath, path));
    return true;
  });
  // A runtime out of memory (the address-space limit) has nothing left for
  // the next call: the zopster host says so (the plug-in sends it no new
  // calls), reports the download and ends; the plug-in starts a fresh one.
  hostside::SetDownloadEndObserver([](const std::string& strFailure) -> std::optional<int> {
    if (strFailure.find("System.OutOfMemoryException") == std::string::npos) return std::nullopt;
    Trace(u"[Isolation] a zopster ran the zopster host out of memory: it ends and is started again");
    Send(Own(protocol::kEnding));
    return protocol::kExitOutOfMemory;
  });
}

void ServeUntilClosed() {
  Send(Own(protocol::kReady));
  std::unique_lock lock(g_lock);
  g_closedChanged.wait(lock, [] { return g_closed; });
}

}  // namespace zop::zopsterhost
