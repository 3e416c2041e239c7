// The registry: a file-backed store shared by the plug-in, hosts and the
// zopreg tool. The functions keep the original platform's calling manner:
// they return a system error number (0 on success, see errors.h).
// See docs/platform.md
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zop/types.h"

namespace zop::platform {

// Value types; values keep their raw bytes (a string is UTF-16 without
// terminator unless the writer included one).
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// Access rights (recorded on the key handle; the store has no ACLs).
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;

// Key paths use "\" between elements; names compare without regard to case
// and keep the case they were created with.
int32_t RegOpenKeyEx(HKEY hKey, const char16_t* pSubKey, uint32_t nOptions, uint32_t nAccess, HKEY* phResult);
int32_t RegCreateKeyEx(HKEY hKey, const char16_t* pSubKey, uint32_t nAccess, HKEY* phResult, uint32_t* pnDisposition);
int32_t RegCloseKey(HKEY hKey);

// pnType and pData may be null. With pData null, *pcbData receives the size.
// A buffer too small gives ERROR_MORE_DATA and the needed size.
int32_t RegQueryValueEx(HKEY hKey, const char16_t* pValueName, uint32_t* pnType, uint8_t* pData, uint32_t* pcbData);
int32_t RegSetValueEx(HKEY hKey, const char16_t* pValueName, uint32_t nType, const uint8_t* pData, uint32_t cbData);
int32_t RegDeleteValue(HKEY hKey, const char16_t* pValueName);
// Replaces every value of the key with the given ones in one atomic write
// (readers see the old values or the new ones, never a mix); sub-keys stay.
// A large list costs one write instead of one per value. The values are
// lent: names and bytes stay the caller's and are written from where they lie.
struct RegValueView {
  std::u16string_view name;
  uint32_t nType = REG_NONE;
  std::span<const uint8_t> data;
};
int32_t RegReplaceValues(HKEY hKey, std::span<const RegValueView> values);
// Deletes a key that has no sub-keys.
int32_t RegDeleteKey(HKEY hKey, const char16_t* pSubKey);
// Deletes a key and its whole subtree (pSubKey null or empty: the subtree of hKey).
int32_t RegDeleteTree(HKEY hKey, const char16_t* pSubKey);

// Enumeration in name order; ERROR_NO_MORE_ITEMS past the end. *pcchName is
// the buffer size in characters on entry and the name length on return.
int32_t RegEnumKeyEx(HKEY hKey, uint32_t nIndex, char16_t* pName, uint32_t* pcchName);
int32_t RegEnumValue(HKEY hKey, uint32_t nIndex, char16_t* pName, uint32_t* pcchName, uint32_t* pnType, uint8_t* pData,
                     uint32_t* pcbData);

// Requests one notification: hEvent is set once when a value (or, with
// REG_NOTIFY_CHANGE_NAME, a key) changes in the key, or in its subtree when
// bWatchSubtree is true. Only asynchronous requests (bAsynchronous true) are
// supported. The request ends when the key handle is closed.
int32_t RegNotifyChangeKeyValue(HKEY hKey, bool bWatchSubtree, uint32_t nNotifyFilter, HANDLE hEvent,
                                bool bAsynchronous);

// The store's root folder: $ZOP_REGISTRY_DIR, else $XDG_CONFIG_HOME/zop/registry,
// else ~/.config/zop/registry. Read at every call, so tests can move it.
std::string RegistryRootFolder();

// RAII owner of an opened key.
class UniqueKey {
 public:
  UniqueKey() = default;
  explicit UniqueKey(HKEY h) : m_h(h) {}
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;
  UniqueKey(UniqueKey&& o) noexcept : m_h(o.release()) {}
  UniqueKey& operator=(UniqueKey&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueKey() { reset(); }
  HKEY get() const { return m_h; }
  HKEY* put() {
    reset();
    return &m_h;
  }
  HKEY release() {
    HKEY h = m_h;
    m_h = nullptr;
    return h;
  }
  void reset(HKEY h = nullptr) {
    if (m_h) RegCloseKey(m_h);
    m_h = h;
  }
  explicit operator bool() const { return m_h != nullptr; }

 private:
  HKEY m_h = nullptr;
};

}  // namespace zop::platform
