#include "zophost/settings_store.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "hostkit/host.h"
#include "platform/registry.h"

namespace zop::zophost {
namespace {

std::string Env(const char* pName) {
  const char* p = std::getenv(pName);
  return p != nullptr ? p : "";
}

// Names of the values the host's registry data receives from the plug-in.
constexpr const char16_t* kHostValues[] = {u"LastZopsterUpdate"};

}  // namespace

std::string SettingsStoreRoot() {
  if (const std::string strDir = Env("ZOP_REGISTRY_DIR"); !strDir.empty()) return strDir;
  std::string strConfig = Env("XDG_CONFIG_HOME");
  if (strConfig.empty()) strConfig = (Env("HOME").empty() ? std::string("/tmp") : Env("HOME")) + "/.config";
  return strConfig + "/zophost/registry";
}

void UseSettingsStore() {
  const std::string strRoot = SettingsStoreRoot();
  std::error_code ec;
  std::filesystem::create_directories(strRoot, ec);
  std::filesystem::permissions(strRoot, std::filesystem::perms::owner_all, ec);
  ::setenv("ZOP_REGISTRY_DIR", strRoot.c_str(), 1);
}

void KeepHostValues(const hostkit::Host& host) {
  platform::UniqueKey key;
  for (const char16_t* pName : kHostValues) {
    const std::optional<int64_t> value = host.Int64Value(pName);
    if (!value) continue;
    if (key.get() == nullptr &&
        platform::RegCreateKeyEx(HKEY_CURRENT_USER, kHostDataKey, platform::KEY_ALL_ACCESS, key.put(), nullptr) != 0) {
      return;
    }
    const int64_t n = *value;
    platform::RegSetValueEx(key.get(), pName, platform::REG_QWORD, reinterpret_cast<const uint8_t*>(&n), sizeof n);
  }
}

}  // namespace zop::zophost
