// The manager's out-of-process road: the plug-in's local service started
// once per process, and one helper process started and called per request.
// Nothing here throws.
// See docs/ipc.md
#pragma once

#include <string>
#include <string_view>

namespace zop {

inline constexpr char kLaunchTracePrefix[] = "LaunchExternalProcess exception: ";
inline constexpr char kServerTracePrefix[] = "StartWCFServer exception: ";

// Opens the plug-in's IZOPInterface service and keeps it open for the rest
// of the process. When the address is taken or the runtime folder is
// unusable, traces "StartWCFServer exception: " with the reason and the
// plug-in goes on without the service.
void StartWCFServer() noexcept;

// A new identifier in lower-case 8-4-4-4-12 form.
std::string NewLaunchGuid();

// Starts "<launcher> <folder><executable> <guid>" with the folder as working
// folder and only the standard descriptors inherited; the child is reaped
// when it ends. False with a reason when the executable is missing or the
// process cannot be started.
bool StartHelperProcess(const std::string& strFolder, const std::string& strExecutable, const std::string& strGuid,
                        std::string* pError) noexcept;

// What one helper request needs from the manager, which fills it.
struct HelperEnvironment {
  // The folder holding the helper executables; ends with "/".
  std::string strPluginFolder;
  // The zopster's own name and the library the helper loads (the latest
  // compiled copy when a compile was redirected to one).
  std::string strZopsterName;
  std::string strZopsterLibrary;
};

// One request in a new helper process (DereverOrazor_Comp.exe for zopsters
// that ask for the compatible view): start it, wait at most 5 s until it is
// ready, then hand it the zopster's name and library, FuncName and
// XmlParams. With bAsync the request is only handed over;
// otherwise Result receives the helper's answer within 30 s. False when the
// helper is not ready or does not answer in time (Result unchanged, nothing
// traced), or when it cannot be started or the call fails ("LaunchExternalProcess
// exception: " with the reason in the trace).
bool LaunchExternalProcess(const HelperEnvironment& env, std::u16string_view FuncName, std::u16string_view XmlParams,
                           std::u16string& Result, bool bAsync, bool bUseCompatibleView) noexcept;

}  // namespace zop
