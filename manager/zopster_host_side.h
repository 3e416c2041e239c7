// The manager as the zopster host runs it (isolation mode, docs/isolation.md):
// the same tables, scan, compiling and calls as in the plug-in, with the
// registrations handed to the zopster host instead of the host's factory,
// compiles made in process (the sandbox lets no compiler process start), and
// each source announced before it loads so that a zopster that ends the
// process can be named. Defined with the manager (zopsters_manager.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manager/zopster_info.h"

namespace zop::hostside {

// Sets the plug-in folder (without starting the plug-in's local service) and
// makes every compile an in-process one.
void UseFolder(const std::filesystem::path& pluginFolder);
// Where the scan's outcomes go instead of the host's factory and the
// plug-in's icon queue.
struct Sinks {
  // A zopster loaded.
  std::function<void(const CZopsterInfo&)> registered;
  // A pre-registered zopster whose compiled library is current: nothing is
  // loaded, the host gets an adapter that knows only these two.
  std::function<void(std::u16string_view zopsterID, std::u16string_view path)> cached;
  // A pre-registered zopster whose source did not load.
  std::function<void(std::u16string_view zopsterID)> removed;
  // An icon for the update run to fetch.
  std::function<void(const std::string& iconPath, std::u16string_view url)> iconQueued;
  // A download's entry point ended (returned or failed): the cause to report
  // unless the zopster reported an outcome.
  std::function<void(uint32_t downloadID, const std::u16string& cause)> downloadEnded;
};
void SetSinks(Sinks sinks);
// The plug-in folder is not the zopster host's to write: compiles write into
// the staging folder, and the plug-in names each library and puts it in
// its place (managed::CompileContext::reserveLibrary, placeLibrary).
struct LibraryPlacement {
  std::filesystem::path stagingFolder;
  std::function<std::optional<std::string>(const std::string& zopsterName)> reserve;
  std::function<bool(const std::string& libraryName)> place;
};
void PlaceLibrariesThrough(LibraryPlacement placement);
// The host's pre-registration, as the plug-in recorded it before its first
// scan: the scan's cached case needs it (the first one for a path stays).
void PreRegister(std::u16string_view path, std::u16string_view zopsterID);
// Asked before a source loads; false passes it over.
void SetLoadObserver(std::function<bool(const std::filesystem::path&)> observer);
// Asked when a download's call (DownloadFree, DownloadPremium, Download) has
// ended, with the runtime's failure text (empty when it returned), before its
// unfinished-download report goes out. An exit status: the process ends with
// it once the report is out.
void SetDownloadEndObserver(std::function<std::optional<int>(const std::string& strFailure)> observer);
// Starts the managed runtime (the callback table must be installed before).
bool StartRuntime() noexcept;
// The load scan without the update run that follows it in the plug-in.
void Scan() noexcept;

}  // namespace zop::hostside
