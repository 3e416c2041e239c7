// What the plug-in and the zopster host say to each other (isolation/channel.h).
//
// The plug-in asks (contract "IZopsterHost"; answer "Result" unless said):
//   Scan(Skip...)              loads every source of the zopsters folder but
//                              the quarantined ones; answers when done
//   Load(Path)                 loads one source
//   IsRelevant(ZopsterID, URL), IsUseInVerify / IsUseInTrigger /
//   IsSkipLinksInSite(ZopsterID)                               -> bool
//   GetAccountInfo(ZopsterID, Username, Password)              -> text
//   LogoutAccount(ZopsterID, Username, Password, AccExtraData) -> bool
//   RequestFileInformation, DownloadFree, DownloadPremium, Download
//                              (the manager's parameters)      -> bool (started)
//   Ping()
//
// The zopster host tells (one-way, same contract):
//   Ready()                    the sandbox is applied and the runtime runs
//   Loading(Path)              it starts loading this source
//   Register(the registration record's fields)
//   RequestNewURL(p), HandleUrlListXml(p)
// and reports everything else a zopster says to ZOPInterface with the
// operations of the helpers' IZOPInterface (callbacks/zop_interface_service.h),
// one-way, or as a call when the zopster waits for the answer.
#pragma once

namespace zop::isolation::protocol {

inline constexpr char kContract[] = "IZopsterHost";

// The zopster host's exit status when a zopster ran its runtime out of
// memory: it ends so that a fresh one is started.
inline constexpr int kExitOutOfMemory = 121;

// Requests of the plug-in.
inline constexpr char kScan[] = "Scan";
inline constexpr char kLoad[] = "Load";
inline constexpr char kIsRelevant[] = "IsRelevant";
inline constexpr char kIsUseInVerify[] = "IsUseInVerify";
inline constexpr char kIsUseInTrigger[] = "IsUseInTrigger";
inline constexpr char kIsSkipLinksInSite[] = "IsSkipLinksInSite";
inline constexpr char kGetAccountInfo[] = "GetAccountInfo";
inline constexpr char kLogoutAccount[] = "LogoutAccount";
inline constexpr char kRequestFileInformation[] = "RequestFileInformation";
inline constexpr char kDownloadFree[] = "DownloadFree";
inline constexpr char kDownloadPremium[] = "DownloadPremium";
inline constexpr char kDownload[] = "Download";
inline constexpr char kPing[] = "Ping";

// Messages of the zopster host.
inline constexpr char kReady[] = "Ready";
inline constexpr char kLoading[] = "Loading";
inline constexpr char kRegister[] = "Register";
inline constexpr char kEnding[] = "Ending";  // it ends once its last reports are out: no new calls
inline constexpr char kRequestNewURL[] = "RequestNewURL";
inline constexpr char kHandleUrlListXml[] = "HandleUrlListXml";

// Parameter names.
inline constexpr char kResult[] = "Result";
inline constexpr char kSkip[] = "Skip";
inline constexpr char kPath[] = "Path";
inline constexpr char kZopsterID[] = "ZopsterID";
inline constexpr char kURL[] = "URL";

// The zopster host's command line: program, then these in order.
enum ArgIndex { kArgSocketFd = 1, kArgParentPid, kArgPluginFolder, kArgTempFolder, kArgAddressSpace, kArgCount };

}  // namespace zop::isolation::protocol
