#include "update/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/write_all.h"

namespace zop::update {

namespace fs = std::filesystem;

ReplacingFile::ReplacingFile(fs::path target) : m_target(std::move(target)) {
  // Hidden, and ending in ".part" whatever the random part is, so that no
  // file pattern of the plug-in (sources, libraries) ever matches a leftover.
  constexpr int kSuffixLength = 5;
  std::string pattern = (m_target.parent_path() / ("." + m_target.filename().string() + ".XXXXXX.part")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  m_fd = ::mkostemps(name.data(), kSuffixLength, O_CLOEXEC);
  if (m_fd >= 0) m_temp = name.data();
}

ReplacingFile::~ReplacingFile() { Discard(); }

void ReplacingFile::Discard() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
  m_temp.clear();
}

bool ReplacingFile::Write(const void* pData, size_t nSize) {
  if (!IsOpen() || m_bFailed) return false;
  if (!platform::WriteAll(m_fd, pData, nSize)) m_bFailed = true;
  return !m_bFailed;
}

bool ReplacingFile::Commit() {
  if (!IsOpen() || m_bFailed) return false;
  // Readable by others as a file installed by a copy would be.
  const bool ok = ::fchmod(m_fd, 0644) == 0 && ::close(m_fd) == 0;
  m_fd = -1;
  if (!ok || ::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    Discard();
    return false;
  }
  m_temp.clear();
  return true;
}

}  // namespace zop::update
