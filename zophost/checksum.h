// SHA-256 in lower-case hexadecimal, of a text or of a file.
#pragma once

#include <string>

namespace zop::zophost {

std::string Sha256Hex(const std::string& strBytes);
// Empty when the file cannot be read.
std::string FileSha256(const std::string& strPath);

}  // namespace zop::zophost
