/*
 * Tests CRegistryEdit through its IRegistryDB interface on values under kKey in the current user's
 * hive. SetRaw writes values of any type and size directly, so reads can be checked on data the
 * class would not write itself. Open reopens kKey to inspect what the class wrote. The
 * enumerations carry a handle and an index between calls.
 */
#include "support/registry_edit.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/registry.h"
#include "tests/common/files.h"

namespace zop {
namespace {

using namespace platform;

constexpr const char16_t* kKey = u"Software\\Norvane\\Test";

class RegistryEditTest : public testing::RegistryTest {
 protected:
  void SetRaw(const char16_t* pName, uint32_t nType, std::vector<uint8_t> data) {
    UniqueKey k;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS, k.put(), nullptr), 0);
    ASSERT_EQ(RegSetValueEx(k.get(), pName, nType, data.data(), static_cast<uint32_t>(data.size())), 0);
  }
  UniqueKey Open() {
    UniqueKey k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kKey, 0, KEY_READ, k.put()), 0);
    return k;
  }

  CRegistryEdit m_edit;
  // Tests call through the interface, so the overrides are what gets checked.
  IRegistryDB& m_db = m_edit;
  // A member so that its address can be passed to the methods that take the root as HKEY*.
  HKEY m_hRoot = HKEY_CURRENT_USER;
};

TEST_F(RegistryEditTest, StringsAreStoredWithoutTerminatorAndReadBack) {
  ASSERT_TRUE(m_db.SetString(HKEY_CURRENT_USER, kKey, u"TraceFolder", u"/var/log/zop caf\u00e9"));
  UniqueKey k = Open();
  uint32_t nType = 0, cb = 0;
  ASSERT_EQ(RegQueryValueEx(k.get(), u"TraceFolder", &nType, nullptr, &cb), 0);
  EXPECT_EQ(nType, REG_SZ);
  // "/var/log/zop café" is 17 UTF-16 units, so 34 bytes means no terminator is stored.
  EXPECT_EQ(cb, 2u * 17);
  std::u16string text;
  // The lower-case name still finds TraceFolder, so value names match regardless of case.
  ASSERT_TRUE(m_db.ReadString(&m_hRoot, kKey, u"tracefolder", text));
  EXPECT_EQ(text, u"/var/log/zop caf\u00e9");

  // Any type reads as text up to its first zero character; odd sizes too.
  SetRaw(u"Terminated", REG_EXPAND_SZ, {'a', 0, 'b', 0, 0, 0, 'c', 0});
  // Three bytes: the lone trailing byte still yields the 'y'.
  SetRaw(u"Odd", REG_BINARY, {'x', 0, 'y'});
  ASSERT_TRUE(m_db.ReadString(&m_hRoot, kKey, u"Terminated", text));
  EXPECT_EQ(text, u"ab");
  ASSERT_TRUE(m_db.ReadString(&m_hRoot, kKey, u"Odd", text));
  EXPECT_EQ(text, u"xy");
  EXPECT_FALSE(m_db.ReadString(&m_hRoot, kKey, u"Missing", text));
  EXPECT_FALSE(m_db.ReadString(&m_hRoot, u"Software\\Missing", u"Odd", text));
}

TEST_F(RegistryEditTest, DwordReadsTakeAtMostFourBytesOfAnyType) {
  ASSERT_TRUE(m_db.SetDWORD(HKEY_CURRENT_USER, kKey, u"Level", 0x01020304));
  SetRaw(u"Short", REG_BINARY, {0x34, 0x12});
  SetRaw(u"Long", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
  SetRaw(u"Empty", REG_BINARY, {});
  struct Case {
    const char16_t* pName;
    bool bOk;
    uint32_t nValue;
  };
  // Reads start from all ones. Two bytes 0x34 0x12 replace only the low half, giving 0xFFFF1234.
  // No bytes leave 0xFFFFFFFF, and eight bytes fail.
  const Case cases[] = {
      {u"Level", true, 0x01020304}, {u"Short", true, 0xFFFF1234},  // upper bytes stay as the all-ones start
      {u"Empty", true, 0xFFFFFFFF}, {u"Long", false, 0},          {u"Missing", false, 0},
  };
  UniqueKey k = Open();
  HKEY h = k.get();
  for (const auto& c : cases) {
    uint32_t n = 0xABCDEF;
    EXPECT_EQ(m_db.GetDWORD(&h, c.pName, &n), c.bOk) << static_cast<int>(c.pName[0]);
    // A failed read leaves the output as it was.
    EXPECT_EQ(n, c.bOk ? c.nValue : 0xABCDEFu);
    uint32_t m = 0xABCDEF;
    EXPECT_EQ(m_db.ReadDWORD(&m_hRoot, kKey, c.pName, &m), c.bOk);
    // Reading by key path gives the same result as reading from an open handle.
    EXPECT_EQ(m, n);
  }
}

TEST_F(RegistryEditTest, EnumSubKeyEndsByClearingTheHandle) {
  for (const char16_t* p : {u"Three", u"One", u"Two"}) {
    UniqueKey k;
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_CURRENT_USER, (std::u16string(kKey) + u"\\" + p).c_str(), KEY_ALL_ACCESS, k.put(), nullptr),
        0);
  }
  for (int nRound = 0; nRound < 2; ++nRound) {  // a cleared handle starts over
    HKEY hEnum = nullptr;
    uint32_t nIndex = 0;
    std::vector<std::u16string> names;
    // Each call yields the next name and advances nIndex, until it returns false at the end.
    for (std::u16string name; m_db.EnumSubKey(&m_hRoot, kKey, &hEnum, &nIndex, name);) names.push_back(name);
    // Names come back sorted, not in creation order.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"One", u"Three", u"Two"}));
    EXPECT_EQ(nIndex, 3u);
    EXPECT_EQ(hEnum, nullptr);
  }
  HKEY hEnum = nullptr;
  uint32_t nIndex = 0;
  std::u16string name;
  EXPECT_FALSE(m_db.EnumSubKey(&m_hRoot, u"Software\\Missing", &hEnum, &nIndex, name));
  EXPECT_EQ(hEnum, nullptr);
}

TEST_F(RegistryEditTest, EnumValueGivesDataAsText) {
  ASSERT_TRUE(m_db.SetString(HKEY_CURRENT_USER, kKey, u"a-string", u"text"));
  ASSERT_TRUE(m_db.SetDWORD(HKEY_CURRENT_USER, kKey, u"b-dword", static_cast<uint32_t>(-5)));
  SetRaw(u"c-binary", REG_BINARY, {1, 2});
  SetRaw(u"d-empty", REG_SZ, {});
  SetRaw(u"e-full", REG_SZ, std::vector<uint8_t>(40000, 'z'));  // fills the data buffer exactly
  // The DWORD shows as signed decimal and the binary data as empty text. Pairs of 'z' bytes read
  // as UTF-16 units of 0x7a7a, so 40000 bytes give 20000 units.
  const std::vector<std::pair<std::u16string, std::u16string>> expected = {
      {u"a-string", u"text"},
      {u"b-dword", u"-5"},
      {u"c-binary", u""},
      {u"d-empty", u""},
      {u"e-full", std::u16string(20000, u'\u7a7a')}};
  HKEY hEnum = nullptr;
  uint32_t nIndex = 0;
  std::vector<std::pair<std::u16string, std::u16string>> seen;
  for (std::u16string name, data; m_db.EnumValue(&m_hRoot, kKey, &hEnum, &nIndex, name, data);)
    seen.emplace_back(name, data);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(hEnum, nullptr);
}

TEST_F(RegistryEditTest, DeletionsAndKeys) {
  ASSERT_TRUE(m_db.SetDWORD(HKEY_CURRENT_USER, kKey, u"TimeStamp", 1));
  EXPECT_EQ(m_db.DeleteValue(HKEY_CURRENT_USER, kKey, u"TimeStamp"), 0);
  // A value that is not there is reported, not hidden behind the close.
  EXPECT_EQ(m_db.DeleteValue(HKEY_CURRENT_USER, kKey, u"TimeStamp"), 2);
  EXPECT_EQ(m_db.DeleteValue(HKEY_CURRENT_USER, u"Software\\Missing", u"x"), 2);

  HKEY hKey = nullptr;
  ASSERT_EQ(m_db.OpenKey(&m_hRoot, &hKey, kKey), 0);
  EXPECT_EQ(RegSetValueEx(hKey, u"", REG_SZ, reinterpret_cast<const uint8_t*>(u"default"), 14), 0);
  EXPECT_EQ(m_db.CloseKey(hKey), 0);
  char16_t buffer[8];
  // 8 units hold "default" and its terminator; 7 are one short and give ERROR_MORE_DATA.
  EXPECT_EQ(m_db.GetDefaultValue(HKEY_CURRENT_USER, kKey, buffer, 8), 0);
  EXPECT_EQ(std::u16string(buffer), u"default");
  EXPECT_EQ(m_db.GetDefaultValue(HKEY_CURRENT_USER, kKey, buffer, 7), static_cast<int32_t>(ERROR_MORE_DATA));
  EXPECT_EQ(m_db.GetDefaultValue(HKEY_CURRENT_USER, u"Software\\Missing", buffer, 8), 2);

  // The parent, which still holds kKey, is refused; kKey itself is deleted and afterwards fails to
  // open with 2.
  EXPECT_EQ(m_db.DeleteKey(HKEY_CURRENT_USER, u"Software\\Norvane"), static_cast<int32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(m_db.DeleteKey(HKEY_CURRENT_USER, kKey), 0);
  EXPECT_EQ(m_db.OpenKey(&m_hRoot, &hKey, kKey), 2);
}

}  // namespace
}  // namespace zop
