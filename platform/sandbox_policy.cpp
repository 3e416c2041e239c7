// The zopster host's sandbox policy: what the managed runtime and the
// zopsters need, and nothing of the user's files.
#include "platform/sandbox.h"

namespace zop::platform {

SandboxPolicy ZopsterHostPolicy(const std::string& pluginFolder, const std::string& zopstersFolder,
                                const std::string& tempFolder) {
  SandboxPolicy policy;
  policy.readable = {
      // The runtime, its class libraries and global assembly cache
      // (/usr/lib/mono), the native libraries it loads, and the machine's
      // certificate store the class libraries read (/usr/share/.mono).
      "/usr", "/lib", "/lib64", "/lib32", "/libx32",
      // The runtime's configuration (/etc/mono/config maps library names),
      // trust roots, name resolution and the local time zone.
      "/etc/mono", "/etc/ssl", "/etc/ca-certificates", "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf",
      "/etc/host.conf", "/etc/gai.conf", "/etc/localtime",
      // The runtime reads its own maps, status and limits to find its
      // stacks and size its heap, and the processor list to size its pools.
      "/proc/self", "/sys/devices/system/cpu",
      "/dev/urandom", "/dev/random",
      pluginFolder,
  };
  policy.readWrite = {zopstersFolder, tempFolder, "/dev/null"};
  policy.dieWithParent = true;
  policy.addressSpaceLimit = kZopsterHostAddressSpace;
  return policy;
}

}  // namespace zop::platform
