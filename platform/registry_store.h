// Files of the registry store: key folder names, the values file format and
// the hive lock. Internal to the platform layer (and its tests and tools).
// See docs/platform.md
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace zop::platform::registry_store {

// The values file of a key folder. Names starting with "." never clash with
// key folders, whose encoded names never start with ".".
inline constexpr const char* kValuesFile = ".values";
inline constexpr const char* kLockFile = ".lock";

struct Value {
  std::u16string name;
  uint32_t nType = 0;
  std::vector<uint8_t> data;
};
// A value written from where its caller keeps it.
using ValueView = RegValueView;
std::vector<ValueView> ViewsOf(const std::vector<Value>& values);

// Folder name of a key name: UTF-8 with "%", "/" and a leading "." escaped as
// %XX, so every key name is a valid, non-hidden file name.
std::string EncodeKeyName(std::u16string_view name);
std::u16string DecodeKeyName(std::string_view folder);

// Encoded names of the sub-key folders (unsorted).
std::vector<std::string> ListSubKeys(const std::string& folder);

// The values file text. Parsing skips lines it cannot read, so a damaged
// file loses only its damaged lines. Values come out sorted by name without
// regard to case.
std::string FormatValues(std::span<const ValueView> values);
std::string FormatValues(const std::vector<Value>& values);
std::vector<Value> ParseValues(std::string_view text);

// Reads the values of a key folder: none when there is no values file (or
// something other than a file stands in its place); a system error number
// when the file exists but cannot be read, so that a writer never replaces
// values it could not see.
int32_t LoadValues(const std::string& folder, std::vector<Value>& values);
// Replaces the values file atomically (temporary file, flush, rename); no
// values remove the file. Returns a system error number.
int32_t WriteValues(const std::string& folder, std::span<const ValueView> values);
int32_t WriteValues(const std::string& folder, const std::vector<Value>& values);

// Creates a folder and its missing parents with mode 0700.
int32_t EnsureFolder(const std::string& folder);

// Removes every value and sub-key of a key, keeping the key.
int32_t EmptyKeyFolder(const std::string& folder);
// Removes a key folder with its subtree: it is first renamed out of the tree
// (an atomic step for every reader), then deleted.
int32_t RemoveKeyFolder(const std::string& folder, const std::string& hiveFolder);

// Exclusive lock on a hive's lock file for the life of the object. It
// serialises writers across threads and processes alike, since each object
// opens its own file description.
class HiveLock {
 public:
  explicit HiveLock(const std::string& hiveFolder);
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  ~HiveLock();
  explicit operator bool() const { return m_fd >= 0; }
  int32_t Error() const { return m_nError; }

 private:
  int m_fd = -1;
  int32_t m_nError = 0;
};

}  // namespace zop::platform::registry_store
