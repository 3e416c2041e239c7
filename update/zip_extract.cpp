/*
 * Unpacks a zip archive into a folder in two passes: the whole directory is checked first (entry
 * count, names that stay inside the folder, plain file and folder types, announced total size), so
 * a refused archive writes nothing; then folders are created and files written, each through a
 * ReplacingFile. A running byte budget caps what is actually unpacked, and the first write failure
 * stops extraction with earlier entries left in place.
 */
#include "update/zip_extract.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/replacing_file.h"

namespace zop::update {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  // zip_discard closes without writing anything back to the archive.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using UniqueArchive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using UniqueEntry = std::unique_ptr<zip_file_t, EntryCloser>;

struct Entry {
  zip_uint64_t nIndex = 0;
  std::vector<std::string> parts;  // relative path, "." and empty parts dropped
  bool bFolder = false;
};

// The entry's path split at "/" and "\"; nothing when it is absolute or
// climbs out with "..".
std::optional<std::vector<std::string>> SplitName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  // Running to i == size flushes the last part: "a/./b\c/" gives a, b and c, while "a/../b" is
  // refused even though it stays inside.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') {
      part += name[i];
      continue;
    }
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
  }
  return parts;
}

// Only plain files and folders; a Unix link, device or pipe is refused.
bool IsPlainEntry(zip_t* archive, zip_uint64_t index, bool bFolder) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return true;
  // Unix archives keep st_mode in the upper 16 bits; a type of 0 records none and is accepted.
  const mode_t type = (attributes >> 16) & S_IFMT;
  return type == 0 || type == (bFolder ? S_IFDIR : S_IFREG);
}

ExtractResult ReadEntries(zip_t* archive, const ExtractLimits& limits, std::vector<Entry>& entries) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return ExtractResult::Unreadable;
  if (static_cast<uint64_t>(count) > limits.nMaxEntries) return ExtractResult::TooLarge;
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return ExtractResult::Unreadable;
    }
    const std::string name = st.name;
    std::optional<std::vector<std::string>> parts = SplitName(name);
    if (!parts) return ExtractResult::Refused;
    Entry entry;
    entry.nIndex = i;
    // A name ending in a separator is a folder; a folder such as "./" has no parts and then stands
    // for the target folder itself.
    entry.bFolder = name.back() == '/' || name.back() == '\\';
    if (!IsPlainEntry(archive, i, entry.bFolder)) return ExtractResult::Refused;
    // A file keeps at least one part, so WriteEntry's parts.size() - 1 never wraps.
    if (parts->empty() && !entry.bFolder) return ExtractResult::Refused;
    entry.parts = std::move(*parts);
    total += st.size;
    // These are the announced sizes; WriteEntry counts the bytes that really come out.
    if (total > limits.nMaxTotalBytes) return ExtractResult::TooLarge;
    entries.push_back(std::move(entry));
  }
  return ExtractResult::Ok;
}

// Creates the folders of the path below the root, one level at a time; an
// existing level must be a real folder, not a link to one.
bool MakeFolders(const fs::path& root, const std::vector<std::string>& parts, size_t count) {
  fs::path at = root;
  for (size_t i = 0; i < count; ++i) {
    at /= parts[i];
    struct stat st;
    // lstat does not follow links, so a link to a folder fails S_ISDIR and stops extraction
    // instead of being written through.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0) return false;
  }
  return true;
}

bool WriteEntry(zip_t* archive, const Entry& entry, const fs::path& folder, uint64_t& budget) {
  // Creates only the parent folders, so "a/b/c.txt" works without entries for "a/" and "a/b/".
  if (!MakeFolders(folder, entry.parts, entry.parts.size() - 1)) return false;
  fs::path target = folder;
  for (const std::string& part : entry.parts) target /= part;
  UniqueEntry in(zip_fopen_index(archive, entry.nIndex, 0));
  if (!in) return false;
  ReplacingFile out(target);
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
    if (n < 0) return false;  // damaged data or a wrong checksum
    if (n == 0) break;
    // The sizes were checked from the directory; this also holds when the
    // stored data unpacks to more than it announced.
    if (static_cast<uint64_t>(n) > budget) return false;
    budget -= static_cast<uint64_t>(n);
    if (!out.Write(buffer, static_cast<size_t>(n))) return false;
  }
  // Reached only after the whole entry was read and written.
  return out.Commit();
}

}  // namespace

ExtractResult ExtractAll(const fs::path& archivePath, const fs::path& folder, const ExtractLimits& limits) {
  try {
    int error = 0;
    // ZIP_CHECKCONS has libzip check the archive's consistency on opening; an archive it rejects
    // counts as unreadable.
    UniqueArchive archive(zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) return ExtractResult::Unreadable;
    std::vector<Entry> entries;
    if (const ExtractResult checked = ReadEntries(archive.get(), limits, entries); checked != ExtractResult::Ok) {
      return checked;
    }
    // One budget for all entries, so the announced total and the unpacked total meet the same cap.
    uint64_t budget = limits.nMaxTotalBytes;
    for (const Entry& entry : entries) {
      const bool ok = entry.bFolder ? MakeFolders(folder, entry.parts, entry.parts.size())
                                    : WriteEntry(archive.get(), entry, folder, budget);
      if (!ok) return ExtractResult::WriteFailed;
    }
    return ExtractResult::Ok;
  } catch (...) {
    return ExtractResult::WriteFailed;
  }
}

}  // namespace zop::update
