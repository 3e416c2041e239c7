/*
 * Whole files are written to a per-process temporary name, flushed, and renamed over the target.
 * Any failure becomes a message naming the file, the errno text and the mount point that DiskOf
 * finds. FileLock holds an exclusive non-blocking flock on an open descriptor and drops it by
 * closing, on Release, on move-assignment or on destruction.
 */
#include "zophost/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zop::zophost {
namespace {

namespace fs = std::filesystem;

// Loops because write may accept fewer bytes than asked. EINTR retries, while an error or a
// zero-byte write ends with false.
bool WriteAll(int nFd, const std::string& s) {
  size_t nDone = 0;
  while (nDone < s.size()) {
    const ssize_t n = ::write(nFd, s.data() + nDone, s.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string DiskOf(const std::string& strPath) {
  std::error_code ec;
  fs::path p = fs::absolute(strPath, ec).lexically_normal();
  while (!p.empty() && !fs::exists(p, ec) && p != p.root_path()) p = p.parent_path();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return p.string();
  // Walk up while the parent is on the same device: the last one is the mount point.
  while (p != p.root_path()) {
    struct stat parent {};
    if (::stat(p.parent_path().c_str(), &parent) != 0 || parent.st_dev != st.st_dev) break;
    p = p.parent_path();
  }
  return p.string();
}

std::string WriteError(const std::string& strPath, int nErrno) {
  return "cannot write " + strPath + ": " + std::strerror(nErrno) + " (disk: " + DiskOf(strPath) + ")";
}

bool WriteFileAtomic(const std::string& strPath, const std::string& strContent, std::string& strError) {
  const std::string strTemp = strPath + ".tmp-" + std::to_string(::getpid());
  const int nFd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (nFd < 0) {
    strError = WriteError(strTemp, errno);
    return false;
  }
  const bool bWritten = WriteAll(nFd, strContent) && ::fsync(nFd) == 0;
  // errno is captured here because close could overwrite it.
  const int nWriteErrno = errno;
  const bool bClosed = ::close(nFd) == 0;
  if (!bWritten || !bClosed) {
    // When writing succeeded the failure came from close, so close's errno is reported.
    strError = WriteError(strPath, bWritten ? errno : nWriteErrno);
    ::unlink(strTemp.c_str());
    return false;
  }
  if (::rename(strTemp.c_str(), strPath.c_str()) != 0) {
    strError = WriteError(strPath, errno);
    ::unlink(strTemp.c_str());
    return false;
  }
  return true;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    m_nFd = other.m_nFd;
    other.m_nFd = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

bool FileLock::TryLock(const std::string& strPath) {
  // Release comes first, so calling TryLock again drops the earlier descriptor and lock; on any
  // failure the object holds nothing.
  Release();
  const int nFd = ::open(strPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nFd < 0) return false;
  if (::flock(nFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(nFd);
    return false;
  }
  m_nFd = nFd;
  return true;
}

void FileLock::Release() {
  if (m_nFd >= 0) ::close(m_nFd);  // closing drops the lock
  m_nFd = -1;
}

}  // namespace zop::zophost
