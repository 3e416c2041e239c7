/*
 * Builds the plug-in folder's paths by joining the layout's names with the filesystem path
 * operator /; each function only composes text and reads or writes no files.
 */
#include "support/plugin_layout.h"

namespace zop::layout {

namespace fs = std::filesystem;

std::span<const char* const> RuntimeFiles() {
  // Static storage, so the returned span stays valid for the whole run of the program, with the
  // module file first as promised.
  static constexpr const char* kFiles[] = {kModuleFile, kManagedAssembly,  kCompilerWorker, kToolsLibrary,
                                           kHelper,     kCompatibleHelper, kInteropLibrary, kZopsterHost};
  return kFiles;
}

fs::path ZopstersFolder(const fs::path& pluginFolder) { return pluginFolder / kZopstersFolder; }

fs::path IconsFolder(const fs::path& pluginFolder) { return ZopstersFolder(pluginFolder) / kIconsFolder; }

fs::path IconPath(const fs::path& pluginFolder, std::string_view zopsterName) {
  return IconsFolder(pluginFolder) / (std::string(zopsterName) + kIconExtension);
}

fs::path ZopsterLibrary(const fs::path& pluginFolder, std::string_view name) {
  return pluginFolder / (std::string(name) + kLibraryExtension);
}

// For example a zopster named Clock with n 2 gives "Clock_Copy2"; n is appended as plain decimal
// text without padding.
std::string CopyName(std::string_view zopsterName, int n) {
  return std::string(zopsterName) + kCopyInfix + std::to_string(n);
}

fs::path SystemInteropLibrary(const fs::path& programFilesFolder) {
  return programFilesFolder / kSystemInteropFolder / kInteropLibrary;
}

}  // namespace zop::layout
