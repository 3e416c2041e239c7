// Registry access in single steps: every operation opens and closes what it
// needs, except the enumerations, which keep their open key in a handle the
// caller owns between calls. Reads do not check the value's type.
#pragma once

#include <cstdint>
#include <string>

#include "zop/types.h"

namespace zop {

class IRegistryDB {
 public:
  // Writers create the key when it is missing. The text is stored without a
  // terminating zero.
  virtual bool SetString(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName,
                         std::u16string strValue) = 0;
  virtual bool SetDWORD(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName, uint32_t nValue) = 0;
  // Reads at most 4 bytes into a result that starts with all bits set; a
  // larger value fails.
  virtual bool GetDWORD(HKEY* phKey, const std::u16string& strName, uint32_t* pnValue) = 0;
  // Reads any value as text, up to its first zero character.
  virtual bool GetString(HKEY* phKey, const std::u16string& strName, std::u16string& strValue) = 0;
  virtual bool ReadDWORD(HKEY* phRoot, const std::u16string& strKey, const std::u16string& strName,
                         uint32_t* pnValue) = 0;
  virtual bool ReadString(HKEY* phRoot, const std::u16string& strKey, const std::u16string& strName,
                          std::u16string& strValue) = 0;
  // Enumerations: start with an empty handle and index 0. Each true result
  // gives one item and advances the index; past the last item the handle is
  // closed and cleared and the result is false.
  virtual bool EnumSubKey(HKEY* phRoot, const std::u16string& strKey, HKEY* phEnumKey, uint32_t* pnIndex,
                          std::u16string& strName) = 0;
  // The data text is the string of a string value, the decimal form of a
  // DWORD value, and empty otherwise.
  virtual bool EnumValue(HKEY* phRoot, const std::u16string& strKey, HKEY* phEnumKey, uint32_t* pnIndex,
                         std::u16string& strName, std::u16string& strData) = 0;
  // The statuses below are system error numbers (0: success).
  virtual int32_t DeleteValue(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName) = 0;
  virtual int32_t DeleteKey(HKEY hRoot, const std::u16string& strKey) = 0;
  // Copies the key's default value with its terminating zero into a buffer
  // of cchBuffer characters; ERROR_MORE_DATA when it does not fit.
  virtual int32_t GetDefaultValue(HKEY hRoot, const std::u16string& strKey, char16_t* pBuffer, uint32_t cchBuffer) = 0;
  virtual int32_t OpenKey(HKEY* phRoot, HKEY* phKey, const std::u16string& strKey) = 0;
  virtual int32_t CloseKey(HKEY hKey) = 0;

  virtual ~IRegistryDB() = default;
};

class CRegistryEdit : public IRegistryDB {
 public:
  bool SetString(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName,
                 std::u16string strValue) override;
  bool SetDWORD(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName, uint32_t nValue) override;
  bool GetDWORD(HKEY* phKey, const std::u16string& strName, uint32_t* pnValue) override;
  bool GetString(HKEY* phKey, const std::u16string& strName, std::u16string& strValue) override;
  bool ReadDWORD(HKEY* phRoot, const std::u16string& strKey, const std::u16string& strName, uint32_t* pnValue) override;
  bool ReadString(HKEY* phRoot, const std::u16string& strKey, const std::u16string& strName,
                  std::u16string& strValue) override;
  bool EnumSubKey(HKEY* phRoot, const std::u16string& strKey, HKEY* phEnumKey, uint32_t* pnIndex,
                  std::u16string& strName) override;
  bool EnumValue(HKEY* phRoot, const std::u16string& strKey, HKEY* phEnumKey, uint32_t* pnIndex,
                 std::u16string& strName, std::u16string& strData) override;
  int32_t DeleteValue(HKEY hRoot, const std::u16string& strKey, const std::u16string& strName) override;
  int32_t DeleteKey(HKEY hRoot, const std::u16string& strKey) override;
  int32_t GetDefaultValue(HKEY hRoot, const std::u16string& strKey, char16_t* pBuffer, uint32_t cchBuffer) override;
  int32_t OpenKey(HKEY* phRoot, HKEY* phKey, const std::u16string& strKey) override;
  int32_t CloseKey(HKEY hKey) override;
};

}  // namespace zop
