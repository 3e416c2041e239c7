// The manager's calls in isolation mode (docs/isolation.md): the same entry
// points as the in-process ones in ZopstersManager, carried to the zopster
// host by the supervisor (isolation/supervisor.h). The mode is read once,
// when the manager starts; while it is off, Enabled() is false and nothing
// here is used. Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "manager/zopster_info.h"

namespace zop {

// Registers a zopster the zopster host loaded with the host, as the scan
// does in process; and the end of the first scan (the update run follows).
// Defined with the manager's tables (zopsters_manager.cpp).
void RegisterIsolatedZopster(const CZopsterInfo& info);
void EndIsolatedFirstScan();

namespace isolated {

// Reads the mode from the registry (the manager's constructor).
void ReadMode() noexcept;
bool Enabled() noexcept;
// Starts the zopster host and its first scan; true when the supervision
// runs.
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
