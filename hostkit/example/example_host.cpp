// A small example host on the host kit: loads the plug-in module, starts it
// as a host would, optionally asks it to load its zopsters, and prints every
// call the plug-in made into the host. It runs in the user's own environment
// (registry store, folders); its temporary and trace folders are the
// system's temporary folder.
//
//   zop_example_host [--module PATH] [--without NAME]... [--no-dotnet]
//                    [--refuse-info] [--refuse-identity] [--load-zopsters]
//                    [--check-update] [--wait SECONDS]
//
// NAME is one of PluginFactory, ZopstersFactory, RegistryData, ConfigMgr,
// DownloadCommands. Exit status 0 when InitPlugin succeeded.
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "boundary/guid.h"
#include "hostkit/host.h"
#include "platform/text.h"
#include "support/plugin_layout.h"

namespace {

using zop::hostkit::Arg;
using zop::hostkit::Call;

// Renders one journal argument by its variant alternative: null as (null), integers in decimal,
// strings quoted in UTF-8, GUIDs through GuidToString, and pointers with %p.
std::string Describe(const Arg& arg) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "(null)"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(const std::u16string& s) const { return "\"" + zop::platform::ToUtf8(s) + "\""; }
    std::string operator()(const zop::GUID& g) const { return zop::platform::ToUtf8(zop::GuidToString(g)); }
    std::string operator()(const void* p) const {
      // snprintf never writes past the 32 bytes; a longer rendering would be cut short.
      char sz[32];
      std::snprintf(sz, sizeof sz, "%p", p);
      return sz;
    }
  };
  return std::visit(Visitor{}, arg);
}

// A call AddZopster with arguments 5 and u"x" prints AddZopster(5, "x").
void PrintCall(const Call& call) {
  std::string line = call.strName + "(";
  // The separator goes before every argument except the first.
  for (size_t i = 0; i < call.args.size(); ++i) line += (i ? ", " : "") + Describe(call.args[i]);
  std::printf("%s)\n", line.c_str());
}

// Clears the HostInterfaces flag named by pName through a member pointer. Names compare exactly
// and case-sensitively, and an unknown name returns false so main can reject it.
bool Without(zop::hostkit::HostInterfaces& interfaces, const char* pName) {
  struct Entry {
    const char* pName;
    bool zop::hostkit::HostInterfaces::*pFlag;
  };
  static const Entry kEntries[] = {
      {"PluginFactory", &zop::hostkit::HostInterfaces::bPluginFactory},
      {"ZopstersFactory", &zop::hostkit::HostInterfaces::bZopstersFactory},
      {"RegistryData", &zop::hostkit::HostInterfaces::bRegistryData},
      {"ConfigMgr", &zop::hostkit::HostInterfaces::bConfigMgr},
      {"DownloadCommands", &zop::hostkit::HostInterfaces::bDownloadCommands},
  };
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.pName, pName) == 0) {
      interfaces.*e.pFlag = false;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  zop::hostkit::HostScript script;
  // The host's own temporary files and the plug-in's trace both go to the system temporary folder.
  script.strHostTempFolder = std::filesystem::temp_directory_path().string();
  script.strTraceFolder = script.strHostTempFolder;
  std::string strModule = (std::filesystem::path(ZOP_EXAMPLE_PLUGIN_DIR) / zop::layout::kModuleFile).string();
  bool bLoadZopsters = false;
  bool bCheckUpdate = false;
  int nWaitSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options that take a value match only when one follows, so a trailing --module with nothing
    // after it ends in the usage message.
    const bool bHasValue = i + 1 < argc;
    if (arg == "--module" && bHasValue) {
      strModule = argv[++i];
    } else if (arg == "--without" && bHasValue) {
      if (!Without(script.interfaces, argv[++i])) {
        std::fprintf(stderr, "unknown interface %s\n", argv[i]);
        return 2;
      }
    } else if (arg == "--no-dotnet") {
      // Clearing the map drops the default .NET 3.5 Install entry, so every ReadDword answers not
      // found.
      script.dwordValues.clear();
    } else if (arg == "--refuse-info") {
      script.nAddPluginInfoResult = zop::Z_FAIL;
    } else if (arg == "--refuse-identity") {
      script.nConfirmPluginResult = zop::Z_FAIL;
    } else if (arg == "--load-zopsters") {
      bLoadZopsters = true;
    } else if (arg == "--check-update") {
      bCheckUpdate = true;
    } else if (arg == "--wait" && bHasValue) {
      // atoi gives 0 for non-numeric text, and a count of 0 or less skips the wait.
      nWaitSeconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--module PATH] [--without NAME]... [--no-dotnet] [--refuse-info]\n"
                   "       [--refuse-identity] [--load-zopsters] [--check-update] [--wait SECONDS]\n",
                   argv[0]);
      return 2;
    }
  }

  // Constructing the Host publishes its registry for LoadFactory, provided no other Host is
  // serving one.
  zop::hostkit::Host host(script);
  if (host.LoadPlugin(strModule) != zop::Z_OK) {
    std::fprintf(stderr, "cannot load %s: %s\n", strModule.c_str(), host.Module().LastError().c_str());
    return 1;
  }
  const zop::ZRESULT nResult = host.InitPlugin();
  std::printf("InitPlugin -> 0x%08X\n", static_cast<unsigned>(nResult));
  // LoadZopsters and CheckForUpdate run only when InitPlugin succeeded and the plug-in object was
  // handed over.
  if (nResult == zop::Z_OK && host.Plugin() != nullptr) {
    if (bLoadZopsters) std::printf("LoadZopsters -> %d\n", host.Plugin()->LoadZopsters());
    if (bCheckUpdate) std::printf("CheckForUpdate -> %d\n", host.Plugin()->CheckForUpdate());
  }
  // The wait lets calls that arrive after these return still reach the journal before it is
  // printed.
  if (nWaitSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(nWaitSeconds));
  for (const Call& call : host.GetJournal().Calls()) PrintCall(call);
  const std::u16string strTrace = host.TraceFilePath();
  if (!strTrace.empty()) std::printf("trace file: %s\n", zop::platform::ToUtf8(strTrace).c_str());
  // The exit status reflects InitPlugin alone, whatever the later calls returned.
  return nResult == zop::Z_OK ? 0 : 1;
}
