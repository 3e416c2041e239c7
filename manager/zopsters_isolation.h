// The manager's calls in isolation mode (docs/isolation.md): the same entry
// points as the in-process ones in ZopstersManager, carried to the zopster
// host by the supervisor (isolation/supervisor.h). The mode is read once,
// when the manager starts; while it is off, Enabled() is false and nothing
// here is used. Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/zopster_info.h"

namespace zop {

// Registers a zopster the zopster host loaded with the host, as the scan
// does in process; and the end of the first scan (the update run follows).
// Defined with the manager's tables (zopsters_manager.cpp).
void RegisterIsolatedZopster(const CZopsterInfo& info);
void EndIsolatedFirstScan();
// The host's pre-registrations until the first scan is over (lower-cased
// source path, identifier); empty after it.
std::vector<std::pair<std::u16string, std::u16string>> IsolatedPreRegistrations();
// An icon the zopster host queued, for the update run to fetch.
void QueueIsolatedIcon(const std::string& iconPath, std::u16string_view url);
// What the scan does to the plug-in folder before it loads (stale copies of
// libraries deleted, a waiting tools library swapped in): the plug-in does
// it, as the zopster host may not write there.
void PrepareIsolatedScan();
// The library a compile in the zopster host is to write for the zopster
// (its own name, or a copy's when that file is in use), as the in-process
// compile chooses it; nothing for a name that is not a zopster's.
std::optional<std::string> ReserveIsolatedLibrary(const std::string& zopsterName);
// Puts the library the zopster host compiled (`staged`, a regular file of
// its staging folder) in its place in the plug-in folder, if it is one the
// plug-in named.
bool PlaceIsolatedLibrary(const std::filesystem::path& staged, const std::string& libraryName);

namespace isolated {

// Reads the mode from the registry (the manager's constructor).
void ReadMode() noexcept;
bool Enabled() noexcept;
// Starts the zopster host and its first scan; once it runs, a rescan and
// the update run after it. True when the supervision runs.
bool StartZopsterHost() noexcept;
void Stop() noexcept;
bool Load(const std::filesystem::path& source) noexcept;
void Rescan() noexcept;

bool IsRelevant(std::u16string_view ZopsterID, std::u16string_view URL) noexcept;
bool IsUseInVerify(std::u16string_view ZopsterID) noexcept;
bool IsUseInTrigger(std::u16string_view ZopsterID) noexcept;
bool IsSkipLinksInSite(std::u16string_view ZopsterID) noexcept;
std::u16string GetAccountInfo(std::u16string_view ZopsterID, std::u16string_view Username,
                              std::u16string_view Password) noexcept;
bool LogoutAccount(std::u16string_view ZopsterID, std::u16string_view Username, std::u16string_view Password,
                   std::u16string_view AccExtraData) noexcept;
bool RequestFileInformation(std::u16string_view ZopsterID, std::u16string_view URL, std::u16string_view RequestID,
                            std::u16string_view CallerID, std::u16string_view Ref) noexcept;
bool DownloadFree(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
                  std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                  std::u16string_view MoreData) noexcept;
bool DownloadPremium(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL,
                     std::u16string_view Username, std::u16string_view Password, int32_t FileIndex,
                     std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                     std::u16string_view MoreData, std::u16string_view AccountExtraData) noexcept;
bool Download(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
              std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
              std::u16string_view MoreData, std::u16string_view AccountInfoXml) noexcept;

}  // namespace isolated
}  // namespace zop
