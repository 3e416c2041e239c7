#include "support/config_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/u16format.h"

namespace zop {
namespace {

using namespace platform;

// The last system error as a failure status. A failure that left no error
// behind still reports a failure, never success.
ZRESULT LastErrorStatus() {
  const uint32_t nError = GetLastError();
  return nError > 0 ? StatusFromSystemError(nError) : Z_FAIL;
}

std::u16string ModernCommonFolder(const std::u16string& strProduct, int nFolder) {
  std::u16string strShell;
  if (SHGetFolderPath(nFolder, strShell) == Z_OK && !strShell.empty())
    return Format16(u"%s/Norvane/%s/", strShell.c_str(), strProduct.c_str());
  // The drive the system lives on: its root is the first character of the
  // system directory ("/" here).
  const std::u16string strSystem = GetSystemDirectory();
  if (!strSystem.empty())
    return Format16(u"%CUsers/Public/Documents/Norvane/%s/", static_cast<int>(strSystem[0]), strProduct.c_str());
  return {};
}

std::u16string LegacyCommonFolder(const std::u16string& strProduct) {
  const std::u16string strProfile = GetEnvironmentVariable("ALLUSERSPROFILE");
  if (strProfile.empty()) return {};
  return Format16(u"%s/Application Data/Norvane/%s/", strProfile.c_str(), strProduct.c_str());
}

// Creates one folder; an existing folder is fine, an existing file is not.
uint32_t CreateFolder(const std::u16string& strPath) {
  const std::string path = ToUtf8(strPath);
  if (::mkdir(path.c_str(), 0700) == 0) return ERROR_SUCCESS;
  if (errno != EEXIST) return SetLastErrorFromErrno();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_SUCCESS;
  SetLastError(ERROR_ALREADY_EXISTS);
  return ERROR_ALREADY_EXISTS;
}

}  // namespace

ZRESULT CConfigPath::GetPath(std::u16string& strPath, std::u16string strProduct, int nFolder) {
  if (strProduct.empty()) return Z_INVALIDARG;
  if (m_strPath.empty()) {
    if (const ZRESULT r = GetCommonPath(std::move(strProduct), nFolder); r != Z_OK) return r;
    if (m_strPath.empty()) return Z_FAIL;
  }
  strPath = m_strPath;
  return Z_OK;
}

ZRESULT CConfigPath::GetCommonPath(std::u16string strProduct, int nFolder) {
  if (strProduct.empty()) return Z_INVALIDARG;
  const OsVersionInfo version = GetVersionInfo();
  SetLastError(ERROR_SUCCESS);
  // Only major version 6 takes the shell folder; older and newer systems
  // alike take the all-users profile.
  const bool bModern = version.nMajor == 6 || version.nPlatformId == 10;
  const std::u16string strFolder = bModern ? ModernCommonFolder(strProduct, nFolder) : LegacyCommonFolder(strProduct);
  if (strFolder.empty()) return LastErrorStatus();
  m_strPath = strFolder;
  return CreateFolderPath(m_strPath);
}

ZRESULT CConfigPath::GetLowPath(std::u16string& strPath, std::u16string strProduct) {
  if (GetVersionInfo().nMajor < 6) return Z_FAIL;
  std::u16string strLocal;
  if (SHGetFolderPath(CSIDL_LOCAL_APPDATA, strLocal) != Z_OK) return Z_FAIL;
  strPath = Format16(u"%sLow/Norvane/", strLocal.c_str());
  if (!strProduct.empty()) strPath += strProduct + u"/";
  return CreateFolderPath(strPath);
}

ZRESULT CConfigPath::CreateFolderPath(const std::u16string& strPath) {
  if (strPath.empty()) return Z_INVALIDARG;
  std::u16string strRemaining = strPath;
  std::u16string strElement;
  // The first element is the part before the first separator: empty for an
  // absolute path, whose root is never created. A relative path has no
  // anchor and is refused.
  GetNextPathElement(strRemaining, strElement);
  if (!strElement.empty()) return Z_INVALIDARG;
  std::u16string strBuilt;
  while (!strRemaining.empty()) {
    GetNextPathElement(strRemaining, strElement);
    if (strElement.empty()) continue;  // doubled or trailing separator
    strBuilt += u"/" + strElement;
    if (const uint32_t nError = CreateFolder(strBuilt); nError != ERROR_SUCCESS) return StatusFromSystemError(nError);
  }
  return Z_OK;
}

std::u16string CConfigPath::GetNextPathElement(std::u16string& strRemaining, std::u16string& strElement) {
  const size_t n = strRemaining.find_first_of(u"\\/");
  if (n == std::u16string::npos) {
    strElement = strRemaining;
    strRemaining.clear();
  } else {
    strElement = strRemaining.substr(0, n);
    strRemaining.erase(0, n + 1);
  }
  return strElement;
}

}  // namespace zop
