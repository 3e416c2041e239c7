// The manager's entry points into one zopster, with the contract's argument
// lists (values in order, then the trailing nulls). The synchronous ones run
// on the caller's thread; the threaded ones start a new runtime thread that
// looks the zopster up again when it runs, and answer at once.
//
// A missing zopster (empty handle, or a lookup that finds nothing) answers
// false or empty text and starts nothing.
// See docs/writing-zopsters.md
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "manager/invoke.h"

namespace zop::managed {

using ZopsterLookup = std::function<GcHandle()>;

bool IsRelevant(const GcHandle& zopster, std::u16string_view URL) noexcept;
bool IsUseInVerify(const GcHandle& zopster) noexcept;
bool IsUseInTrigger(const GcHandle& zopster) noexcept;
bool IsSkipLinksInSite(const GcHandle& zopster) noexcept;
std::u16string GetAccountInfo(const GcHandle& zopster, std::u16string_view Username,
                              std::u16string_view Password) noexcept;
// True whenever the zopster exists, whatever its method did.
bool LogoutAccount(const GcHandle& zopster, std::u16string_view sUsername, std::u16string_view sPassword,
                   std::u16string_view AccExtraDataNode) noexcept;

// The zopster receives Ref third and CallerID fourth.
bool RequestFileInformation(const ZopsterLookup& lookup, std::u16string_view URL, std::u16string_view RequestID,
                            std::u16string_view CallerID, std::u16string_view Ref) noexcept;
bool DownloadFree(const ZopsterLookup& lookup, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
                  std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                  std::u16string_view MoreData, CallEnd onEnd = {}) noexcept;
bool DownloadPremium(const ZopsterLookup& lookup, uint32_t DownloadID, std::u16string_view URL,
                     std::u16string_view Username, std::u16string_view Password, int32_t FileIndex,
                     std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                     std::u16string_view MoreData, std::u16string_view AccountExtraData, CallEnd onEnd = {}) noexcept;
bool Download(const ZopsterLookup& lookup, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
              std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
              std::u16string_view MoreData, std::u16string_view AccountInfoXml) noexcept;

// The threaded in-process call: true when the zopster exists and its thread
// started; onEnd as for StartThreadedCall.
bool InvokeMemberThreaded(const ZopsterLookup& lookup, std::u16string MethodName, ArgList params,
                          CallEnd onEnd = {}) noexcept;

}  // namespace zop::managed
