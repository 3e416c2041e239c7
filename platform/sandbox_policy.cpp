// The zopster host's sandbox policy: what the managed runtime and the
// zopsters need, and nothing of the user's files.
//
// Found by running the runtime under this policy (start, in-process compile,
// calls) and tracing the refused file calls. The runtime copes with each
// refusal that remains, so those stay refused:
// - /dev/shm/mono.<pid>: the runtime's shared performance area; it runs on
//   without it. The host sets MONO_DISABLE_SHARED_AREA=1 so it is not tried.
// - /etc/passwd: looked up for the user's name and home; HOME answers.
// - ~/.mono, ~/.config/.mono: the user's certificate and registry stores;
//   the machine's store under /usr/share/.mono is readable.
// - /proc/self in a forked child: the rule names the host's own /proc entry.
//   A forked child exists only to execute a program, which is refused.
// The host points TMPDIR at the temp folder before it starts the runtime:
// the runtime's temporary files (compiler output included) go there.
#include "platform/sandbox.h"

namespace zop::platform {

SandboxPolicy ZopsterHostPolicy(const std::string& pluginFolder, const std::string& zopstersFolder,
                                const std::string& tempFolder) {
  SandboxPolicy policy;
  policy.readable = {
      // The runtime, its class libraries and global assembly cache
      // (/usr/lib/mono), the native libraries it loads, and the machine's
      // certificate store the class libraries read (/usr/share/.mono).
      "/usr",
      "/lib",
      "/lib64",
      "/lib32",
      "/libx32",
      // The runtime's configuration (/etc/mono/config maps library names),
      // trust roots, name resolution and the local time zone.
      "/etc/mono",
      "/etc/ssl",
      "/etc/ca-certificates",
      "/etc/resolv.conf",
      "/etc/hosts",
      "/etc/nsswitch.conf",
      "/etc/host.conf",
      "/etc/gai.conf",
      "/etc/localtime",
      // The loader's cache: the runtime opens native libraries by name.
      "/etc/ld.so.cache",
      // The runtime reads its own maps, status and limits to find its
      // stacks and size its heap, and the processor list to size its pools.
      "/proc/self",
      "/sys/devices/system/cpu",
      "/dev/urandom",
      "/dev/random",
      pluginFolder,
  };
  // The zopsters folder holds the sources and their icons; the libraries
  // compiled from them are written into the temp folder and put in place
  // by the plug-in. Nothing else of the plug-in folder is written.
  policy.readWrite = {zopstersFolder, tempFolder, "/dev/null"};
  policy.dieWithParent = true;
  policy.addressSpaceLimit = kZopsterHostAddressSpace;
  return policy;
}

}  // namespace zop::platform
