/*
 * Carries the manager's entry points to the zopster host process through the current
 * isolation::Supervisor, and turns what that process reports into registrations with the host.
 * ReadMode fills the settings and the enabled flag once. StartZopsterHost either starts a
 * supervisor with an environment of callbacks into the manager's tables, or rescans when one
 * already runs. Each query and download fetches the supervisor afresh through isolation::Current,
 * so a missing one answers false or empty text. Queries send their arguments as named text
 * parameters through CallBool or CallText; the three downloads go through StartDownload with their
 * identifier.
 */
#include "manager/zopsters_isolation.h"

#include <atomic>
#include <thread>

#include "callbacks/zop_bridge.h"
#include "isolation/protocol.h"
#include "isolation/supervisor.h"
#include "manager/zopster_adapter.h"
#include "manager/zopsters_manager_impl.h"
#include "platform/text.h"
#include "support/plugin_layout.h"

namespace zop::isolated {

namespace {

namespace protocol = isolation::protocol;
using Params = std::vector<std::pair<std::string, std::u16string>>;

// Copied from g_settings.bIsolate by ReadMode; Enabled reads it from any thread.
std::atomic<bool> g_enabled{false};
isolation::Settings g_settings;  // written once by ReadMode, before any call

// Params owns its texts, so each view is copied.
std::u16string Text(std::u16string_view v) { return std::u16string(v); }
// Gives the decimal text of the number: DownloadID 42 gives u"42", and FileIndex -1 gives u"-1".
// An int64_t holds every uint32_t and int32_t value.
std::u16string Number(int64_t n) { return platform::FromUtf8(std::to_string(n)); }

// The registration record of the zopster host's fields; the texts live for
// the one call. A cached zopster gets the adapter the in-process scan gives
// it (identifier and path only); its version stays the pre-registered one.
void Register(const isolation::Registration& r) {
  // Nothing else of the record is used for a cached zopster.
  if (r.bCached) {
    CZOPInterface().RegisterZopster(CreateZopsterAdapter(r.id.c_str(), r.path.c_str()));
    return;
  }
  CZopsterInfo info;
  info.pZopsterID = r.id.c_str();
  info.pName = r.name.c_str();
  info.pVersion = r.version.c_str();
  info.pRegEx = r.regEx.c_str();
  info.pCSharpPath = r.path.c_str();
  info.pTOSLink = r.tosLink.c_str();
  info.pHomepage = r.homepage.c_str();
  info.pPremiumPage = r.premiumPage.c_str();
  info.nMaxConcurrentFreeDownloads = r.nMaxFree;
  info.nMaxConcurrentPremiumDownloads = r.nMaxPremium;
  info.nPremiumType = r.nPremiumType;
  info.pIconPath = r.iconPath.c_str();
  info.bUseCompatibleView = r.bUseCompatibleView ? 1 : 0;
  // Records the version under the identifier, then registers a new adapter, which copies the texts
  // before this record's strings go away.
  RegisterIsolatedZopster(info);
}

// With no running supervisor there is no answer; the callers turn any missing answer into false
// through value_or.
std::optional<bool> AskBool(std::string_view operation, std::u16string_view id, Params params = {}) {
  std::shared_ptr<isolation::Supervisor> s = isolation::Current();
  if (!s) return std::nullopt;
  return s->CallBool(operation, id, std::move(params));
}

// DownloadID goes to the supervisor on its own as well as inside the parameters. With no running
// supervisor this returns false.
bool StartDownload(std::string_view operation, std::u16string_view id, uint32_t DownloadID, Params params) {
  std::shared_ptr<isolation::Supervisor> s = isolation::Current();
  return s && s->StartDownload(operation, id, DownloadID, std::move(params));
}

}  // namespace

void ReadMode() noexcept {
  // The settings are kept for StartZopsterHost, which copies them into the supervisor's
  // environment.
  g_settings = isolation::ReadSettings();
  g_enabled = g_settings.bIsolate;
}

bool Enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

bool StartZopsterHost() noexcept {
  try {
    // A supervisor that is already running means the zopster host runs: this call answers true at
    // once and leaves the work to a detached thread.
    if (std::shared_ptr<isolation::Supervisor> running = isolation::Current()) {
      // A later load scan rescans, and its update run follows, as in process.
      std::thread([running] {
        running->Rescan();
        // Runs only once Rescan has returned, on the same thread.
        ZopstersManager::ThreadCheckForUpdate();
      }).detach();
      return true;
    }
    isolation::SupervisorEnvironment env;
    env.pluginFolder = ZopstersManager::GetAddonFolder();
    // The zopster host program lies in the plug-in folder.
    env.program = env.pluginFolder / layout::kZopsterHost;
    env.settings = g_settings;
    // Each callback below feeds the zopster host's reports into the manager's tables or the host
    // interface. They cover registration, removal, pre-registrations until the first scan ends,
    // and icons. They also cover the scan's folder preparation, library reservation and placement,
    // and the end of the first scan, which starts the update run.
    env.onRegister = Register;
    env.onRemove = [](const std::u16string& id) { CZOPInterface().RemoveZopster(id.c_str()); };
    env.preRegistrations = IsolatedPreRegistrations;
    env.onIcon = QueueIsolatedIcon;
    env.beforeScan = PrepareIsolatedScan;
    env.reserveLibrary = ReserveIsolatedLibrary;
    env.placeLibrary = PlaceIsolatedLibrary;
    env.onFirstScan = EndIsolatedFirstScan;
    env.trace = [](std::u16string_view line) { CZOPInterface().TraceLog(std::u16string(line).c_str()); };
    // True only when Start returned a supervisor; any exception while the environment is being
    // built answers false.
    return isolation::Start(std::move(env)) != nullptr;
  } catch (...) {
    return false;
  }
}

// Called by the manager's destructor.
void Stop() noexcept { isolation::Stop(); }

bool Load(const std::filesystem::path& source) noexcept {
  try {
    std::shared_ptr<isolation::Supervisor> s = isolation::Current();
    // False when no supervisor is running.
    return s && s->Load(source);
  } catch (...) {
    return false;
  }
}

void Rescan() noexcept {
  // Without a supervisor this does nothing.
  if (std::shared_ptr<isolation::Supervisor> s = isolation::Current()) s->Rescan();
}

bool IsRelevant(std::u16string_view ZopsterID, std::u16string_view URL) noexcept {
  try {
    // The URL goes as the one named parameter.
    return AskBool(protocol::kIsRelevant, ZopsterID, {{"URL", Text(URL)}}).value_or(false);
  } catch (...) {
    return false;
  }
}

bool IsUseInVerify(std::u16string_view ZopsterID) noexcept {
  // The three flag queries send only the identifier; no answer, or no supervisor, reads as false.
  return AskBool(protocol::kIsUseInVerify, ZopsterID).value_or(false);
}
bool IsUseInTrigger(std::u16string_view ZopsterID) noexcept {
  return AskBool(protocol::kIsUseInTrigger, ZopsterID).value_or(false);
}
bool IsSkipLinksInSite(std::u16string_view ZopsterID) noexcept {
  return AskBool(protocol::kIsSkipLinksInSite, ZopsterID).value_or(false);
}

std::u16string GetAccountInfo(std::u16string_view ZopsterID, std::u16string_view Username,
                              std::u16string_view Password) noexcept {
  try {
    std::shared_ptr<isolation::Supervisor> s = isolation::Current();
    if (!s) return {};
    // A missing text answer gives empty text, as a missing supervisor does.
    return s
        ->CallText(protocol::kGetAccountInfo, ZopsterID, {{"Username", Text(Username)}, {"Password", Text(Password)}})
        .value_or(u"");
  } catch (...) {
    return {};
  }
}

bool LogoutAccount(std::u16string_view ZopsterID, std::u16string_view Username, std::u16string_view Password,
                   std::u16string_view AccExtraData) noexcept {
  try {
    // Unlike the in-process call, which answers true whenever the zopster exists, this returns the
    // zopster host's boolean, or false when none comes.
    return AskBool(protocol::kLogoutAccount, ZopsterID,
                   {{"Username", Text(Username)}, {"Password", Text(Password)}, {"AccExtraData", Text(AccExtraData)}})
        .value_or(false);
  } catch (...) {
    return false;
  }
}

bool RequestFileInformation(std::u16string_view ZopsterID, std::u16string_view URL, std::u16string_view RequestID,
                            std::u16string_view CallerID, std::u16string_view Ref) noexcept {
  try {
    // Goes through CallBool, not StartDownload, so no download identifier reaches the supervisor
    // separately.
    return AskBool(
               protocol::kRequestFileInformation, ZopsterID,
               {{"URL", Text(URL)}, {"RequestID", Text(RequestID)}, {"CallerID", Text(CallerID)}, {"Ref", Text(Ref)}})
        .value_or(false);
  } catch (...) {
    return false;
  }
}

bool DownloadFree(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
                  std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                  std::u16string_view MoreData) noexcept {
  try {
    // Seven named parameters; DownloadID and FileIndex go as decimal text, so 7 and 0 become u"7"
    // and u"0".
    return StartDownload(protocol::kDownloadFree, ZopsterID, DownloadID,
                         {{"DownloadID", Number(DownloadID)},
                          {"URL", Text(URL)},
                          {"FileIndex", Number(FileIndex)},
                          {"ZopsterData", Text(ZopsterData)},
                          {"Referrer", Text(Referrer)},
                          {"CallerID", Text(CallerID)},
                          {"MoreData", Text(MoreData)}});
  } catch (...) {
    return false;
  }
}

bool DownloadPremium(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL,
                     std::u16string_view Username, std::u16string_view Password, int32_t FileIndex,
                     std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                     std::u16string_view MoreData, std::u16string_view AccountExtraData) noexcept {
  try {
    // Ten parameters; AccountExtraData is sent under the name AccExtraData, the same name
    // LogoutAccount uses.
    return StartDownload(protocol::kDownloadPremium, ZopsterID, DownloadID,
                         {{"DownloadID", Number(DownloadID)},
                          {"URL", Text(URL)},
                          {"Username", Text(Username)},
                          {"Password", Text(Password)},
                          {"FileIndex", Number(FileIndex)},
                          {"ZopsterData", Text(ZopsterData)},
                          {"Referrer", Text(Referrer)},
                          {"CallerID", Text(CallerID)},
                          {"MoreData", Text(MoreData)},
                          {"AccExtraData", Text(AccountExtraData)}});
  } catch (...) {
    return false;
  }
}

bool Download(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
              std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
              std::u16string_view MoreData, std::u16string_view AccountInfoXml) noexcept {
  try {
    // Eight parameters: DownloadFree's seven plus AccountInfoXml.
    return StartDownload(protocol::kDownload, ZopsterID, DownloadID,
                         {{"DownloadID", Number(DownloadID)},
                          {"URL", Text(URL)},
                          {"FileIndex", Number(FileIndex)},
                          {"ZopsterData", Text(ZopsterData)},
                          {"Referrer", Text(Referrer)},
                          {"CallerID", Text(CallerID)},
                          {"MoreData", Text(MoreData)},
                          {"AccountInfoXml", Text(AccountInfoXml)}});
  } catch (...) {
    return false;
  }
}

}  // namespace zop::isolated
