// The host kit as the tests use it: one TestHost at a time per process (the
// exported LoadFactory serves it), and a sandbox made once per process before
// the module is loaded: a throw-away registry store, configuration and data
// folders, trace and temporary folders, and the update, secure and report
// servers pointed at a closed local port so nothing reaches the network.
//
//   TestHost host;                       // default script: a complete host
//   ASSERT_EQ(host.LoadPlugin(), Z_OK);  // dlopen the built module
//   ASSERT_EQ(host.InitPlugin(), Z_OK);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "hostkit/host.h"

namespace zop::testhost {

using hostkit::Arg;
using hostkit::Call;
using hostkit::HostInterfaces;
using hostkit::HostScript;
using hostkit::Journal;
using hostkit::PluginModule;

// Per-process temporary folders; created on first use, before the module is
// loaded. Sets ZOP_REGISTRY_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME and
// ZOP_SHARED_DOCUMENTS so nothing touches the user's real home; removed at
// exit unless ZOP_KEEP_SANDBOX is set.
struct Sandbox {
  std::string strRoot;
  std::string strRegistry;
  std::string strTrace;  // the tracer's folder for the whole process
  std::string strTemp;
};
const Sandbox& ProcessSandbox();

// The plug-in module of this build ($ZOP_PLUGIN_MODULE overrides it).
std::string DefaultPluginPath();

class TestHost : public hostkit::Host {
 public:
  // Aborts when another TestHost is alive: the exported functions serve one.
  explicit TestHost(HostScript script = {});

  ZRESULT LoadPlugin(const std::string& strPath = DefaultPluginPath()) { return Host::LoadPlugin(strPath); }
};

// Another host process of the same user, as a second instance of the host
// started beside this one: body runs in a child forked from this test
// process, makes its own TestHost there and loads the module there (a
// process loads the module once, so start it before this process loads its
// own). The child ends with body's answer (0: all well) and no teardown.
class OtherHostProcess {
 public:
  explicit OtherHostProcess(const std::function<int()>& body);
  // Waits for the child if nobody did.
  ~OtherHostProcess();
  OtherHostProcess(const OtherHostProcess&) = delete;
  OtherHostProcess& operator=(const OtherHostProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  // The child's exit code, or 128 + the signal that ended it.
  int Wait();

 private:
  pid_t m_pid = -1;
  int m_nResult = -1;
};

}  // namespace zop::testhost
