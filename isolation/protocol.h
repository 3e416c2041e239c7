// What the plug-in and the zopster host say to each other (isolation/channel.h).
//
// The plug-in asks (contract "IZopsterHost"; answer "Result" unless said):
//   Scan(Skip..., PreRegisteredID/PreRegisteredPath pairs...)
//                              loads every source of the zopsters folder but
//                              the quarantined ones; answers when done. The
//                              pairs are the host's pre-registrations (until
//                              the first scan is over), each identifier
//                              before its (lower-cased) source path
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
//   RegisterCached(ZopsterID, CSharpPath)  a pre-registered zopster whose
//                              compiled library is current: nothing loaded
//   Remove(ZopsterID)          a pre-registered zopster that failed to load
//   QueueIcon(IconPath, URL)   an icon for the update run to fetch
//   DownloadEnded(DownloadID, Cause)  a download's entry point returned or
//                              failed: DownloadError(Cause) unless the
//                              zopster reported an outcome before
// and asks (answer "Result"):
//   ReserveLibrary(ZopsterName) -> the library name a compile is to write
//                              (empty: none may be written)
//   PlaceLibrary(LibraryName)  -> bool: the plug-in copied the compiled
//                              library from the zopster host's temp folder
//                              to its place in the plug-in folder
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
inline constexpr char kRegisterCached[] = "RegisterCached";
inline constexpr char kRemove[] = "Remove";
inline constexpr char kQueueIcon[] = "QueueIcon";
inline constexpr char kDownloadEnded[] = "DownloadEnded";
inline constexpr char kReserveLibrary[] = "ReserveLibrary";
inline constexpr char kPlaceLibrary[] = "PlaceLibrary";

// Parameter names.
inline constexpr char kResult[] = "Result";
inline constexpr char kSkip[] = "Skip";
inline constexpr char kPath[] = "Path";
inline constexpr char kZopsterID[] = "ZopsterID";
inline constexpr char kURL[] = "URL";
inline constexpr char kPreRegisteredID[] = "PreRegisteredID";
inline constexpr char kPreRegisteredPath[] = "PreRegisteredPath";
inline constexpr char kCSharpPath[] = "CSharpPath";
inline constexpr char kIconPath[] = "IconPath";
inline constexpr char kDownloadID[] = "DownloadID";
inline constexpr char kCause[] = "Cause";
inline constexpr char kZopsterName[] = "ZopsterName";
inline constexpr char kLibraryName[] = "LibraryName";

// The zopster host's command line: program, then these in order.
enum ArgIndex { kArgSocketFd = 1, kArgParentPid, kArgPluginFolder, kArgTempFolder, kArgAddressSpace, kArgCount };

}  // namespace zop::isolation::protocol
