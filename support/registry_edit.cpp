/*
 * Implements the registry interface over the platform registry calls. Writers open or create their
 * key and write one value; the Read functions open a key for query only and pass its handle to the
 * Get readers. Both enumerations share one step routine that keeps the open key in the caller's
 * handle across calls. Raw value bytes become text by decoding little-endian UTF-16 units up to
 * the first zero.
 */
#include "support/registry_edit.h"

#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"

namespace zop {
namespace {

using namespace platform;

// Size handed to the first query of a string value; that query, given no data buffer, replaces it
// with the value's actual byte size.
constexpr uint32_t kAssumedValueSize = 40000;
// Enumeration buffers: names get this many UTF-16 units, one kept back for a zero, and value data
// gets this many bytes.
constexpr uint32_t kNameBufferChars = 40000;
constexpr uint32_t kDataBufferBytes = 40000;

bool SetValue(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName, uint32_t nType,
              const void* pData, uint32_t cbData) {
  UniqueKey key;
  if (RegCreateKeyEx(hRoot, strKey.c_str(), KEY_WRITE, key.put(), nullptr) != ERROR_SUCCESS) return false;
  return RegSetValueEx(key.get(), strName.c_str(), nType, static_cast<const uint8_t*>(pData), cbData) == ERROR_SUCCESS;
}

// UTF-16 text of raw value bytes, up to the first zero character. The bytes
// must be followed by at least two zero bytes.
std::u16string TextOfBytes(const uint8_t* pData, size_t cbData) {
  std::u16string text;
  for (size_t i = 0; i < cbData; i += 2) {
    // Low byte first, so bytes 0x41 0x00 give u'A'. With an odd count the last step reads one byte
    // past cbData, which is why callers keep two zero bytes after the data.
    const auto c = static_cast<char16_t>(pData[i] | (pData[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

}  // namespace

bool CRegistryEdit::SetString(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName,
                              std::u16string strValue) {
  // Only the characters are counted, so a three-character value is stored as 6 bytes with no
  // terminating zero.
  const auto cbData = static_cast<uint32_t>(strValue.size() * sizeof(char16_t));
  return SetValue(hRoot, strKey, strName, REG_SZ, strValue.data(), cbData);
}

bool CRegistryEdit::SetDWORD(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName, uint32_t nValue) {
  uint8_t data[4];
  // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(nValue >> (8 * i));
  return SetValue(hRoot, strKey, strName, REG_DWORD, data, sizeof data);
}

bool CRegistryEdit::GetDWORD(HKEY* phKey, const std::u16string& strName, uint32_t* pnValue) {
  if (phKey == nullptr || pnValue == nullptr) return false;
  // A two-byte value stored as 02 01 therefore reads back as 0xFFFF0102.
  uint8_t data[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t cbData = sizeof data;
  if (RegQueryValueEx(*phKey, strName.c_str(), nullptr, data, &cbData) != ERROR_SUCCESS) return false;
  *pnValue = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
  return true;
}

bool CRegistryEdit::GetString(HKEY* phKey, const std::u16string& strName, std::u16string& strValue) {
  if (phKey == nullptr) return false;
  uint32_t cbData = kAssumedValueSize;
  // This first query passes no buffer and only learns the value's size in cbData.
  if (RegQueryValueEx(*phKey, strName.c_str(), nullptr, nullptr, &cbData) != ERROR_SUCCESS) return false;
  // Two extra zero bytes end the text even when the stored value has no terminating zero, as
  // SetString writes it.
  std::vector<uint8_t> buffer(size_t{cbData} + 2, 0);
  if (RegQueryValueEx(*phKey, strName.c_str(), nullptr, buffer.data(), &cbData) != ERROR_SUCCESS) return false;
  strValue = TextOfBytes(buffer.data(), cbData);
  return true;
}

namespace {

// Opens the key for query access for the one read.
template <typename Read>
bool ReadFromKey(HKEY* phRoot, const std::u16string& strKey, Read read) {
  if (phRoot == nullptr) return false;
  UniqueKey key;
  if (RegOpenKeyEx(*phRoot, strKey.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return false;
  // The readers take a pointer to a handle, so the open key's handle is copied into a local to
  // pass its address.
  HKEY h = key.get();
  return read(&h);
}

}  // namespace

bool CRegistryEdit::ReadDWORD(HKEY* phRoot, const std::u16string& strKey, const std::u16string& strName,
                              uint32_t* pnValue) {
  return ReadFromKey(phRoot, strKey, [&](HKEY* phKey) { return GetDWORD(phKey, strName, pnValue); });
}

bool CRegistryEdit::ReadString(HKEY* phRoot, const std::u16string& strKey, const std::u16string& strName,
                               std::u16string& strValue) {
  return ReadFromKey(phRoot, strKey, [&](HKEY* phKey) { return GetString(phKey, strName, strValue); });
}

namespace {

// Opens the enumeration key on the first call; past the last item closes it
// and clears the caller's handle so a new enumeration can start.
template <typename ReadItem>
bool EnumStep(HKEY* phRoot, const std::u16string& strKey, HKEY* phEnumKey, uint32_t* pnIndex, uint32_t nAccess,
              ReadItem readItem) {
  if (phRoot == nullptr || phEnumKey == nullptr || pnIndex == nullptr) return false;
  // Only an empty handle causes an open; otherwise the index is used on the key already open. A
  // failed open leaves the handle empty, so the next call tries again.
  if (*phEnumKey == nullptr && RegOpenKeyEx(*phRoot, strKey.c_str(), 0, nAccess, phEnumKey) != ERROR_SUCCESS) {
    *phEnumKey = nullptr;
    return false;
  }
  const int32_t nResult = readItem(*phEnumKey, *pnIndex);
  if (nResult == ERROR_SUCCESS) {
    // The index advances only on success, so the next call asks for the following item.
    ++*pnIndex;
    return true;
  }
  // Other errors keep the key open and the index unchanged, so the same item can be asked for
  // again; only the end of the list releases the handle.
  if (nResult == static_cast<int32_t>(ERROR_NO_MORE_ITEMS)) {
    RegCloseKey(*phEnumKey);
    *phEnumKey = nullptr;
  }
  return false;
}

}  // namespace

bool CRegistryEdit::EnumSubKey(HKEY* phRoot, const std::u16string& strKey, HKEY* phEnumKey, uint32_t* pnIndex,
                               std::u16string& strName) {
  return EnumStep(phRoot, strKey, phEnumKey, pnIndex, KEY_ENUMERATE_SUB_KEYS, [&](HKEY h, uint32_t nIndex) {
    std::vector<char16_t> name(kNameBufferChars, 0);
    // The count is in characters and one short of the buffer, so a name that fills it still has a
    // zero after it; the name's length comes back in cchName.
    uint32_t cchName = kNameBufferChars - 1;
    const int32_t n = RegEnumKeyEx(h, nIndex, name.data(), &cchName);
    if (n == ERROR_SUCCESS) strName.assign(name.data(), cchName);
    return n;
  });
}

bool CRegistryEdit::EnumValue(HKEY* phRoot, const std::u16string& strKey, HKEY* phEnumKey, uint32_t* pnIndex,
                              std::u16string& strName, std::u16string& strData) {
  return EnumStep(phRoot, strKey, phEnumKey, pnIndex, KEY_QUERY_VALUE, [&](HKEY h, uint32_t nIndex) {
    std::vector<char16_t> name(kNameBufferChars, 0);
    uint32_t cchName = kNameBufferChars - 1;
    // Two spare zero bytes end a string value that fills the whole buffer.
    std::vector<uint8_t> data(kDataBufferBytes + 2, 0);
    uint32_t cbData = kDataBufferBytes;
    uint32_t nType = REG_NONE;
    const int32_t n = RegEnumValue(h, nIndex, name.data(), &cchName, &nType, data.data(), &cbData);
    if (n != ERROR_SUCCESS) return n;
    strName.assign(name.data(), cchName);
    strData.clear();
    if (cbData == 0) return n;
    if (nType == REG_SZ || nType == REG_EXPAND_SZ) {
      strData = TextOfBytes(data.data(), cbData);
    } else if (nType == REG_DWORD) {
      int32_t nValue = 0;
      std::memcpy(&nValue, data.data(), sizeof nValue);
      // The four bytes go into a signed int32_t, so all bits set give the text "-1"; the ASCII
      // digits are widened one by one.
      for (char c : std::to_string(nValue)) strData += static_cast<char16_t>(c);
    }
    return n;
  });
}

// An open failure is returned as it is, so the caller can tell a missing key from a failed
// deletion.
int32_t CRegistryEdit::DeleteValue(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName) {
  HKEY h = nullptr;
  if (const int32_t n = RegOpenKeyEx(hRoot, strKey.c_str(), 0, KEY_ALL_ACCESS, &h); n != ERROR_SUCCESS) return n;
  const int32_t nDelete = RegDeleteValue(h, strName.c_str());
  const int32_t nClose = RegCloseKey(h);
  // A failed deletion is reported even though the key closed fine.
  return nDelete != ERROR_SUCCESS ? nDelete : nClose;
}

int32_t CRegistryEdit::DeleteKey(HKEY hRoot, const std::u16string& strKey) {
  return RegDeleteKey(hRoot, strKey.c_str());
}

int32_t CRegistryEdit::GetDefaultValue(HKEY hRoot, const std::u16string& strKey, char16_t* pBuffer,
                                       uint32_t cchBuffer) {
  if (pBuffer == nullptr || cchBuffer == 0) return ERROR_INVALID_PARAMETER;
  UniqueKey key;
  if (const int32_t n = RegOpenKeyEx(hRoot, strKey.c_str(), 0, KEY_QUERY_VALUE, key.put()); n != ERROR_SUCCESS)
    return n;
  uint32_t cbData = 0;
  // The empty name selects the key's default value; as in GetString, this first query only sizes
  // the buffer.
  if (const int32_t n = RegQueryValueEx(key.get(), u"", nullptr, nullptr, &cbData); n != ERROR_SUCCESS) return n;
  std::vector<uint8_t> data(size_t{cbData} + 2, 0);
  if (const int32_t n = RegQueryValueEx(key.get(), u"", nullptr, data.data(), &cbData); n != ERROR_SUCCESS) return n;
  const std::u16string text = TextOfBytes(data.data(), cbData);
  // Room is needed for the text plus its zero: text of 5 characters needs cchBuffer of at least 6,
  // otherwise nothing is copied.
  if (text.size() + 1 > cchBuffer) return ERROR_MORE_DATA;
  std::memcpy(pBuffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return ERROR_SUCCESS;
}

int32_t CRegistryEdit::OpenKey(HKEY* phRoot, HKEY* phKey, const std::u16string& strKey) {
  if (phRoot == nullptr || phKey == nullptr) return ERROR_INVALID_PARAMETER;
  // The opened handle belongs to the caller, who gives it back through CloseKey.
  return RegOpenKeyEx(*phRoot, strKey.c_str(), 0, KEY_ALL_ACCESS, phKey);
}

int32_t CRegistryEdit::CloseKey(HKEY hKey) { return RegCloseKey(hKey); }

}  // namespace zop
