// The registry store zophost and `zophost reg` share: the plug-in inside
// zophost reads its settings (server addresses, trace settings) from it and
// what it stores there outlives the run.
#pragma once

#include <string>

namespace zop::hostkit {
class Host;
}

namespace zop::zophost {

// The store's root folder: $ZOP_REGISTRY_DIR when the user set it, else
// $XDG_CONFIG_HOME/zophost/registry, else ~/.config/zophost/registry.
std::string SettingsStoreRoot();

// Points this process and the programs it starts (the registry tool, the
// plug-in's helpers) at SettingsStoreRoot(), creating the folder. Call first
// in main, before anything opens the store.
void UseSettingsStore();

// The host's registry data: where zophost keeps the values the plug-in hands
// it through IRegistryData::SetInt64 ("LastZopsterUpdate").
inline constexpr char16_t kHostDataKey[] = u"Software\\Norvane\\ZopHost";

// Stores the SetInt64 values the host received as REG_QWORD values under
// kHostDataKey, so `zophost reg` and later runs see them.
void KeepHostValues(const hostkit::Host& host);

}  // namespace zop::zophost
