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
// of the process: at the default address, or at a per-instance address when
// another host instance of this user serves the default. When neither can be
// served or the runtime folder is refused, traces "StartWCFServer exception: "
// with the reason (naming the folder) and the plug-in goes on without the
// service.
void StartWCFServer() noexcept;

// A new identifier in lower-case 8-4-4-4-12 form.
std::string NewLaunchGuid();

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
// XmlParams. With bAsync the request is handed over and the call then waits
// until the helper has ended; otherwise Result receives the helper's answer
// within 30 s. False when the helper is not ready or does not answer in time
// (Result unchanged, nothing traced), or when it cannot be started, the
// runtime folder is refused or the call fails ("LaunchExternalProcess
// exception: " with the reason in the trace). *pEnd, when given, receives why
// the request did not complete, or for a request handed over how the helper
// ended.
//
// A helper never outlives its request: one the call gives up on is killed,
// and every helper is killed when the thread that launched it ends (with the
// host process, for one). The launching thread is a keeper of its own that
// lives as long as the helper and reaps it. Helpers report to the service of
// the plug-in instance that launched them (its address travels in
// ZOP_INTERFACE_ADDRESS).
bool LaunchExternalProcess(const HelperEnvironment& env, std::u16string_view FuncName, std::u16string_view XmlParams,
                           std::u16string& Result, bool bAsync, bool bUseCompatibleView,
                           std::string* pEnd = nullptr) noexcept;

// The address this instance's service serves, or empty when it has none.
std::string ServedZopInterfaceAddress();

}  // namespace zop
