// The plug-in folder's layout, in one place: the module, the managed
// assemblies, the helpers, the compiler worker, the zopsters folder with its
// icons, the compiled zopster libraries and their copies, and the file an
// update of the tools library waits in. The manager, the compiler, the update
// run, the helper launcher, zophost and the tests all build their paths here.
// See docs/architecture.md
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zop::layout {

// The plug-in module the host loads, and its runtime configuration.
inline constexpr char kModuleFile[] = "VOzereZuvadera.dll";
inline constexpr char kModuleConfigFile[] = "VOzereZuvadera.dll.config";
// The managed assembly holding ZOPInterface and the in-process compiler.
inline constexpr char kManagedAssembly[] = "VOzereZuvadera.Managed.dll";
// The compiler worker process of a load scan.
inline constexpr char kCompilerWorker[] = "VOzereZuvadera.Compiler.exe";
// The tools library zopsters build on, and the name a newer one waits under
// while the current one is in use.
inline constexpr char kToolsLibrary[] = "RevividAzado.dll";
inline constexpr char kToolsLibraryUpdate[] = "RevividAzado_Update.dll";
// The HTML interop library, and where the system keeps its own copy below
// the program files folder.
inline constexpr char kInteropLibrary[] = "Microsoft.mshtml.dll";
inline constexpr char kSystemInteropFolder[] = "Microsoft.NET/Primary Interop Assemblies";
// The helper processes: the plain one and the one for the compatible view.
inline constexpr char kHelper[] = "DereverOrazor.exe";
inline constexpr char kCompatibleHelper[] = "DereverOrazor_Comp.exe";
// The zopster host: the process that runs zopsters in isolation mode
// (docs/isolation.md).
inline constexpr char kZopsterHost[] = "VOzereZuvadera.ZopsterHost";
// The zopster sources, and their icons below them.
inline constexpr char kZopstersFolder[] = "Zopsters";
inline constexpr char kIconsFolder[] = "Icons";
inline constexpr char kIconExtension[] = ".ico";
// A compiled zopster is "<name>.dll" in the plug-in folder; when that file is
// in use a compile writes "<name>_Copy<n>.dll" instead.
inline constexpr char kLibraryExtension[] = ".dll";
inline constexpr char kCopyInfix[] = "_Copy";
inline constexpr char kCopyPattern[] = "*_Copy*.dll";
// The compiler's debug information, written beside each library it writes
// ("<library>.mdb").
inline constexpr char kDebugInfoSuffix[] = ".mdb";

// Every runtime file a deployed plug-in folder holds, the module first.
std::span<const char* const> RuntimeFiles();

std::filesystem::path ZopstersFolder(const std::filesystem::path& pluginFolder);
std::filesystem::path IconsFolder(const std::filesystem::path& pluginFolder);
// "<plug-in folder>/Zopsters/Icons/<zopster name>.ico"
std::filesystem::path IconPath(const std::filesystem::path& pluginFolder, std::string_view zopsterName);
// "<plug-in folder>/<name>.dll", the name being a zopster's or a copy's.
std::filesystem::path ZopsterLibrary(const std::filesystem::path& pluginFolder, std::string_view name);
// "<zopster name>_Copy<n>"
std::string CopyName(std::string_view zopsterName, int n);
// "<program files>/Microsoft.NET/Primary Interop Assemblies/Microsoft.mshtml.dll"
std::filesystem::path SystemInteropLibrary(const std::filesystem::path& programFilesFolder);

}  // namespace zop::layout
