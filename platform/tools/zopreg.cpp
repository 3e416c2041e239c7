// zopreg: reads and changes the registry store from the command line.
//
//   zopreg get <key> <name>
//   zopreg set <key> <name> dword|qword|string|expand|binary <data>
//   zopreg create <key>
//   zopreg delete-value <key> <name>
//   zopreg delete-key <key>          (the key must have no sub-keys)
//   zopreg delete-tree <key>
//   zopreg list <key>
//   zopreg export <key>              (the key and its whole subtree)
//
// A key starts with its root: HKCU, HKLM, HKCR, HKU or the long forms
// (HKEY_CURRENT_USER...), e.g. "HKCU\Software\Norvane". The value name "@"
// names the default value. Numbers may be decimal or 0x-prefixed; binary data
// is hexadecimal. Values print in the store's own line format.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/registry_store.h"
#include "platform/text.h"

namespace {

using namespace zop;
using namespace zop::platform;

// Pairs the short and long spellings of a root with the handle it stands for; SplitKey accepts
// either spelling.
struct Root {
  const char* pShort;
  const char* pLong;
  HKEY hKey;
};
const Root kRoots[] = {
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKU", "HKEY_USERS", HKEY_USERS},
};

// Exit code 2 means bad usage, and Run also returns it for an unknown root. Failures reported by
// the store exit with 1 through Fail.
int Usage() {
  std::fprintf(stderr,
               "usage: zopreg get|set|create|delete-value|delete-key|delete-tree|list|export <key> [name] "
               "[type data]\n");
  return 2;
}

int Fail(const char* pWhat, int32_t nError) {
  std::fprintf(stderr, "zopreg: %s failed: system error %d\n", pWhat, nError);
  return 1;
}

// The root is the text up to the first backslash. With no backslash the whole text is the root and
// the sub-key is empty, so "HKCU" names the root itself. Matching ignores case, so "hklm\Software"
// gives HKEY_LOCAL_MACHINE and "Software".
bool SplitKey(const std::string& text, HKEY& hRoot, std::u16string& strSub) {
  const size_t n = text.find('\\');
  const std::string root = text.substr(0, n);
  for (const auto& r : kRoots) {
    if (EqualsNoCase(U16(root), U16(r.pShort)) || EqualsNoCase(U16(root), U16(r.pLong))) {
      hRoot = r.hKey;
      strSub = n == std::string::npos ? std::u16string() : U16(text.substr(n + 1));
      return true;
    }
  }
  std::fprintf(stderr, "zopreg: unknown root \"%s\"\n", root.c_str());
  return false;
}

std::u16string ValueName(const std::string& text) { return text == "@" ? std::u16string() : U16(text); }

// Base 0 lets strtoull pick the base from the prefix: 0x for hex, a leading 0 for octal, otherwise
// decimal. Empty text is refused first, because strtoull would stop at the terminator and look
// successful. A leading '-' is refused because strtoull would negate it. errno catches values
// beyond 64 bits.
bool ParseNumber(const std::string& text, uint64_t& n) {
  if (text.empty()) return false;
  char* pEnd = nullptr;
  errno = 0;
  n = std::strtoull(text.c_str(), &pEnd, 0);
  return errno == 0 && *pEnd == 0 && text[0] != '-';
}

// Numbers are written little-endian, so dword 0x1234 gives 34 12 00 00; a dword above 0xFFFFFFFF
// is refused. Strings become UTF-16LE units with no NUL added. Binary text is read as two hex
// digits per byte, so "0aff" gives 0A FF. Odd lengths and pairs that are not hex are refused, and
// empty text gives no bytes.
bool MakeData(const std::string& type, const std::string& text, uint32_t& nType, std::vector<uint8_t>& data) {
  uint64_t n = 0;
  auto little = [&](size_t nSize) {
    data.resize(nSize);
    for (size_t i = 0; i < nSize; ++i) data[i] = static_cast<uint8_t>(n >> (8 * i));
  };
  if (type == "dword") {
    if (!ParseNumber(text, n) || n > 0xFFFFFFFFu) return false;
    nType = REG_DWORD, little(4);
  } else if (type == "qword") {
    if (!ParseNumber(text, n)) return false;
    nType = REG_QWORD, little(8);
  } else if (type == "string" || type == "expand") {
    nType = type == "string" ? REG_SZ : REG_EXPAND_SZ;
    for (char16_t c : U16(text)) data.push_back(static_cast<uint8_t>(c)), data.push_back(static_cast<uint8_t>(c >> 8));
  } else if (type == "binary") {
    if (text.size() % 2 != 0) return false;
    nType = REG_BINARY;
    for (size_t i = 0; i < text.size(); i += 2) {
      char* pEnd = nullptr;
      const std::string pair = text.substr(i, 2);
      const unsigned long b = std::strtoul(pair.c_str(), &pEnd, 16);
      if (*pEnd != 0) return false;
      data.push_back(static_cast<uint8_t>(b));
    }
  } else {
    return false;
  }
  return true;
}

// Every value of an open key, with its data.
int32_t ReadAllValues(HKEY h, std::vector<registry_store::Value>& values) {
  // Each pass first asks only for the name and the data size, with no data buffer, then reads the
  // data by name into a buffer of that size. The walk ends successfully at no-more-items; any
  // other error is returned.
  for (uint32_t i = 0;; ++i) {
    std::vector<char16_t> name(16384);
    uint32_t cchName = static_cast<uint32_t>(name.size());
    uint32_t cbData = 0;
    registry_store::Value v;
    int32_t n = RegEnumValue(h, i, name.data(), &cchName, &v.nType, nullptr, &cbData);
    if (n == static_cast<int32_t>(ERROR_NO_MORE_ITEMS)) return ERROR_SUCCESS;
    if (n != ERROR_SUCCESS) return n;
    v.name.assign(name.data(), cchName);
    v.data.resize(cbData);
    n = RegQueryValueEx(h, v.name.c_str(), &v.nType, v.data.data(), &cbData);
    if (n != ERROR_SUCCESS) return n;
    values.push_back(std::move(v));
  }
}

// The list ends at the first call that does not succeed, so an error only shortens it.
std::vector<std::u16string> SubKeys(HKEY h) {
  std::vector<std::u16string> names;
  for (uint32_t i = 0;; ++i) {
    std::vector<char16_t> name(16384);
    uint32_t cchName = static_cast<uint32_t>(name.size());
    if (RegEnumKeyEx(h, i, name.data(), &cchName) != ERROR_SUCCESS) return names;
    names.emplace_back(name.data(), cchName);
  }
}

// The values in the store's line format, without its header line.
std::string ValueLines(std::vector<registry_store::Value> values) {
  // FormatValues writes a header line first, and only what follows the first newline is kept. With
  // no newline, npos + 1 wraps to 0 and the whole text is kept.
  const std::string text = registry_store::FormatValues(std::move(values));
  return text.substr(text.find('\n') + 1);
}

// Prints the key under label, then recurses depth-first into each sub-key, adding a backslash and
// the child's name to the label. Each child is opened through its parent's handle, and the first
// error stops the export and is returned.
int32_t Export(HKEY hRoot, const std::u16string& strSub, const std::string& label) {
  UniqueKey key;
  if (const int32_t n = RegOpenKeyEx(hRoot, strSub.c_str(), 0, KEY_READ, key.put()); n != ERROR_SUCCESS) return n;
  std::vector<registry_store::Value> values;
  if (const int32_t n = ReadAllValues(key.get(), values); n != ERROR_SUCCESS) return n;
  std::printf("[%s]\n%s\n", label.c_str(), ValueLines(std::move(values)).c_str());
  for (const auto& child : SubKeys(key.get())) {
    if (const int32_t n = Export(key.get(), child, label + "\\" + ToUtf8(child)); n != ERROR_SUCCESS) return n;
  }
  return ERROR_SUCCESS;
}

// args excludes the program name, so args[0] is the command and args[1] is the key. A command is
// chosen by its name and argument count together; a wrong count falls through to Usage.
int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const std::string& command = args[0];
  HKEY hRoot = nullptr;
  std::u16string strSub;
  if (!SplitKey(args[1], hRoot, strSub)) return 2;
  UniqueKey key;
  if (command == "get" && args.size() == 3) {
    if (const int32_t n = RegOpenKeyEx(hRoot, strSub.c_str(), 0, KEY_READ, key.put())) return Fail("open", n);
    std::vector<registry_store::Value> values;
    // Reads every value and prints the first whose name matches without regard to case. No match
    // reports ERROR_FILE_NOT_FOUND.
    if (const int32_t n = ReadAllValues(key.get(), values)) return Fail("read", n);
    const std::u16string name = ValueName(args[2]);
    for (const auto& v : values)
      if (EqualsNoCase(v.name, name)) return std::fputs(ValueLines({v}).c_str(), stdout), 0;
    return Fail("query", ERROR_FILE_NOT_FOUND);
  }
  if (command == "set" && args.size() == 5) {
    uint32_t nType = 0;
    std::vector<uint8_t> data;
    // The data is checked before any key is created, so a bad type or bad data leaves the store
    // unchanged.
    if (!MakeData(args[3], args[4], nType, data)) return Usage();
    if (const int32_t n = RegCreateKeyEx(hRoot, strSub.c_str(), KEY_WRITE, key.put(), nullptr))
      return Fail("create", n);
    const std::u16string name = ValueName(args[2]);
    if (const int32_t n =
            RegSetValueEx(key.get(), name.c_str(), nType, data.data(), static_cast<uint32_t>(data.size())))
      return Fail("set", n);
    return 0;
  }
  if (command == "create" && args.size() == 2) {
    if (const int32_t n = RegCreateKeyEx(hRoot, strSub.c_str(), KEY_WRITE, key.put(), nullptr))
      return Fail("create", n);
    return 0;
  }
  if (command == "delete-value" && args.size() == 3) {
    if (const int32_t n = RegOpenKeyEx(hRoot, strSub.c_str(), 0, KEY_ALL_ACCESS, key.put())) return Fail("open", n);
    if (const int32_t n = RegDeleteValue(key.get(), ValueName(args[2]).c_str())) return Fail("delete", n);
    return 0;
  }
  if ((command == "delete-key" || command == "delete-tree") && args.size() == 2) {
    // An empty sub-key would name the root itself, so deleting it is refused.
    if (strSub.empty()) return Usage();
    const int32_t n =
        command == "delete-key" ? RegDeleteKey(hRoot, strSub.c_str()) : RegDeleteTree(hRoot, strSub.c_str());
    return n == ERROR_SUCCESS ? 0 : Fail("delete", n);
  }
  if (command == "list" && args.size() == 2) {
    if (const int32_t n = RegOpenKeyEx(hRoot, strSub.c_str(), 0, KEY_READ, key.put())) return Fail("open", n);
    // Sub-keys print first, each with a trailing backslash that sets them apart from the values
    // printed after them.
    for (const auto& child : SubKeys(key.get())) std::printf("%s\\\n", ToUtf8(child).c_str());
    std::vector<registry_store::Value> values;
    if (const int32_t n = ReadAllValues(key.get(), values)) return Fail("read", n);
    std::fputs(ValueLines(std::move(values)).c_str(), stdout);
    return 0;
  }
  if (command == "export" && args.size() == 2) {
    if (const int32_t n = Export(hRoot, strSub, args[1])) return Fail("export", n);
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Any std::exception that leaves Run, such as a failed allocation, is reported and gives exit
  // code 1.
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zopreg: %s\n", e.what());
    return 1;
  }
}
