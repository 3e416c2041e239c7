/*
 * Finds and prepares the registry store folder that zophost and the programs it starts share,
 * copies values the host received from the plug-in into it, and sets the plug-in's isolation mode
 * for one start. IsolationForStart holds an exclusive lock file in the store from its constructor
 * to its destructor. Within that span it writes its choice, the caller starts the plug-in, and the
 * destructor puts back the earlier value, so runs sharing the lock take turns.
 */
#include "zophost/settings_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "hostkit/host.h"
#include "isolation/settings.h"
#include "platform/registry.h"
#include "support/registry_edit.h"
#include "support/server_settings.h"

namespace zop::zophost {
namespace {

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Env(const char* pName) {
  const char* p = std::getenv(pName);
  return p != nullptr ? p : "";
}

// Names of the values the host's registry data receives from the plug-in.
constexpr const char16_t* kHostValues[] = {u"LastZopsterUpdate"};

}  // namespace

std::string SettingsStoreRoot() {
  // A non-empty ZOP_REGISTRY_DIR wins. UseSettingsStore sets it, so after that call every lookup
  // here, and in child processes, gives the same folder.
  if (const std::string strDir = Env("ZOP_REGISTRY_DIR"); !strDir.empty()) return strDir;
  std::string strConfig = Env("XDG_CONFIG_HOME");
  // Without XDG_CONFIG_HOME and HOME the root becomes /tmp/.config/zophost/registry.
  if (strConfig.empty()) strConfig = (Env("HOME").empty() ? std::string("/tmp") : Env("HOME")) + "/.config";
  return strConfig + "/zophost/registry";
}

void UseSettingsStore() {
  const std::string strRoot = SettingsStoreRoot();
  std::error_code ec;
  // Failures land in ec and are ignored; the environment variable is set either way.
  std::filesystem::create_directories(strRoot, ec);
  // Replaces the folder's mode with read, write and execute for the owner only.
  std::filesystem::permissions(strRoot, std::filesystem::perms::owner_all, ec);
  ::setenv("ZOP_REGISTRY_DIR", strRoot.c_str(), 1);
}

void KeepHostValues(const hostkit::Host& host) {
  // The key is opened lazily, on the first value that is present, so a run that received none
  // creates nothing in the store.
  platform::UniqueKey key;
  for (const char16_t* pName : kHostValues) {
    const std::optional<int64_t> value = host.Int64Value(pName);
    if (!value) continue;
    if (key.get() == nullptr &&
        platform::RegCreateKeyEx(HKEY_CURRENT_USER, kHostDataKey, platform::KEY_ALL_ACCESS, key.put(), nullptr) != 0) {
      // When the key cannot be created, every remaining value is dropped as well.
      return;
    }
    const int64_t n = *value;
    platform::RegSetValueEx(key.get(), pName, platform::REG_QWORD, reinterpret_cast<const uint8_t*>(&n), sizeof n);
  }
}

IsolationForStart::IsolationForStart(std::optional<bool> choice) {
  const std::string strLock = SettingsStoreRoot() + "/zophost-start.lock";
  // When the lock file cannot be opened, m_lock stays empty and this run goes on without waiting
  // for others.
  m_lock.reset(::open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (m_lock) {
    // Blocks until no other run holds the lock. A wait cut by a signal (EINTR) is retried; any
    // other error continues without the lock.
    while (::flock(m_lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  CRegistryEdit edit;
  HKEY root = HKEY_CURRENT_USER;
  uint32_t nStored = 0;
  // m_stored stays empty when the value is absent or unreadable, which the destructor takes as
  // "delete it".
  if (edit.ReadDWORD(&root, kServerSettingsKey, isolation::kIsolateZopsters, &nStored)) m_stored = nStored;
  // Example: no choice and a stored 0 gives off; no choice and nothing stored gives on; a choice
  // of true gives on whatever the store holds.
  m_bOn = choice.value_or(m_stored.value_or(1) != 0);
  // The plug-in reads a missing value as off.
  if (m_bOn != (m_stored.value_or(0) != 0)) {
    m_bWritten = edit.SetDWORD(HKEY_CURRENT_USER, kServerSettingsKey, isolation::kIsolateZopsters, m_bOn ? 1 : 0);
    if (!m_bWritten) {
      // The plug-in then runs as the store says: the user must know.
      m_bOn = !m_bOn;
      std::fprintf(stderr, "zophost: warning: the registry store %s cannot be written: zopsters run %s\n",
                   SettingsStoreRoot().c_str(), m_bOn ? "isolated" : "in zophost's own process, not isolated");
    }
  }
}

IsolationForStart::~IsolationForStart() {
  // Only a value this run wrote is put back, so a store the run never changed is left as it was.
  if (m_bWritten) {
    CRegistryEdit edit;
    if (m_stored) {
      edit.SetDWORD(HKEY_CURRENT_USER, kServerSettingsKey, isolation::kIsolateZopsters, *m_stored);
    } else {
      edit.DeleteValue(HKEY_CURRENT_USER, kServerSettingsKey, isolation::kIsolateZopsters);
    }
  }
  // m_lock goes last: closing it lets other runs start.
}

}  // namespace zop::zophost
