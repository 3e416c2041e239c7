// Version records. A native module (ELF) carries its record in the section
// ".zop_version"; a managed assembly (PE) in the version resource the C#
// compiler writes from its assembly attributes. One reader serves both.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace zop::platform {

struct VersionRecord {
  // String items by name: ProductName, CompanyName, ProductVersion,
  // OriginalFilename, FileVersion, FileDescription, Comments, PrivateBuild...
  std::map<std::u16string, std::u16string> strings;
  // The fixed file version a.b.c.d (all 0 when absent).
  std::array<uint16_t, 4> fileVersion{};
  std::array<uint16_t, 4> productVersion{};
};

// False when the file cannot be read or carries no record.
bool ReadVersionRecord(const std::u16string& strPath, VersionRecord& record);

}  // namespace zop::platform

// Embeds a version record into the module being built. Use once per module,
// at namespace scope, with string literals (UTF-8).
#define ZOP_VERSION_RECORD(product_name, company_name, product_version, original_filename, file_version,            \
                           file_description, comments, private_build)                                               \
  extern "C" __attribute__((section(".zop_version"), used, visibility("hidden"))) const char zop_version_record[] = \
      "ZOPVER1\0"                                                                                                   \
      "ProductName=" product_name                                                                                   \
      "\n"                                                                                                          \
      "CompanyName=" company_name                                                                                   \
      "\n"                                                                                                          \
      "ProductVersion=" product_version                                                                             \
      "\n"                                                                                                          \
      "OriginalFilename=" original_filename                                                                         \
      "\n"                                                                                                          \
      "FileVersion=" file_version                                                                                   \
      "\n"                                                                                                          \
      "FileDescription=" file_description                                                                           \
      "\n"                                                                                                          \
      "Comments=" comments                                                                                          \
      "\n"                                                                                                          \
      "PrivateBuild=" private_build "\n"
