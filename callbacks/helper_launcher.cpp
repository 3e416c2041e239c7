#include "callbacks/helper_launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "callbacks/zop_bridge.h"
#include "callbacks/zop_interface_service.h"
#include "ipc/helper_call.h"
#include "platform/debug_output.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/plugin_layout.h"

namespace zop {
namespace {

void Trace(std::string_view prefix, std::string_view reason) noexcept {
  try {
    const std::u16string line = platform::FromUtf8(std::string(prefix) + std::string(reason));
    CZOPInterface().TraceLog(line.c_str());
  } catch (...) {
  }
}

struct ServerHolder {
  std::mutex cs;
  std::vector<std::unique_ptr<ipc::Server>> servers;
};

// Never destroyed: the service stays open until the process ends, and no
// exit-time destructor races the service's threads.
ServerHolder& Servers() {
  static auto* holder = new ServerHolder;
  return *holder;
}

}  // namespace

void StartWCFServer() noexcept {
  try {
    int nError = 0;
    auto server = StartZopInterfaceServer(&nError);
    if (server) {
      std::lock_guard guard(Servers().cs);
      Servers().servers.push_back(std::move(server));
      return;
    }
    const std::string reason = std::string("the service address ") + kZopInterfaceServerAddress +
                               " cannot be opened: " + std::strerror(nError);
    Trace(kServerTracePrefix, reason);
    // The manager starts the service while the module loads, before a host
    // has configured the trace; the debugger output keeps the line then.
    platform::OutputDebugString(platform::FromUtf8(std::string(kServerTracePrefix) + reason + "\r\n").c_str());
  } catch (...) {
  }
}

std::string NewLaunchGuid() {
  std::random_device device;
  uint8_t bytes[16];
  for (size_t i = 0; i < sizeof(bytes); i += 4) {
    const uint32_t word = device();
    std::memcpy(bytes + i, &word, 4);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
  char text[37];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

bool StartHelperProcess(const std::string& strFolder, const std::string& strExecutable, const std::string& strGuid,
                        std::string* pError) noexcept {
  try {
    const std::string strProgram = strFolder + strExecutable;
    if (::access(strProgram.c_str(), R_OK) != 0) {
      *pError = "The helper " + strProgram + " cannot be started: " + std::strerror(errno);
      return false;
    }
    const std::string strLauncher = platform::FindManagedLauncher();
    if (strLauncher.empty()) {
      *pError = "The helper " + strProgram + " cannot be started: no managed runtime (mono) was found";
      return false;
    }
    platform::ChildSpawn how;
    how.workingFolder = strFolder;
    pid_t pid = 0;
    if (int n = platform::SpawnChild({strLauncher, strProgram, strGuid}, how, &pid)) {
      *pError = "The helper " + strProgram + " cannot be started: " + std::strerror(n);
      return false;
    }
    platform::ReapWhenDone(pid);
    return true;
  } catch (...) {
    *pError = "The helper process cannot be started.";
    return false;
  }
}

bool LaunchExternalProcess(const HelperEnvironment& env, std::u16string_view FuncName, std::u16string_view XmlParams,
                           std::u16string& Result, bool bAsync, bool bUseCompatibleView) noexcept {
  try {
    const std::string strGuid = NewLaunchGuid();
    std::string strError;
    if (!StartHelperProcess(env.strPluginFolder,
                            bUseCompatibleView ? layout::kCompatibleHelper : layout::kHelper, strGuid, &strError)) {
      Trace(kLaunchTracePrefix, strError);
      return false;
    }
    ipc::HelperInvocation call;
    call.strZopsterName = platform::FromUtf8(env.strZopsterName);
    call.strZopsterPath = platform::FromUtf8(env.strZopsterLibrary);
    call.strFunctionName = FuncName;
    call.strXmlParams = XmlParams;
    call.strResult = Result;
    const ipc::HelperCallResult outcome = ipc::CallHelper(strGuid, call, bAsync);
    switch (outcome.outcome) {
      case ipc::HelperOutcome::Answered:
        Result = std::move(call.strResult);
        return true;
      case ipc::HelperOutcome::Sent:
        return true;
      case ipc::HelperOutcome::Failed:
        Trace(kLaunchTracePrefix, outcome.strError);
        return false;
      default:  // not ready, or no answer in time: nothing to trace
        return false;
    }
  } catch (...) {
    Trace(kLaunchTracePrefix, "The helper call failed.");
    return false;
  }
}

}  // namespace zop
