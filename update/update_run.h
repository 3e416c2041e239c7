// One update run: refresh the two site lists, make sure the HTML interop
// library is present, ask the update server which zopsters and which tools
// library are current, fetch what is newer, load the changed zopsters again,
// and always end by stamping the time of the check.
//
// The run reports nothing: every phase catches its own failures. Runs hold
// UpdateLock() from start to end; the manager's load scan holds it too, so
// runs and scans never overlap (a run started meanwhile waits its turn).
// See docs/update.md
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

#include "update/web_client.h"
#include "update/zip_extract.h"

namespace zop::update {

// What a run needs from the manager and the host; the manager fills it, tests
// fill it with their own.
struct UpdateEnvironment {
  std::filesystem::path pluginFolder;
  // Where the system keeps its copy of the interop library
  // ("<folder>/Microsoft.NET/Primary Interop Assemblies/Microsoft.mshtml.dll");
  // empty: no system copy.
  std::filesystem::path programFilesFolder;
  // Files whose version records give "ver=" (the plug-in module) and
  // "ZopVer=" (the host's main program).
  std::filesystem::path pluginModulePath;
  std::filesystem::path hostModulePath;
  TransferLimits limits;
  ExtractLimits extractLimits;

  // The loaded zopster's version by upper-cased identifier, if any.
  std::function<std::optional<std::u16string>(const std::u16string&)> currentVersion;
  // The queued icons (icon path -> URL), emptying the queue.
  std::function<std::map<std::string, std::u16string>()> takeQueuedIcons;
  // Loads (or loads again) the zopster of a source and registers it with
  // the host; false when the source did not compile or its zopster did not
  // load (a required getter failed). An update that fails so is rolled back.
  std::function<bool(const std::filesystem::path&)> loadZopster;
  // The compiled library of a source, kept with the source while an update
  // of it is tried; empty: none.
  std::function<std::filesystem::path(const std::filesystem::path&)> compiledLibraryOf;
  // The library the zopster of a source runs from: its own compiled library,
  // or the copy a compile wrote while that one was in use. Unset: the own.
  std::function<std::filesystem::path(const std::filesystem::path&)> libraryInUseOf;
  // Loads the zopster of a source from the given library (a library this
  // process loaded before comes back as it was loaded) and registers it with
  // the host, like loadZopster. Unset: a rollback loads with loadZopster.
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> loadZopsterFromLibrary;
  // A path for a library of the zopster of a source that may be written and
  // loaded now: the own library's, or a new copy's.
  std::function<std::filesystem::path(const std::filesystem::path&)> freeLibraryOf;
  std::function<void()> reloadZopsters;
  // False when zopsters cannot be loaded now (no managed runtime): the run
  // refreshes the site lists, fetches the queued icons and stamps, and leaves
  // the zopsters, the tools and the interop library for a later run.
  bool bCanLoadZopsters = true;
  // Trace lines of the run; unset: the tracer.
  std::function<void(const std::u16string&)> trace;
  // Seconds since 1970 for the expiry check; unset: the system clock.
  std::function<int64_t()> now;
  // Stores "LastZopsterUpdate" in the host's registry data.
  std::function<void()> stampLastUpdate;
};

// Held by every run and by every load scan.
std::recursive_mutex& UpdateLock();

// The system's copy of the interop library exists, or the plug-in folder's.
bool IsMshtmlInstalled(const UpdateEnvironment& env);

// The file version text of a file's version record, if it has one.
std::optional<std::u16string> FileVersionOf(const std::filesystem::path& file);

// The host's version as sent: "," becomes "." and blanks go (10, 0, 5, 1 is
// sent as 10.0.5.1).
std::u16string HostVersionText(std::u16string_view fileVersion);

// The local name of a downloaded zopster file: the URL's part after its last
// "/" or "\" (the whole URL without either). Nothing when that part is empty,
// "." or "..": such a name would not stay a file in the zopsters folder.
std::optional<std::string> LocalFileName(std::u16string_view url);

// A SourceFileName that names a file directly in the zopsters folder.
bool IsPlainFileName(std::u16string_view name);

// Hidden leftovers of an interrupted run (".part" downloads, the staging
// and backup folders) in the plug-in and zopsters folders, removed at the
// start of every run.
void RemoveLeftovers(const std::filesystem::path& pluginFolder);

// One complete run; never throws.
void ThreadCheckForUpdate(const UpdateEnvironment& env) noexcept;

}  // namespace zop::update
