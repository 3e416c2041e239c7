// The manager as the zopster host runs it (isolation mode, docs/isolation.md):
// the same tables, scan, compiling and calls as in the plug-in, with the
// registrations handed to the zopster host instead of the host's factory,
// compiles made in process (the sandbox lets no compiler process start), and
// each source announced before it loads so that a zopster that ends the
// process can be named. Defined with the manager (zopsters_manager.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "manager/zopster_info.h"

namespace zop::hostside {

// Sets the plug-in folder (without starting the plug-in's local service) and
// makes every compile an in-process one.
void UseFolder(const std::filesystem::path& pluginFolder);
// Every zopster loaded from now on goes here instead of the host's factory.
void SetRegistrationSink(std::function<void(const CZopsterInfo&)> sink);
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
