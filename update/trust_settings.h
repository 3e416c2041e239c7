// Where the update run's trust comes from, and what it remembers: the
// trusted keys (a PEM file in the plug-in folder and a registry value, both
// used when both exist), the highest document serial accepted, and the cap on
// entries one run installs. The registry values live under the plug-in's
// settings key (kServerSettingsKey).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "update/signature.h"

namespace zop::update {

// In the plug-in folder: one or more PEM public keys.
inline constexpr char kUpdateKeysFile[] = "UpdateKeys.pem";
// Registry values under the plug-in's settings key.
inline constexpr char16_t kUpdateKeysValue[] = u"UpdateKeys";              // REG_SZ, PEM text
inline constexpr char16_t kUpdateSerialValue[] = u"UpdateSerial";          // REG_SZ, decimal
inline constexpr char16_t kUpdateMaxEntriesValue[] = u"UpdateMaxEntries";  // REG_DWORD
inline constexpr uint32_t kDefaultMaxEntries = 200;

// The keys of the file and of the registry value together.
TrustedKeys LoadTrustedKeys(const std::filesystem::path& pluginFolder);

// The highest serial accepted so far (nothing before the first).
std::optional<uint64_t> LastAcceptedSerial();
bool StoreAcceptedSerial(uint64_t serial);

// The cap on selected entries per run; the default when the value is
// missing or 0.
uint32_t MaxEntriesPerRun();

}  // namespace zop::update
