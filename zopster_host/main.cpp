// The zopster host: runs the plug-in's zopsters in a process of their own,
// sandboxed, for the isolation mode (docs/isolation.md). Started by the
// plug-in's supervisor (isolation/supervisor.h) with its end of a socket pair
// as standard input and, in order: "0", the plug-in's process id, the plug-in
// folder, its temp folder and the address-space limit in bytes (0: none).
#include <fcntl.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/environment.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <cstring>
#include <sstream>
#include <string>

#include "isolation/protocol.h"
#include "manager/zopster_host_side.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "support/plugin_layout.h"
#include "zopster_host/host_service.h"

namespace {

using namespace zop;
namespace protocol = isolation::protocol;

template <class T>
bool ParseNumber(const char* text, T* pValue) {
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, *pValue);
  return ec == std::errc() && stop == end;
}

// The connection leaves standard input, which gets /dev/null: nothing that
// reads the console may take a frame.
UniqueFd TakeConnection() {
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  return UniqueFd(fd);
}

// The sandbox first, before any thread starts: the Landlock domain binds the
// threads started after it. The runtime compiles in process (no compiler
// process can start), writes temporary files to the temp folder, and runs
// without its shared performance area. HOME stays the user's: what a zopster
// tries there is refused by the sandbox, not redirected.
platform::SandboxReport Confine(const std::string& pluginFolder, const std::string& tempFolder, pid_t parent,
                                uint64_t addressSpace) {
  ::setenv("TMPDIR", tempFolder.c_str(), 1);
  ::setenv("MONO_DISABLE_SHARED_AREA", "1", 1);
  // The plug-in folder is only read: compiles write into the temp folder and
  // the plug-in puts each library in its place (zopster_host/host_service.h).
  platform::SandboxPolicy policy =
      platform::ZopsterHostPolicy(pluginFolder, layout::ZopstersFolder(pluginFolder).string(), tempFolder);
  policy.addressSpaceLimit = addressSpace;
  policy.parentPid = parent;
  return platform::ApplySandbox(policy);
}

// A zopster that ends the process (Environment.Exit) starts the runtime's
// shut-down, which then waits for threads that never stop (zopster threads,
// the connection's): the process ends with the zopster's exit code as soon
// as the shut-down has begun. The zopster host has nothing to save.
void EndWithTheRuntime() {
  mono_install_runtime_cleanup([](MonoDomain*, void*) { ::_exit(mono_environment_exitcode_get()); });
  std::thread([] {
    while (!mono_runtime_is_shutting_down()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::_exit(mono_environment_exitcode_get());
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != protocol::kArgCount) return 2;
  pid_t parent = 0;
  uint64_t addressSpace = 0;
  if (!ParseNumber(argv[protocol::kArgParentPid], &parent) ||
      !ParseNumber(argv[protocol::kArgAddressSpace], &addressSpace)) {
    return 2;
  }
  const std::string pluginFolder = argv[protocol::kArgPluginFolder];
  const std::string tempFolder = argv[protocol::kArgTempFolder];
  UniqueFd connection = TakeConnection();
  if (!connection) return 2;

  const platform::SandboxReport report = Confine(pluginFolder, tempFolder, parent, addressSpace);
  if (!zopsterhost::Connect(std::move(connection))) return 3;
  std::istringstream lines(report.Describe());
  for (std::string line; std::getline(lines, line);) {
    zopsterhost::Trace(u"[Isolation] zopster host sandbox: " + platform::FromUtf8(line));
  }
  hostside::UseFolder(pluginFolder);
  zopsterhost::WireManager(tempFolder);
  if (!hostside::StartRuntime()) {
    zopsterhost::Trace(u"[Isolation] The zopster host could not start the managed runtime.");
    return 4;
  }
  EndWithTheRuntime();
  zopsterhost::ServeUntilClosed();
  // The plug-in has gone: nothing is left to serve, and the runtime's threads
  // are not waited for.
  ::_exit(0);
}
