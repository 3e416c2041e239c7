// Folders where the product keeps its per-user and all-users files. The
// all-users folder is chosen by the operating system's version; every folder
// is created on demand with mode 0700 (writable by the current user only).
// Folder texts end with "/".
#pragma once

#include <string>

#include "zop/types.h"

namespace zop {

class CConfigPath {
 public:
  CConfigPath() = default;
  virtual ~CConfigPath() = default;

  // The all-users folder for the product (computed and created once, then
  // cached). 87 for an empty product name.
  ZRESULT GetPath(std::u16string& strPath, std::u16string strProduct, int nFolder);
  // Computes, caches and creates the all-users folder for the product.
  ZRESULT GetCommonPath(std::u16string strProduct, int nFolder);
  // The per-user low-integrity folder: "<local application data>Low/Norvane/"
  // followed by "<product>/" when a product is named. Fails with 0x80004005
  // below major version 6.
  ZRESULT GetLowPath(std::u16string& strPath, std::u16string strProduct);
  // Creates every missing level of an absolute folder path.
  ZRESULT CreateFolderPath(const std::u16string& strPath);
  // Removes and returns the text up to the first "/" or "\" (the separator
  // is dropped too).
  static std::u16string GetNextPathElement(std::u16string& strRemaining, std::u16string& strElement);

 private:
  std::u16string m_strPath;
};

}  // namespace zop
