// The host's file writing rules: whole files are written to a temporary
// name and renamed into place (a full disk or a crash never leaves a short
// file under the real name), write failures name the file and the disk it is
// on, and a file being filled is owned by one run at a time.
#pragma once

#include <string>

namespace zop::zophost {

// Writes strContent to strPath through "<strPath>.tmp-<pid>", flushed to the
// disk before the rename; false with a message (see WriteError) otherwise.
bool WriteFileAtomic(const std::string& strPath, const std::string& strContent, std::string& strError);

// "cannot write FILE: TEXT (disk: MOUNT POINT)" for an errno value.
std::string WriteError(const std::string& strPath, int nErrno);

// The mount point of the file system holding strPath (or its nearest
// existing parent).
std::string DiskOf(const std::string& strPath);

// An exclusive advisory lock (flock) on an open file, held while the object
// lives. Runs and downloads that lock the same file exclude each other; the
// lock goes with the process, so a crashed run never blocks the next one.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : m_nFd(other.m_nFd) { other.m_nFd = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens (creating) strPath for appending and takes the lock without
  // waiting; false when another holder has it or the file cannot be opened.
  bool TryLock(const std::string& strPath);
  int Fd() const { return m_nFd; }
  bool Held() const { return m_nFd >= 0; }
  void Release();

 private:
  int m_nFd = -1;
};

}  // namespace zop::zophost
