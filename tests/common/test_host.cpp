#include "tests/common/test_host.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>

#include "platform/registry.h"
#include "support/plugin_layout.h"
#include "support/server_settings.h"

namespace zop::testhost {
namespace {

// A sandboxed test host keeps the plug-in off the network: every load scan
// ends with an update run, and its servers now answer "connection refused" at
// once. Tests that serve updates write their own addresses over these.
void PointServersAtClosedPort() {
  platform::UniqueKey key;
  if (platform::RegCreateKeyEx(HKEY_CURRENT_USER, kServerSettingsKey, platform::KEY_ALL_ACCESS, key.put(), nullptr) !=
      0) {
    return;
  }
  const std::u16string strClosed = u"http://127.0.0.1:9";
  for (const char16_t* pName : {u"UpdateServer", u"SecureServer", u"ReportServer"}) {
    platform::RegSetValueEx(key.get(), pName, platform::REG_SZ, reinterpret_cast<const uint8_t*>(strClosed.c_str()),
                            static_cast<uint32_t>(strClosed.size() * sizeof(char16_t)));
  }
}

void RemoveSandbox() {
  if (std::getenv("ZOP_KEEP_SANDBOX") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(ProcessSandbox().strRoot, ec);
}

Sandbox MakeSandbox() {
  Sandbox s;
  std::string strTemplate = (std::filesystem::temp_directory_path() / "zoptesthost.XXXXXX").string();
  if (::mkdtemp(strTemplate.data()) == nullptr) std::abort();
  s.strRoot = strTemplate;
  s.strRegistry = s.strRoot + "/registry";
  s.strTrace = s.strRoot + "/trace";
  s.strTemp = s.strRoot + "/temp";
  for (const char* pSub : {"/registry", "/trace", "/temp", "/config", "/data", "/shared-documents"}) {
    std::filesystem::create_directories(s.strRoot + pSub);
  }
  ::setenv("ZOP_REGISTRY_DIR", s.strRegistry.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (s.strRoot + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (s.strRoot + "/data").c_str(), 1);
  ::setenv("ZOP_SHARED_DOCUMENTS", (s.strRoot + "/shared-documents").c_str(), 1);
  PointServersAtClosedPort();
  std::atexit(RemoveSandbox);
  return s;
}

// Runs before the kit's host is made: the sandbox exists before anything of
// the plug-in runs, and a second host in the process is a test's fault.
HostScript Sandboxed(HostScript script) {
  const Sandbox& sandbox = ProcessSandbox();
  if (hostkit::Host::Exists()) std::abort();  // one TestHost at a time
  if (script.strHostTempFolder.empty()) script.strHostTempFolder = sandbox.strTemp;
  if (script.strTraceFolder.empty()) script.strTraceFolder = sandbox.strTrace;
  return script;
}

}  // namespace

// Never destroyed: the removal at exit still needs it.
const Sandbox& ProcessSandbox() {
  static const Sandbox* const pSandbox = new Sandbox(MakeSandbox());
  return *pSandbox;
}

std::string DefaultPluginPath() {
  if (const char* p = std::getenv("ZOP_PLUGIN_MODULE")) return p;
  return (std::filesystem::path(ZOP_TEST_PLUGIN_DIR) / layout::kModuleFile).string();
}

TestHost::TestHost(HostScript script) : Host(Sandboxed(std::move(script))) {}

OtherHostProcess::OtherHostProcess(const std::function<int()>& body) {
  m_pid = ::fork();
  if (m_pid == 0) ::_exit(body());  // no teardown: the host keeps its plug-in to the end
}

OtherHostProcess::~OtherHostProcess() { Wait(); }

int OtherHostProcess::Wait() {
  if (m_pid <= 0) return m_nResult;
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  m_nResult = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m_nResult;
}

}  // namespace zop::testhost
