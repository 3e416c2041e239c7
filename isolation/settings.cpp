/*
 * Reads the isolation settings from DWORD values under the server settings key of the current
 * user, keeping each field's default when its value is missing or out of range.
 */
#include "isolation/settings.h"

#include <optional>

#include "support/registry_edit.h"
#include "support/server_settings.h"

namespace zop::isolation {

namespace {

// Gives nullopt when the value cannot be read, so the caller keeps the default.
std::optional<uint32_t> Read(const char16_t* pName) {
  CRegistryEdit edit;
  HKEY root = HKEY_CURRENT_USER;
  uint32_t value = 0;
  if (!edit.ReadDWORD(&root, kServerSettingsKey, pName, &value)) return std::nullopt;
  return value;
}

}  // namespace

Settings ReadSettings() noexcept {
  Settings s;
  try {
    s.bIsolate = Read(kIsolateZopsters).value_or(0) != 0;
    // Only 1 to 600000 ms is accepted.
    if (auto v = Read(kCallTimeoutMs); v && *v > 0 && *v <= 600000) s.nCallTimeoutMs = static_cast<int>(*v);
    // Megabytes become bytes: 2048 << 20 gives 2147483648; a stored 0 gives 0.
    if (auto v = Read(kAddressSpaceMB)) s.nAddressSpace = static_cast<uint64_t>(*v) << 20;
    // A throw keeps the values read before it.
    if (auto v = Read(kQuarantineAfter); v && *v > 0 && *v < 1000) s.nQuarantineAfter = static_cast<int>(*v);
  } catch (...) {
  }
  return s;
}

}  // namespace zop::isolation
