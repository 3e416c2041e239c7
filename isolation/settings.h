// The isolation mode's settings: DWORD values under the plug-in's key
// (HKEY_CURRENT_USER\Software\Norvane\Zopdesk\Zopsters, support/server_settings.h),
// read when the manager starts. See docs/isolation.md
#pragma once

#include <cstdint>

namespace zop::isolation {

// Value names.
inline constexpr char16_t kIsolateZopsters[] = u"IsolateZopsters";             // 1: on; absent or 0: off
inline constexpr char16_t kCallTimeoutMs[] = u"ZopsterHostCallTimeoutMs";      // IsRelevant and getters
inline constexpr char16_t kAddressSpaceMB[] = u"ZopsterHostAddressSpaceMB";    // 0: no limit
inline constexpr char16_t kQuarantineAfter[] = u"ZopsterHostQuarantineAfter";  // ends caused

struct Settings {
  bool bIsolate = false;
  int nCallTimeoutMs = 2000;
  uint64_t nAddressSpace = 4ULL << 30;
  int nQuarantineAfter = 2;
};

Settings ReadSettings() noexcept;

}  // namespace zop::isolation
