#include "update/zopster_backup.h"

#include <string>
#include <string_view>
#include <vector>

#include "support/plugin_layout.h"
#include "update/replacing_file.h"

namespace zop::update {

namespace fs = std::filesystem;

namespace {

bool CopyKeepingTime(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  const auto time = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, time, ec);
  return true;
}

// "<name>_Copy<digits>.dll" for the zopster's own library "<name>.dll".
bool IsCopyOf(const fs::path& file, const fs::path& library) {
  const std::string name = file.filename().string();
  const std::string prefix = library.stem().string() + layout::kCopyInfix;
  const std::string_view extension = layout::kLibraryExtension;
  if (!name.starts_with(prefix) || !name.ends_with(extension)) return false;
  const std::string_view number(name.data() + prefix.size(), name.size() - prefix.size() - extension.size());
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

std::set<fs::path> CopiesOf(const fs::path& library) {
  std::set<fs::path> copies;
  std::error_code ec;
  for (fs::directory_iterator it(library.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (IsCopyOf(it->path(), library)) copies.insert(it->path());
  }
  return copies;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2, ec3, ec4;
  return fs::file_size(a, ec1) == fs::file_size(b, ec2) && fs::last_write_time(a, ec3) == fs::last_write_time(b, ec4) &&
         !ec1 && !ec2 && !ec3 && !ec4;
}

// The saved bytes under the library's name through a rename: whoever has
// the changed file loaded keeps it intact.
bool ReplaceWithSaved(const fs::path& saved, const fs::path& library) {
  std::error_code ec;
  const auto time = fs::last_write_time(saved, ec);
  if (ec) return false;
  ReplacingFile file(library);
  std::vector<char> buffer(1 << 16);
  std::FILE* in = std::fopen(saved.c_str(), "rb");
  if (in == nullptr || !file.IsOpen()) {
    if (in != nullptr) std::fclose(in);
    return false;
  }
  bool bOk = true;
  while (const size_t n = std::fread(buffer.data(), 1, buffer.size(), in)) bOk = bOk && file.Write(buffer.data(), n);
  bOk = bOk && !std::ferror(in);
  std::fclose(in);
  if (!bOk || !file.Commit()) return false;
  fs::last_write_time(library, time, ec);
  return !ec;
}

// Puts the own library back as it was before the update; true when the
// failed update had changed it (its path may then hold the failed build in
// a process that loaded it).
bool RestoreOwnLibrary(const ZopsterBackup& backup) {
  std::error_code ec;
  if (backup.library.empty() || (backup.bHadLibrary && backup.savedLibrary.empty())) return false;
  if (backup.bHadLibrary && SameFile(backup.library, backup.savedLibrary)) return false;
  // Where there was none, or the saved one cannot be put back, the failed
  // build goes, so that no later scan takes it for current (an unlink leaves
  // any loader's mapping alone).
  if (!backup.bHadLibrary || !ReplaceWithSaved(backup.savedLibrary, backup.library)) {
    const bool bRemoved = fs::remove(backup.library, ec);
    fs::remove(backup.library.string() + layout::kDebugInfoSuffix, ec);
    return bRemoved || backup.bHadLibrary;
  }
  return true;
}

// Copies the failed update wrote: no one is to load them again. A copy this
// process loaded stays mapped and its name is never used again here.
void RemoveNewCopies(const ZopsterBackup& backup) {
  if (backup.library.empty()) return;
  std::error_code ec;
  for (const fs::path& copy : CopiesOf(backup.library)) {
    if (backup.copies.count(copy)) continue;
    fs::remove(copy, ec);
    fs::remove(copy.string() + layout::kDebugInfoSuffix, ec);
  }
}

bool LoadPrevious(const UpdateEnvironment& env, const ZopsterBackup& backup, bool bOwnLibraryChanged) {
  const bool bByLibrary = static_cast<bool>(env.loadZopsterFromLibrary);
  std::error_code ec;
  // A copy in use is never written while it is (nor deleted above): it still
  // holds the previous build.
  if (bByLibrary && backup.libraryInUse != backup.library && fs::is_regular_file(backup.libraryInUse, ec)) {
    return env.loadZopsterFromLibrary(backup.source, backup.libraryInUse);
  }
  if (!bByLibrary || !bOwnLibraryChanged || backup.savedLibrary.empty() || !env.freeLibraryOf) {
    return env.loadZopster && env.loadZopster(backup.source);
  }
  // A process that loaded the failed build from the own library's path gets
  // that build again for the path: the previous one is loaded from a path
  // that can be written now.
  const fs::path free = env.freeLibraryOf(backup.source);
  if (free.empty() || !CopyKeepingTime(backup.savedLibrary, free)) return false;
  return env.loadZopsterFromLibrary(backup.source, free);
}

}  // namespace

std::optional<ZopsterBackup> SaveZopster(const UpdateEnvironment& env, const fs::path& source, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return std::nullopt;
  fs::create_directories(folder, ec);
  ZopsterBackup backup;
  backup.source = source;
  backup.savedSource = folder / source.filename();
  if (!CopyKeepingTime(source, backup.savedSource)) return std::nullopt;
  backup.library = env.compiledLibraryOf ? env.compiledLibraryOf(source) : fs::path();
  if (backup.library.empty()) return backup;
  backup.bHadLibrary = fs::is_regular_file(backup.library, ec);
  if (backup.bHadLibrary) {
    backup.savedLibrary = folder / backup.library.filename();
    if (!CopyKeepingTime(backup.library, backup.savedLibrary)) backup.savedLibrary.clear();
  }
  backup.libraryInUse = env.libraryInUseOf ? env.libraryInUseOf(source) : backup.library;
  backup.copies = CopiesOf(backup.library);
  return backup;
}

bool RestoreZopster(const UpdateEnvironment& env, const ZopsterBackup& backup) {
  CopyKeepingTime(backup.savedSource, backup.source);
  const bool bOwnLibraryChanged = RestoreOwnLibrary(backup);
  RemoveNewCopies(backup);
  return LoadPrevious(env, backup, bOwnLibraryChanged);
}

}  // namespace zop::update
