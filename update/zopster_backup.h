// A zopster's files kept while an update of it is tried, and the way back
// when the update does not load: the previous source, the previous library
// on disk and in use, and the host's previous registration.
#pragma once

#include <filesystem>
#include <optional>
#include <set>

#include "update/update_run.h"

namespace zop::update {

struct ZopsterBackup {
  std::filesystem::path source, savedSource;
  // The zopster's own compiled library ("<name>.dll") and its saved copy
  // (empty when there was none, or it could not be saved: then it is left
  // as it is).
  std::filesystem::path library, savedLibrary;
  bool bHadLibrary = false;
  // What the zopster ran from: its own library, or the copy a compile wrote
  // while that was in use ("<name>_Copy<n>.dll").
  std::filesystem::path libraryInUse;
  // The zopster's copies that existed before the update.
  std::set<std::filesystem::path> copies;
};

// Saves the source and the library of a source into the folder; nothing when
// the source is missing or cannot be saved.
std::optional<ZopsterBackup> SaveZopster(const UpdateEnvironment& env, const std::filesystem::path& source,
                                         const std::filesystem::path& folder);

// Puts the previous source back (with its time), then the zopster's own
// library where the failed update changed it, removes the copies the failed
// update wrote, and loads the previous zopster again, from the library it ran
// from. A library file that may be loaded anywhere is never written: it is
// replaced by a rename. True when the previous zopster loaded.
bool RestoreZopster(const UpdateEnvironment& env, const ZopsterBackup& backup);

}  // namespace zop::update
