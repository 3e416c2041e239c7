// The registry store zophost and `zophost reg` share: the plug-in inside
// zophost reads its settings (server addresses, trace settings) from it and
// what it stores there outlives the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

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

// The plug-in's isolation mode (the DWORD value IsolateZopsters under its
// key) for one start of the plug-in. The plug-in reads the value once, when
// it starts; zophost puts its choice there for that moment and then puts
// back what the store held, so its own default never looks like a value the
// user set. Runs sharing the store take turns (a lock file in the store's
// root), so one run's choice cannot reach another run's plug-in.
//
// The mode: zophost's own choice (the command line, else the config file)
// when it has one; else an explicit value in the store (`zophost reg`);
// else on.
class IsolationForStart {
 public:
  explicit IsolationForStart(std::optional<bool> choice);
  // Puts the store's value back (removes it when there was none) and lets
  // other runs start.
  ~IsolationForStart();
  IsolationForStart(const IsolationForStart&) = delete;
  IsolationForStart& operator=(const IsolationForStart&) = delete;
  bool On() const { return m_bOn; }

 private:
  UniqueFd m_lock;
  std::optional<uint32_t> m_stored;  // the store's value before the start
  bool m_bWritten = false;
  bool m_bOn = true;
};

}  // namespace zop::zophost
