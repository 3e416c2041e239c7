// The registry store. Layout below the root folder:
//
//   <root>/<HIVE>/.lock                 lock file serialising writers of a hive
//   <root>/<HIVE>/<Key>/<Sub>/          one folder per key, named as the key
//   <root>/<HIVE>/<Key>/<Sub>/.values   the key's values, one per line
//
// Writers take an exclusive flock on the hive's lock file, read the values
// file, change it in memory, write a temporary file, flush it and rename it
// over the old one. Readers take no lock: a rename replaces the file whole, so
// a reader sees either the old or the new contents. Deleting a key first
// renames its folder out of the tree, so a deletion is atomic as well.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry_notify.h"
#include "platform/registry_store.h"
#include "platform/system.h"
#include "platform/text.h"

namespace zop::platform {
namespace {

using registry_store::Value;

// A snapshot of where a key lives: the root is captured when the key is opened, so later changes
// to the root folder do not move keys that are already open. Lookup hands it out as a shared
// pointer to const, so a caller keeps a usable copy even if another thread closes the handle
// meanwhile.
struct KeyObject {
  std::string strRoot;  // the store's root when the key was opened
  std::string strHive;
  std::vector<std::string> path;  // folder names as they are on disk
  // The rights checked by HasAccess; root handles always get KEY_ALL_ACCESS.
  uint32_t nAccess = 0;

  std::string HiveFolder() const { return strRoot + "/" + strHive; }
  std::string Folder() const {
    std::string s = HiveFolder();
    for (const auto& e : path) s += "/" + e;
    return s;
  }
};
using KeyPtr = std::shared_ptr<const KeyObject>;

// Open keys by handle value. Handles are never reused, so a stale handle
// finds nothing instead of another key.
struct HandleTable {
  std::mutex lock;
  std::map<uintptr_t, KeyPtr> keys;
  // AddHandle hands out this value and adds 0x10 each time, giving 0x10000, 0x10010, 0x10020 and
  // so on, so no value is issued twice.
  uintptr_t nNext = 0x10000;
};

// Allocated once and never deleted, so the table stays usable while static objects are being
// destroyed.
HandleTable& Handles() {
  static HandleTable* p = new HandleTable;
  return *p;
}

// Any handle not listed here yields null, and Lookup then searches the handle table for it.
const char* HiveName(HKEY h) {
  if (h == HKEY_CURRENT_USER) return "HKCU";
  if (h == HKEY_LOCAL_MACHINE) return "HKLM";
  if (h == HKEY_CLASSES_ROOT) return "HKCR";
  if (h == HKEY_USERS) return "HKU";
  return nullptr;
}

// Resolves a root or open key; null when the handle names nothing.
KeyPtr Lookup(HKEY h) {
  // Root handles are not in the table. Each lookup builds a fresh object from the current root
  // folder, so a moved root takes effect at once for root handles.
  if (const char* pHive = HiveName(h)) {
    auto k = std::make_shared<KeyObject>();
    k->strRoot = RegistryRootFolder();
    k->strHive = pHive;
    k->nAccess = KEY_ALL_ACCESS;
    return k;
  }
  HandleTable& t = Handles();
  std::lock_guard lock(t.lock);
  // The returned pointer keeps the KeyObject alive even if RegCloseKey erases the entry right
  // after.
  auto it = t.keys.find(reinterpret_cast<uintptr_t>(h));
  return it == t.keys.end() ? nullptr : it->second;
}

HKEY AddHandle(KeyPtr k) {
  HandleTable& t = Handles();
  std::lock_guard lock(t.lock);
  const uintptr_t n = t.nNext;
  t.nNext += 0x10;
  t.keys.emplace(n, std::move(k));
  return reinterpret_cast<HKEY>(n);
}

// Every requested bit must be present. For example, KEY_READ (0x20019) contains 0x1, 0x8 and 0x10,
// so query, enumerate and notify pass, but KEY_SET_VALUE (0x2) fails.
bool HasAccess(const KeyObject& k, uint32_t nNeeded) { return (k.nAccess & nNeeded) == nNeeded; }

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits a key path at "\"; empty elements are skipped.
std::vector<std::u16string> SplitKeyPath(const char16_t* pSubKey) {
  std::vector<std::u16string> parts;
  if (pSubKey == nullptr) return parts;
  std::u16string_view rest(pSubKey, StrLen16(pSubKey));
  // Example: "A\\\\B\\" (A, two backslashes, B, backslash) gives {"A", "B"}. A null path, or one
  // made only of backslashes, gives no parts, meaning the key itself.
  while (!rest.empty()) {
    const size_t n = rest.find(u'\\');
    const std::u16string_view part = rest.substr(0, n);
    if (!part.empty()) parts.emplace_back(part);
    if (n == std::u16string_view::npos) break;
    rest.remove_prefix(n + 1);
  }
  return parts;
}

// Finds the sub-folder of a key whose name equals the given one without
// regard to case; the exact spelling is tried first.
std::optional<std::string> FindChild(const std::string& folder, const std::u16string& name) {
  // The exact spelling costs one stat. The fallback decodes every sub-folder name and returns the
  // first that matches without regard to case, in the order ListSubKeys gives.
  const std::string exact = registry_store::EncodeKeyName(name);
  if (IsFolder(folder + "/" + exact)) return exact;
  for (const auto& child : registry_store::ListSubKeys(folder))
    if (EqualsNoCase(registry_store::DecodeKeyName(child), name)) return child;
  return std::nullopt;
}

int32_t OpenPath(const KeyObject& base, const char16_t* pSubKey, KeyObject& out) {
  // out starts as a copy of base, so it inherits the root, hive and path. A missing folder is
  // ERROR_FILE_NOT_FOUND for a hive that was never created, but ERROR_KEY_DELETED for an opened
  // key.
  out = base;
  std::string folder = base.Folder();
  if (!IsFolder(folder)) return base.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  // Each level appends the on-disk spelling it found, not the caller's, so later opens reach the
  // same folder.
  for (const auto& part : SplitKeyPath(pSubKey)) {
    auto child = FindChild(folder, part);
    if (!child) return ERROR_FILE_NOT_FOUND;
    folder += "/" + *child;
    out.path.push_back(*child);
  }
  return ERROR_SUCCESS;
}

// Creates the missing levels below base; the hive lock keeps two writers
// from creating the same key in two spellings.
int32_t CreatePath(const KeyObject& base, const char16_t* pSubKey, KeyObject& out, bool& bCreated) {
  bCreated = false;
  out = base;
  // The hive folder must exist before its lock file can be taken.
  const int32_t nLock = registry_store::EnsureFolder(base.HiveFolder());
  if (nLock != ERROR_SUCCESS) return nLock;
  registry_store::HiveLock lock(base.HiveFolder());
  if (!lock) return lock.Error();
  std::string folder = base.Folder();
  // Checked under the lock, so the base cannot be removed by another locking writer between this
  // check and the mkdir calls.
  if (!IsFolder(folder)) return ERROR_KEY_DELETED;
  for (const auto& part : SplitKeyPath(pSubKey)) {
    auto child = FindChild(folder, part);
    // Only the last level decides. Once one level is missing, every deeper level is created too,
    // so bCreated ends true exactly when the final key was made. An empty path leaves it false.
    bCreated = !child;
    if (!child) {
      child = registry_store::EncodeKeyName(part);
      // EEXIST is accepted, and the existing folder is used.
      if (::mkdir((folder + "/" + *child).c_str(), 0700) != 0 && errno != EEXIST) return SetLastErrorFromErrno();
    }
    folder += "/" + *child;
    out.path.push_back(*child);
  }
  return ERROR_SUCCESS;
}

// *pcchName counts the terminator on entry but not on return. For a 3-character name, a buffer of
// 3 gives ERROR_MORE_DATA with *pcchName 3; a buffer of 4 succeeds and returns 3.
int32_t CopyName(const std::u16string& name, char16_t* pName, uint32_t* pcchName) {
  if (pName == nullptr || pcchName == nullptr) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *pcchName) {
    *pcchName = static_cast<uint32_t>(name.size());
    return ERROR_MORE_DATA;
  }
  std::copy(name.begin(), name.end(), pName);
  pName[name.size()] = 0;
  *pcchName = static_cast<uint32_t>(name.size());
  return ERROR_SUCCESS;
}

// Size query, copy and the "more data" answer shared by the value readers.
int32_t CopyData(const Value& v, uint32_t* pnType, uint8_t* pData, uint32_t* pcbData) {
  // The type is written before any size check, so even ERROR_MORE_DATA reports it. For an 8-byte
  // value with *pcbData 4, nothing is copied and *pcbData becomes 8.
  if (pData != nullptr && pcbData == nullptr) return ERROR_INVALID_PARAMETER;
  if (pnType != nullptr) *pnType = v.nType;
  if (pcbData == nullptr) return ERROR_SUCCESS;
  const auto nSize = static_cast<uint32_t>(v.data.size());
  if (pData == nullptr) {
    *pcbData = nSize;
    return ERROR_SUCCESS;
  }
  if (*pcbData < nSize) {
    *pcbData = nSize;
    return ERROR_MORE_DATA;
  }
  std::copy(v.data.begin(), v.data.end(), pData);
  *pcbData = nSize;
  return ERROR_SUCCESS;
}

// A null name becomes the empty name, which is looked up like any other.
std::u16string NameOf(const char16_t* pName) {
  return pName != nullptr ? std::u16string(pName, StrLen16(pName)) : std::u16string();
}

// Reads the values of an existing key; a vanished folder means the key was
// deleted behind the handle.
int32_t ReadKeyValues(const KeyObject& k, std::vector<Value>& values) {
  const std::string folder = k.Folder();
  if (!IsFolder(folder)) return k.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  return registry_store::LoadValues(folder, values);
}

template <typename Change>
int32_t ChangeValues(const KeyObject& k, Change change) {
  const int32_t nMade = registry_store::EnsureFolder(k.HiveFolder());
  if (nMade != ERROR_SUCCESS) return nMade;
  registry_store::HiveLock lock(k.HiveFolder());
  if (!lock) return lock.Error();
  std::vector<Value> values;
  if (const int32_t n = ReadKeyValues(k, values); n != ERROR_SUCCESS) return n;
  if (const int32_t n = change(values); n != ERROR_SUCCESS) return n;
  return registry_store::WriteValues(k.Folder(), values);
}

std::vector<Value>::iterator FindValue(std::vector<Value>& values, const std::u16string& name) {
  // Returns the first match without regard to case.
  return std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualsNoCase(v.name, name); });
}

}  // namespace

std::string RegistryRootFolder() {
  // An empty ZOP_REGISTRY_DIR is ignored, and a relative XDG_CONFIG_HOME is skipped. With HOME
  // unset, the result is "/.config/zop/registry".
  const char* pDir = std::getenv("ZOP_REGISTRY_DIR");
  if (pDir != nullptr && *pDir != 0) return pDir;
  const char* pConfig = std::getenv("XDG_CONFIG_HOME");
  if (pConfig != nullptr && pConfig[0] == '/') return std::string(pConfig) + "/zop/registry";
  const char* pHome = std::getenv("HOME");
  return std::string(pHome != nullptr ? pHome : "") + "/.config/zop/registry";
}

int32_t RegOpenKeyEx(HKEY hKey, const char16_t* pSubKey, uint32_t /*nOptions*/, uint32_t nAccess, HKEY* phResult) {
  if (phResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phResult = nullptr;
  KeyPtr base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  auto k = std::make_shared<KeyObject>();
  if (const int32_t n = OpenPath(*base, pSubKey, *k); n != ERROR_SUCCESS) return n;
  // The new handle gets the rights the caller asks for; they are not limited by the base handle's
  // rights.
  k->nAccess = nAccess;
  *phResult = AddHandle(std::move(k));
  return ERROR_SUCCESS;
}

int32_t RegCreateKeyEx(HKEY hKey, const char16_t* pSubKey, uint32_t nAccess, HKEY* phResult, uint32_t* pnDisposition) {
  if (phResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phResult = nullptr;
  KeyPtr base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  // KEY_CREATE_SUB_KEY on the base is required only when a path is given; an empty path just
  // reopens the base.
  if (!SplitKeyPath(pSubKey).empty() && !HasAccess(*base, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  auto k = std::make_shared<KeyObject>();
  bool bCreated = false;
  if (const int32_t n = CreatePath(*base, pSubKey, *k, bCreated); n != ERROR_SUCCESS) return n;
  k->nAccess = nAccess;
  if (pnDisposition != nullptr) *pnDisposition = bCreated ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *phResult = AddHandle(std::move(k));
  return ERROR_SUCCESS;
}

int32_t RegCloseKey(HKEY hKey) {
  // Root handles are never in the table, so closing one does nothing.
  if (HiveName(hKey) != nullptr) return ERROR_SUCCESS;
  {
    HandleTable& t = Handles();
    std::lock_guard lock(t.lock);
    if (t.keys.erase(reinterpret_cast<uintptr_t>(hKey)) == 0) return ERROR_INVALID_HANDLE;
  }
  // Runs after the table lock is released, so the notification lock is never taken while the table
  // lock is held.
  registry_notify::CancelForKey(reinterpret_cast<uintptr_t>(hKey));
  return ERROR_SUCCESS;
}

int32_t RegQueryValueEx(HKEY hKey, const char16_t* pValueName, uint32_t* pnType, uint8_t* pData, uint32_t* pcbData) {
  KeyPtr k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!HasAccess(*k, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::vector<Value> values;
  if (const int32_t n = ReadKeyValues(*k, values); n != ERROR_SUCCESS) return n;
  auto it = FindValue(values, NameOf(pValueName));
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  return CopyData(*it, pnType, pData, pcbData);
}

int32_t RegSetValueEx(HKEY hKey, const char16_t* pValueName, uint32_t nType, const uint8_t* pData, uint32_t cbData) {
  // A null pData with cbData 0 stores a value with no bytes.
  if (pData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
  KeyPtr k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!HasAccess(*k, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Value v{NameOf(pValueName), nType, std::vector<uint8_t>(pData, pData + cbData)};
  return ChangeValues(*k, [&](std::vector<Value>& values) {
    auto it = FindValue(values, v.name);
    if (it == values.end()) {
      // An existing value keeps its stored name spelling and its position; only the type and bytes
      // change.
      values.push_back(std::move(v));
    } else {
      it->nType = v.nType;
      it->data = std::move(v.data);
    }
    return int32_t{ERROR_SUCCESS};
  });
}

int32_t RegReplaceValues(HKEY hKey, std::span<const RegValueView> values) {
  KeyPtr k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!HasAccess(*k, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // The old values are not read: nothing of them survives.
  const int32_t nMade = registry_store::EnsureFolder(k->HiveFolder());
  if (nMade != ERROR_SUCCESS) return nMade;
  registry_store::HiveLock lock(k->HiveFolder());
  if (!lock) return lock.Error();
  // The same missing-folder answer as ReadKeyValues.
  if (!IsFolder(k->Folder())) return k->path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  return registry_store::WriteValues(k->Folder(), values);
}

int32_t RegDeleteValue(HKEY hKey, const char16_t* pValueName) {
  KeyPtr k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!HasAccess(*k, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const std::u16string name = NameOf(pValueName);
  return ChangeValues(*k, [&](std::vector<Value>& values) {
    auto it = FindValue(values, name);
    // An unknown name returns an error before anything is written, so the values file is left
    // untouched.
    if (it == values.end()) return int32_t{ERROR_FILE_NOT_FOUND};
    values.erase(it);
    return int32_t{ERROR_SUCCESS};
  });
}

namespace {

// Removes the key below base named by pSubKey: only when it has no sub-keys
// unless bTree. With an empty path and bTree, empties base itself.
int32_t DeleteKeyAt(HKEY hKey, const char16_t* pSubKey, bool bTree) {
  KeyPtr base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  // A path that is null, empty or made only of backslashes names the base itself.
  const bool bSelf = SplitKeyPath(pSubKey).empty();
  if (bSelf && !bTree) return ERROR_INVALID_PARAMETER;
  if (const int32_t n = registry_store::EnsureFolder(base->HiveFolder()); n != ERROR_SUCCESS) return n;
  registry_store::HiveLock lock(base->HiveFolder());
  if (!lock) return lock.Error();
  KeyObject target;
  // The target is found under the lock, so another locking writer cannot remove or recreate it
  // between finding and removing.
  if (const int32_t n = OpenPath(*base, pSubKey, target); n != ERROR_SUCCESS) return n;
  // The base key itself stays; only what EmptyKeyFolder removes from its folder goes.
  if (bSelf) return registry_store::EmptyKeyFolder(target.Folder());
  // RegDeleteKey refuses a key that still has sub-keys.
  if (!bTree && !registry_store::ListSubKeys(target.Folder()).empty()) return ERROR_ACCESS_DENIED;
  return registry_store::RemoveKeyFolder(target.Folder(), target.HiveFolder());
}

}  // namespace

int32_t RegDeleteKey(HKEY hKey, const char16_t* pSubKey) { return DeleteKeyAt(hKey, pSubKey, false); }

int32_t RegDeleteTree(HKEY hKey, const char16_t* pSubKey) { return DeleteKeyAt(hKey, pSubKey, true); }

int32_t RegEnumKeyEx(HKEY hKey, uint32_t nIndex, char16_t* pName, uint32_t* pcchName) {
  KeyPtr k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!HasAccess(*k, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  const std::string folder = k->Folder();
  // A hive whose folder does not exist yet enumerates as empty rather than failing.
  if (!IsFolder(folder)) return k->path.empty() ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
  std::vector<std::u16string> names;
  for (const auto& child : registry_store::ListSubKeys(folder)) names.push_back(registry_store::DecodeKeyName(child));
  // The folder is rescanned and sorted on every call, so an index names the same key only while no
  // keys are added or removed between calls.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return CompareNoCase(a, b) < 0; });
  if (nIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
  return CopyName(names[nIndex], pName, pcchName);
}

int32_t RegEnumValue(HKEY hKey, uint32_t nIndex, char16_t* pName, uint32_t* pcchName, uint32_t* pnType, uint8_t* pData,
                     uint32_t* pcbData) {
  KeyPtr k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!HasAccess(*k, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::vector<Value> values;
  if (const int32_t n = ReadKeyValues(*k, values); n != ERROR_SUCCESS)
    return n == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : n;
  if (nIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
  // If the name does not fit, the type and data outputs are left untouched.
  if (const int32_t n = CopyName(values[nIndex].name, pName, pcchName); n != ERROR_SUCCESS) return n;
  return CopyData(values[nIndex], pnType, pData, pcbData);
}

int32_t RegNotifyChangeKeyValue(HKEY hKey, bool bWatchSubtree, uint32_t nNotifyFilter, HANDLE hEvent,
                                bool bAsynchronous) {
  // Only event-based asynchronous requests are accepted.
  if (hEvent == nullptr || !bAsynchronous) return ERROR_INVALID_PARAMETER;
  KeyPtr k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!HasAccess(*k, KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  const std::string folder = k->Folder();
  // Unlike the readers, a missing hive folder also gives ERROR_KEY_DELETED here.
  if (!IsFolder(folder)) return ERROR_KEY_DELETED;
  // The request is tied to the handle value, so RegCloseKey can cancel it through CancelForKey.
  return registry_notify::Request(reinterpret_cast<uintptr_t>(hKey), folder, bWatchSubtree, nNotifyFilter, hEvent);
}

}  // namespace zop::platform
