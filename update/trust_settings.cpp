/*
 * Reads and stores the update run's trust state under the current user's settings key. Trusted
 * keys come from the plug-in folder's PEM file and then from the registry value, added to one set.
 * The last accepted serial is kept as decimal text, and the per-run entry cap falls back to its
 * default.
 */
#include "update/trust_settings.h"

#include <fstream>
#include <sstream>

#include "platform/text.h"
#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "update/document_checks.h"

namespace zop::update {

// A missing file or value adds nothing and AddPem's count is ignored, so unreadable PEM text
// leaves the set empty, which the run treats as unverified.
TrustedKeys LoadTrustedKeys(const std::filesystem::path& pluginFolder) {
  TrustedKeys keys;
  if (std::ifstream in(pluginFolder / kUpdateKeysFile, std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    keys.AddPem(text.str());
  }
  HKEY root = HKEY_CURRENT_USER;
  std::u16string pem;
  if (CRegistryEdit().ReadString(&root, kServerSettingsKey, kUpdateKeysValue, pem)) keys.AddPem(platform::ToUtf8(pem));
  return keys;
}

std::optional<uint64_t> LastAcceptedSerial() {
  HKEY root = HKEY_CURRENT_USER;
  std::u16string text;
  if (!CRegistryEdit().ReadString(&root, kServerSettingsKey, kUpdateSerialValue, text)) return std::nullopt;
  return ParseSerial(text);
}

bool StoreAcceptedSerial(uint64_t serial) {
  return CRegistryEdit().SetString(HKEY_CURRENT_USER, kServerSettingsKey, kUpdateSerialValue,
                                   platform::FromUtf8(std::to_string(serial)));
}

// A stored 0 also falls back, so the cap is never zero: 0 or a missing value gives 200.
uint32_t MaxEntriesPerRun() {
  HKEY root = HKEY_CURRENT_USER;
  uint32_t n = 0;
  if (!CRegistryEdit().ReadDWORD(&root, kServerSettingsKey, kUpdateMaxEntriesValue, &n) || n == 0) {
    return kDefaultMaxEntries;
  }
  return n;
}

}  // namespace zop::update
