/*
 * Tests the registry calls over their folder-backed store. Keys are created, opened, enumerated
 * and deleted under the hives, and values are set and read through the size protocol, each result
 * checked by its numeric return code. The RegistryTest fixture provides m_root, under which each
 * hive is a folder such as HKCU and each key a folder holding a .values file. Some tests reach
 * into those files to damage or replace them, and the last one drives the zopreg tool against the
 * same store.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/text.h"
#include "tests/common/files.h"

namespace zop::platform {
namespace {

using Registry = testing::RegistryTest;

// Sends sizeof n, so always 4 bytes in native order.
int32_t SetDword(HKEY h, const char16_t* pName, uint32_t n) {
  return RegSetValueEx(h, pName, REG_DWORD, reinterpret_cast<const uint8_t*>(&n), sizeof n);
}

uint32_t GetDword(HKEY h, const char16_t* pName) {
  // Returns 0 when the query fails, and the EXPECT_EQ records that failure, so a wrong value is
  // never silent.
  uint32_t n = 0, cb = sizeof n;
  EXPECT_EQ(RegQueryValueEx(h, pName, nullptr, reinterpret_cast<uint8_t*>(&n), &cb), 0);
  return n;
}

std::vector<std::u16string> SubKeyNames(HKEY h) {
  std::vector<std::u16string> names;
  char16_t name[256];
  for (uint32_t i = 0;; ++i) {
    // cch is reset on each turn because the call overwrites it with the name's length. The loop
    // stops at the first index that does not succeed, whether that is the end of the list or any
    // other error.
    uint32_t cch = 256;
    if (RegEnumKeyEx(h, i, name, &cch) != ERROR_SUCCESS) return names;
    names.emplace_back(name, cch);
  }
}

TEST_F(Registry, CreateOpenAndNamesWithoutRegardToCase) {
  UniqueKey key;
  uint32_t nDisposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Norvane\\Zopdesk", KEY_ALL_ACCESS, key.put(), &nDisposition),
            0);
  // The first create reports a new key; the same path in other case then reports an existing one.
  EXPECT_EQ(nDisposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetDword(key.get(), u"TraceLevel", 3), 0);

  UniqueKey again;
  ASSERT_EQ(
      RegCreateKeyEx(HKEY_CURRENT_USER, u"SOFTWARE\\norvane\\ZOPDESK", KEY_ALL_ACCESS, again.put(), &nDisposition), 0);
  EXPECT_EQ(nDisposition, REG_OPENED_EXISTING_KEY);
  // The value name matches ignoring case as well.
  EXPECT_EQ(GetDword(again.get(), u"tracelevel"), 3u);

  // The spelling of creation is kept.
  UniqueKey parent;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"software\\NORVANE", 0, KEY_READ, parent.put()), 0);
  // The subkey is listed with the spelling of its first creation, "Zopdesk", though it was
  // reopened as "ZOPDESK".
  EXPECT_EQ(SubKeyNames(parent.get()), std::vector<std::u16string>{u"Zopdesk"});
  char16_t name[64];
  uint32_t cch = 64, nType = 0;
  ASSERT_EQ(RegEnumValue(again.get(), 0, name, &cch, &nType, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name, cch), u"TraceLevel");
  EXPECT_EQ(nType, REG_DWORD);

  // Hives are separate; a missing key is "not found".
  UniqueKey missing;
  // The key exists only under HKEY_CURRENT_USER; on failure missing stays empty.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Norvane", 0, KEY_READ, missing.put()), 2);
  EXPECT_FALSE(missing);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Nope", 0, KEY_READ, missing.put()), 2);
}

TEST_F(Registry, QueryFollowsTheSizeProtocol) {
  UniqueKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"K", KEY_ALL_ACCESS, key.put(), nullptr), 0);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(RegSetValueEx(key.get(), u"Bin", REG_BINARY, data, 6), 0);

  uint32_t nType = 0, cb = 0;
  // With a null buffer only the type and the size are returned.
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Bin", &nType, nullptr, &cb), 0);
  EXPECT_EQ(cb, 6u);
  EXPECT_EQ(nType, REG_BINARY);

  uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  cb = 4;
  // A 4-byte buffer for 6 bytes fails and sets cb to the size needed.
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Bin", nullptr, small, &cb), static_cast<int32_t>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 6u);

  uint8_t big[8] = {};
  cb = 8;
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Bin", nullptr, big, &cb), 0);
  // cb comes back as the true size, 6, not the buffer's 8.
  EXPECT_EQ(cb, 6u);
  EXPECT_EQ(std::vector<uint8_t>(big, big + 6), std::vector<uint8_t>(data, data + 6));

  // A buffer without a size pointer is refused, as is a null data pointer with a nonzero size when
  // setting.
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Bin", nullptr, big, nullptr), static_cast<int32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Nope", nullptr, nullptr, &cb), 2);
  EXPECT_EQ(RegSetValueEx(key.get(), u"Bad", REG_BINARY, nullptr, 4), static_cast<int32_t>(ERROR_INVALID_PARAMETER));

  // Default value: null and empty names are the same value.
  ASSERT_EQ(SetDword(key.get(), nullptr, 9), 0);
  // The value set with a null name reads back under the empty name.
  EXPECT_EQ(GetDword(key.get(), u""), 9u);
  // Overwrite changes type and size.
  ASSERT_EQ(RegSetValueEx(key.get(), u"bin", REG_SZ, data, 2), 0);
  // Writing "bin" replaced "Bin" ignoring case, so queries now report REG_SZ and 2 bytes.
  EXPECT_EQ(RegQueryValueEx(key.get(), u"BIN", &nType, nullptr, &cb), 0);
  EXPECT_EQ(nType, REG_SZ);
  EXPECT_EQ(cb, 2u);
}

TEST_F(Registry, EnumerationIsInNameOrderAndReportsShortBuffers) {
  UniqueKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"E", KEY_ALL_ACCESS, key.put(), nullptr), 0);
  for (const char16_t* p : {u"delta", u"Alpha", u"charlie", u"Bravo"}) {
    UniqueKey sub;
    ASSERT_EQ(RegCreateKeyEx(key.get(), p, KEY_ALL_ACCESS, sub.put(), nullptr), 0);
    // Each name is both a subkey and a DWORD value of E, so both enumerations are checked against
    // the same sorted list.
    ASSERT_EQ(SetDword(key.get(), p, 1), 0);
  }
  const std::vector<std::u16string> expected = {u"Alpha", u"Bravo", u"charlie", u"delta"};
  // Sorted by name, not in the order of creation (delta, Alpha, charlie, Bravo).
  EXPECT_EQ(SubKeyNames(key.get()), expected);
  char16_t name[8];
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t cch = 8, cb = 0;
    // With a null data pointer, cb still reports the data size, 4.
    ASSERT_EQ(RegEnumValue(key.get(), i, name, &cch, nullptr, nullptr, &cb), 0);
    EXPECT_EQ(std::u16string(name, cch), expected[i]);
    EXPECT_EQ(cb, 4u);
  }
  uint32_t cch = 8;
  EXPECT_EQ(RegEnumValue(key.get(), 4, name, &cch, nullptr, nullptr, nullptr),
            static_cast<int32_t>(ERROR_NO_MORE_ITEMS));
  cch = 5;  // "charlie" needs 8 with its terminator
  EXPECT_EQ(RegEnumKeyEx(key.get(), 2, name, &cch), static_cast<int32_t>(ERROR_MORE_DATA));
  // Past the end, the end of the list is reported even though cch is too short.
  EXPECT_EQ(RegEnumKeyEx(key.get(), 4, name, &cch), static_cast<int32_t>(ERROR_NO_MORE_ITEMS));
}

TEST_F(Registry, DeletingKeysValuesAndTrees) {
  UniqueKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"D\\Child\\Grandchild", KEY_ALL_ACCESS, key.put(), nullptr), 0);
  ASSERT_EQ(SetDword(key.get(), u"v", 1), 0);
  // Deleting ignores case; a second delete of the same value reports 2.
  EXPECT_EQ(RegDeleteValue(key.get(), u"V"), 0);
  EXPECT_EQ(RegDeleteValue(key.get(), u"V"), 2);

  // A key that still has subkeys cannot be deleted; removing the leaf first works, and a second
  // try reports 2.
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"D\\Child"), static_cast<int32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"d\\child\\GRANDCHILD"), 0);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"D\\Child\\Grandchild"), 2);
  // An empty subkey path is refused.
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u""), static_cast<int32_t>(ERROR_INVALID_PARAMETER));
  // The handle outlives its key.
  EXPECT_EQ(SetDword(key.get(), u"v", 1), static_cast<int32_t>(ERROR_KEY_DELETED));
  // Both writes and reads through the handle report ERROR_KEY_DELETED.
  EXPECT_EQ(RegQueryValueEx(key.get(), u"v", nullptr, nullptr, nullptr), static_cast<int32_t>(ERROR_KEY_DELETED));

  UniqueKey tree;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"T\\A\\B", KEY_ALL_ACCESS, tree.put(), nullptr), 0);
  ASSERT_EQ(SetDword(tree.get(), u"x", 1), 0);
  UniqueKey top;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"T", 0, KEY_ALL_ACCESS, top.put()), 0);
  ASSERT_EQ(SetDword(top.get(), u"y", 1), 0);
  // An empty path empties the key itself but keeps it.
  EXPECT_EQ(RegDeleteTree(top.get(), nullptr), 0);
  EXPECT_TRUE(SubKeyNames(top.get()).empty());
  EXPECT_EQ(RegQueryValueEx(top.get(), u"y", nullptr, nullptr, nullptr), 2);
  // Removes T with A\B and their values, leaving only D, whose Child was kept, beside the lock
  // file in the HKCU folder.
  EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, u"T"), 0);
  UniqueKey gone;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"T", 0, KEY_READ, gone.put()), 2);
  // Nothing is left behind in the hive but the lock file.
  for (const auto& e : std::filesystem::directory_iterator(m_root + "/HKCU"))
    EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == "D") << e.path();
}

TEST_F(Registry, HandlesAndAccessRights) {
  UniqueKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"A", KEY_ALL_ACCESS, key.put(), nullptr), 0);
  ASSERT_EQ(SetDword(key.get(), u"v", 1), 0);
  UniqueKey readOnly;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"A", 0, KEY_READ, readOnly.put()), 0);
  // A read-only handle cannot set, and a set-only handle cannot query.
  EXPECT_EQ(SetDword(readOnly.get(), u"v", 2), static_cast<int32_t>(ERROR_ACCESS_DENIED));
  UniqueKey writeOnly;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"A", 0, KEY_SET_VALUE, writeOnly.put()), 0);
  EXPECT_EQ(RegQueryValueEx(writeOnly.get(), u"v", nullptr, nullptr, nullptr),
            static_cast<int32_t>(ERROR_ACCESS_DENIED));

  // release takes the handle from UniqueKey so it is not closed again; the second close, and any
  // later use, report an invalid handle.
  HKEY h = readOnly.release();
  EXPECT_EQ(RegCloseKey(h), 0);
  EXPECT_EQ(RegCloseKey(h), static_cast<int32_t>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegQueryValueEx(h, u"v", nullptr, nullptr, nullptr), static_cast<int32_t>(ERROR_INVALID_HANDLE));
  // Closing the predefined root handle returns 0.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), 0);
  // A null out-pointer for the new handle is refused.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"A", 0, KEY_READ, nullptr), static_cast<int32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(Registry, KeyNamesThatAreNotPlainFileNames) {
  // A slash, the values file's own name, "..", '%' and non-ASCII text, each of which must still be
  // an ordinary key.
  const char16_t* names[] = {u"a/b", u".values", u"..", u"100%", u"caf\u00e9"};
  for (const char16_t* p : names) {
    UniqueKey key;
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_CURRENT_USER, (std::u16string(u"N\\") + p).c_str(), KEY_ALL_ACCESS, key.put(), nullptr), 0);
    ASSERT_EQ(SetDword(key.get(), u"v", 7), 0);
  }
  UniqueKey parent;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"N", 0, KEY_READ, parent.put()), 0);
  // All five stay distinct subkeys.
  EXPECT_EQ(SubKeyNames(parent.get()).size(), 5u);
  EXPECT_EQ(RegQueryValueEx(parent.get(), u"v", nullptr, nullptr, nullptr), 2);  // ".values" is a key here
  UniqueKey dots;
  // A subkey named like a values file is still found ignoring case, and keeps its own value.
  ASSERT_EQ(RegOpenKeyEx(parent.get(), u".VALUES", 0, KEY_READ, dots.put()), 0);
  EXPECT_EQ(GetDword(dots.get(), u"v"), 7u);
}

TEST_F(Registry, DamagedValuesFileReadsAsMissingValuesAndCanBeRewritten) {
  UniqueKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"C", KEY_ALL_ACCESS, key.put(), nullptr), 0);
  ASSERT_EQ(SetDword(key.get(), u"good", 5), 0);
  {
    // Appends a line with no closing quote, bytes that are not UTF-8, and a string cut off after a
    // backslash.
    std::ofstream out(m_root + "/HKCU/C/.values", std::ios::app | std::ios::binary);
    out << "\"broken\tREG_DWORD\n\xff\xfe garbage \"x\"\tREG_SZ\tstr:\"\\";
  }
  EXPECT_EQ(GetDword(key.get(), u"good"), 5u);
  // The damaged line gives no value while the good one still reads.
  EXPECT_EQ(RegQueryValueEx(key.get(), u"broken", nullptr, nullptr, nullptr), 2);
  // Writing rewrites the file with the values it could read plus the new one.
  ASSERT_EQ(SetDword(key.get(), u"new", 6), 0);
  EXPECT_EQ(GetDword(key.get(), u"good"), 5u);
  EXPECT_EQ(GetDword(key.get(), u"new"), 6u);

  // A file that cannot be read is never replaced by a writer that could not
  // see its values.
  const std::string values = m_root + "/HKCU/C/.values";
  // 65 << 20 is 68,157,440 bytes, padded with zero bytes by resize_file; the write and the read
  // both fail, and the unchanged size shows the file was not replaced.
  const auto nHuge = uintmax_t{65} << 20;
  std::filesystem::resize_file(values, nHuge);
  EXPECT_NE(SetDword(key.get(), u"new", 7), 0);
  EXPECT_NE(RegQueryValueEx(key.get(), u"good", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::filesystem::file_size(values), nHuge);

  // A values file that is a folder gives no values.
  std::filesystem::remove(m_root + "/HKCU/C/.values");
  std::filesystem::create_directory(m_root + "/HKCU/C/.values");
  // A folder in place of the values file reads as having no value, code 2.
  EXPECT_EQ(RegQueryValueEx(key.get(), u"good", nullptr, nullptr, nullptr), 2);
}

TEST_F(Registry, RootFolderComesFromTheEnvironment) {
  // While the variable is set the fixture's folder is the root; once it is unset, the root is
  // XDG_CONFIG_HOME followed by /zop/registry.
  EXPECT_EQ(RegistryRootFolder(), m_root);
  ::unsetenv("ZOP_REGISTRY_DIR");
  const char* pOld = ::getenv("XDG_CONFIG_HOME");
  // Copied because getenv's pointer may not survive setenv; the old setting is restored so later
  // tests see the same environment.
  const std::string old = pOld ? pOld : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(RegistryRootFolder(), "/cfg/zop/registry");
  if (pOld)
    ::setenv("XDG_CONFIG_HOME", old.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Registry, ZopregWritesWhatTheStoreReads) {
  // The tool's path comes from ZOP_TEST_ZOPREG; run returns the status from std::system, nonzero
  // on failure, with all output discarded.
  const std::string tool = ZOP_TEST_ZOPREG;
  auto run = [&](const std::string& args) { return std::system((tool + " " + args + " >/dev/null 2>&1").c_str()); };
  // 0x10 is read as hex and checked below as 16.
  EXPECT_EQ(run("set 'HKCU\\Software\\Tool' Level dword 0x10"), 0);
  EXPECT_EQ(run("set 'HKCU\\Software\\Tool' Name string 'x y'"), 0);
  // 4294967296, which is 2^32, fits a qword but is refused for a dword; an unknown hive is refused
  // too.
  EXPECT_EQ(run("set 'HKCU\\Software\\Tool' Big qword 4294967296"), 0);
  EXPECT_EQ(run("set 'HKCU\\Software\\Tool' Bytes binary 00ff"), 0);
  EXPECT_NE(run("set 'HKCU\\Software\\Tool' Bad dword 4294967296"), 0);
  EXPECT_NE(run("set 'HKXX\\Software' a dword 1"), 0);
  UniqueKey key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"software\\tool", 0, KEY_READ, key.put()), 0);
  EXPECT_EQ(GetDword(key.get(), u"Level"), 16u);
  uint32_t cb = 0, nType = 0;
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Big", &nType, nullptr, &cb), 0);
  EXPECT_EQ(nType, REG_QWORD);
  EXPECT_EQ(cb, 8u);
  // "x y" is three UTF-16 units, 6 bytes.
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Name", &nType, nullptr, &cb), 0);
  EXPECT_EQ(cb, 6u);  // no terminator
  // The tool finds "level" ignoring case.
  EXPECT_EQ(run("get 'HKCU\\Software\\Tool' level"), 0);
  EXPECT_EQ(run("export 'HKCU\\Software'"), 0);
  EXPECT_EQ(run("delete-value 'HKCU\\Software\\Tool' Level"), 0);
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Level", nullptr, nullptr, nullptr), 2);
  // delete-key is refused because Software still has Tool under it; delete-tree then removes both,
  // and the open handle sees its key gone.
  EXPECT_NE(run("delete-key 'HKCU\\Software'"), 0);
  EXPECT_EQ(run("delete-tree 'HKCU\\Software'"), 0);
  EXPECT_EQ(RegQueryValueEx(key.get(), u"Name", nullptr, nullptr, nullptr), static_cast<int32_t>(ERROR_KEY_DELETED));
}

}  // namespace
}  // namespace zop::platform
