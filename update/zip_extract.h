// Unpacking downloaded archives into a folder, every entry under its stored
// relative path, replacing existing files. Archives come from the network,
// so nothing in one may write outside the folder.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zop::update {

struct ExtractLimits {
  uint64_t nMaxTotalBytes = 256ull << 20;  // sum of the entries' unpacked sizes
  uint64_t nMaxEntries = 10000;
};

enum class ExtractResult {
  Ok,
  Unreadable,   // not a zip archive, damaged or cut short
  Refused,      // an entry with an absolute path, "..", a link or a device; nothing was written
  TooLarge,     // over the limits; nothing was written
  WriteFailed,  // a file or folder could not be written (entries before it stay written)
};

// Every entry is checked before the first one is written. Entry names may
// use "/" or "\" between their parts. Each file is written beside its target
// and renamed into place; a folder on the way that is a symbolic link is not
// followed (WriteFailed).
ExtractResult ExtractAll(const std::filesystem::path& archive, const std::filesystem::path& folder,
                         const ExtractLimits& limits = {});

}  // namespace zop::update
