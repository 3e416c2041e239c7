#include "callbacks/helper_launcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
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
#include "ipc/transport.h"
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
  std::string strAddress;
};

// Never destroyed: the service stays open until the process ends, and no
// exit-time destructor races the service's threads.
ServerHolder& Servers() {
  static auto* holder = new ServerHolder;
  return *holder;
}

// One helper process, started by a keeper thread that then waits for it:
// the child's parent-death signal is tied to the thread that started it, so
// that thread lives exactly as long as the child, and it reaps the child.
class HelperProcess {
 public:
  // Null with *pError when the process cannot be started.
  static std::shared_ptr<HelperProcess> Start(std::vector<std::string> argv, platform::ChildSpawn how,
                                              std::string* pError) {
    auto helper = std::shared_ptr<HelperProcess>(new HelperProcess);
    std::thread([helper, argv = std::move(argv), how = std::move(how)] { helper->Keep(argv, how); }).detach();
    std::unique_lock lock(helper->m_cs);
    helper->m_changed.wait(lock, [&] { return helper->m_bStarted; });
    if (helper->m_nSpawnError == 0) return helper;
    *pError = std::strerror(helper->m_nSpawnError);
    return nullptr;
  }

  // Kills the helper unless it has ended already (its id is not reaped
  // before the end is recorded, so it cannot name another process).
  void Kill() noexcept {
    std::lock_guard guard(m_cs);
    if (!m_bEnded) ::kill(m_pid, SIGKILL);
  }

  // Waits until the helper has ended; its status as waitpid gives it.
  int WaitForEnd() {
    std::unique_lock lock(m_cs);
    m_changed.wait(lock, [&] { return m_bReaped; });
    return m_nStatus;
  }

 private:
  HelperProcess() = default;

  void Keep(const std::vector<std::string>& argv, const platform::ChildSpawn& how) noexcept {
    pid_t pid = 0;
    const int nError = platform::SpawnChild(argv, how, &pid);
    {
      std::lock_guard guard(m_cs);
      m_bStarted = true;
      m_nSpawnError = nError;
      m_pid = pid;
    }
    m_changed.notify_all();
    if (nError != 0) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard guard(m_cs);
      m_bEnded = true;
    }
    int nStatus = 0;
    while (::waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard guard(m_cs);
      m_nStatus = nStatus;
      m_bReaped = true;
    }
    m_changed.notify_all();
  }

  std::mutex m_cs;
  std::condition_variable m_changed;
  bool m_bStarted = false;
  int m_nSpawnError = 0;
  pid_t m_pid = 0;
  bool m_bEnded = false;
  bool m_bReaped = false;
  int m_nStatus = 0;
};

std::string DescribeEnd(int nStatus) {
  if (WIFEXITED(nStatus)) return "ended with exit code " + std::to_string(WEXITSTATUS(nStatus));
  if (WIFSIGNALED(nStatus)) {
    const int sig = WTERMSIG(nStatus);
    const char* pName = ::strsignal(sig);
    return "was ended by signal " + std::to_string(sig) + (pName != nullptr ? std::string(" (") + pName + ")" : "");
  }
  return "ended";
}

// Starts "<launcher> <folder><executable> <guid>" with the folder as working
// folder, only the standard descriptors inherited and this instance's
// service address in its environment.
std::shared_ptr<HelperProcess> StartHelper(const std::string& strFolder, const std::string& strExecutable,
                                           const std::string& strGuid, std::string* pError) {
  const std::string strProgram = strFolder + strExecutable;
  if (::access(strProgram.c_str(), R_OK) != 0) {
    *pError = "The helper " + strProgram + " cannot be started: " + std::strerror(errno);
    return nullptr;
  }
  const std::string strLauncher = platform::FindManagedLauncher();
  if (strLauncher.empty()) {
    *pError = "The helper " + strProgram + " cannot be started: no managed runtime (mono) was found";
    return nullptr;
  }
  platform::ChildSpawn how;
  how.workingFolder = strFolder;
  how.bEndWithLauncher = true;
  if (const std::string strAddress = ServedZopInterfaceAddress(); !strAddress.empty()) {
    how.extraEnvironment.push_back(std::string(kZopInterfaceAddressVariable) + "=" + strAddress);
  }
  std::string strWhy;
  auto helper = HelperProcess::Start({strLauncher, strProgram, strGuid}, std::move(how), &strWhy);
  if (!helper) *pError = "The helper " + strProgram + " cannot be started: " + strWhy;
  return helper;
}

}  // namespace

std::string ServedZopInterfaceAddress() {
  std::lock_guard guard(Servers().cs);
  return Servers().strAddress;
}

void StartWCFServer() noexcept {
  try {
    std::string reason = ipc::RuntimeFolderRefusal();
    if (reason.empty()) {
      int nError = 0;
      std::string strAddress;
      if (auto server = StartZopInterfaceServer(&nError, &strAddress)) {
        std::lock_guard guard(Servers().cs);
        Servers().servers.push_back(std::move(server));
        Servers().strAddress = strAddress;
        return;
      }
      reason = std::string("the service address ") + kZopInterfaceServerAddress +
               " cannot be opened: " + std::strerror(nError);
    }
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

bool LaunchExternalProcess(const HelperEnvironment& env, std::u16string_view FuncName, std::u16string_view XmlParams,
                           std::u16string& Result, bool bAsync, bool bUseCompatibleView, std::string* pEnd) noexcept {
  auto give_up = [pEnd](std::string strWhy, bool bTrace) {
    if (bTrace) Trace(kLaunchTracePrefix, strWhy);
    if (pEnd != nullptr) *pEnd = std::move(strWhy);
    return false;
  };
  try {
    // A refused folder would only let the request wait out its deadline.
    if (std::string refusal = ipc::RuntimeFolderRefusal(); !refusal.empty()) return give_up(std::move(refusal), true);
    const std::string strGuid = NewLaunchGuid();
    std::string strError;
    const auto helper = StartHelper(
        env.strPluginFolder, bUseCompatibleView ? layout::kCompatibleHelper : layout::kHelper, strGuid, &strError);
    if (!helper) return give_up(std::move(strError), true);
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
        return true;  // the helper ends on its own; its keeper reaps it
      case ipc::HelperOutcome::Sent: {
        const int nStatus = helper->WaitForEnd();
        if (pEnd != nullptr) *pEnd = "The helper " + DescribeEnd(nStatus);
        return true;
      }
      case ipc::HelperOutcome::Failed:
        helper->Kill();
        return give_up(outcome.strError, true);
      case ipc::HelperOutcome::NotReady:
        helper->Kill();
        return give_up("The helper was not ready within " + std::to_string(ipc::kHelperReadyMs) + " ms", false);
      default:  // no answer in time
        helper->Kill();
        return give_up("The helper did not answer within " + std::to_string(ipc::kHelperAnswerMs) + " ms", false);
    }
  } catch (...) {
    return give_up("The helper call failed.", true);
  }
}

}  // namespace zop
