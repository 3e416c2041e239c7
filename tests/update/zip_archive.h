// Zip archives for the update tests, built with the same library the plug-in
// unpacks them with; and the shared whole-file reads and writes.
#pragma once

#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/files.h"

namespace zop::updatetest {

namespace fs = std::filesystem;

using testing::ReadFile;
using testing::WriteFile;

struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t nUnixMode = 0;  // with S_IFLNK etc. in it, marks the entry's type
};

// The bytes of a zip archive holding the entries.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  const fs::path file = fs::temp_directory_path() / ("zop-update-zip-" + std::to_string(::getpid()) + ".zip");
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const ZipEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = e.name.ends_with('/') ? zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8)
                                                    : zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (e.name.ends_with('/')) zip_source_free(src);
    if (e.nUnixMode != 0) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.nUnixMode << 16);
    }
  }
  zip_close(z);
  std::string bytes = ReadFile(file);
  fs::remove(file);
  return bytes;
}

}  // namespace zop::updatetest
