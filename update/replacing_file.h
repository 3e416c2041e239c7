// A file written beside its target and renamed over it only when complete:
// readers never see half a file, a failed write leaves the old file as it
// was, and a target that is a symbolic link is replaced, not followed.
#pragma once

#include <cstddef>
#include <filesystem>

namespace zop::update {

class ReplacingFile {
 public:
  // Creates the temporary file in the target's folder; IsOpen tells whether
  // that worked.
  explicit ReplacingFile(std::filesystem::path target);
  ~ReplacingFile();  // removes the temporary file unless committed
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  bool Write(const void* pData, size_t nSize);
  // Moves the written bytes into place; false (and nothing replaced) on failure.
  bool Commit();

 private:
  void Discard();

  std::filesystem::path m_target;
  std::filesystem::path m_temp;
  int m_fd = -1;
  bool m_bFailed = false;
};

}  // namespace zop::update
