#include "ipc/event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ipc/transport.h"

namespace zop::ipc {
namespace {

// Creates a file; false when it already existed or cannot be made.
bool CreateFile(const std::string& strPath, bool bExclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (bExclusive ? O_EXCL : 0);
  const int fd = ::open(strPath.c_str(), flags, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

NamedEvent::NamedEvent(std::string strFolder, std::string strName, bool bCreated)
    : m_strFolder(std::move(strFolder)), m_strSetPath(m_strFolder + "/" + strName + ".set"), m_bCreated(bCreated) {}

std::unique_ptr<NamedEvent> NamedEvent::CreateOrOpen(std::string_view name, bool bInitialState, int* pError) {
  if (!IsPlainName(name)) {
    if (pError != nullptr) *pError = EINVAL;
    return nullptr;
  }
  const auto folder = RuntimeFolder(pError);
  if (!folder) return nullptr;
  try {
    const std::string strBase = *folder + "/" + std::string(name);
    // The exclusive creation decides, among racing openers, who made the
    // event and so who gives it its initial state.
    const bool bCreated = CreateFile(strBase + ".event", true);
    if (!bCreated && errno != EEXIST) {
      if (pError != nullptr) *pError = errno;
      return nullptr;
    }
    std::unique_ptr<NamedEvent> pEvent(new NamedEvent(*folder, std::string(name), bCreated));
    if (bCreated && bInitialState) pEvent->Set();
    return pEvent;
  } catch (...) {
    if (pError != nullptr) *pError = ENOMEM;
    return nullptr;
  }
}

void NamedEvent::Remove(std::string_view name) {
  if (!IsPlainName(name)) return;
  const auto folder = RuntimeFolder();
  if (!folder) return;
  const std::string strBase = *folder + "/" + std::string(name);
  ::unlink((strBase + ".set").c_str());
  ::unlink((strBase + ".event").c_str());
}

bool NamedEvent::Set() { return CreateFile(m_strSetPath, false); }

bool NamedEvent::Reset() { return ::unlink(m_strSetPath.c_str()) == 0 || errno == ENOENT; }

bool NamedEvent::IsSet() const {
  struct stat st {};
  return ::stat(m_strSetPath.c_str(), &st) == 0;
}

bool NamedEvent::Wait(int nMilliseconds) {
  UniqueFd watch;
  watch.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch) return IsSet();
  // Watching first and looking second: a marker made in between is seen by
  // the look, one made after it by the watch.
  if (::inotify_add_watch(watch.get(), m_strFolder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) return IsSet();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds < 0 ? 0 : nMilliseconds);
  for (;;) {
    if (IsSet()) return true;
    int nTimeout = -1;
    if (nMilliseconds >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      nTimeout = static_cast<int>(left.count());
    }
    pollfd pfd{watch.get(), POLLIN, 0};
    const int nReady = ::poll(&pfd, 1, nTimeout);
    if (nReady < 0 && errno != EINTR) return IsSet();
    // Drain whatever arrived; any change in the folder is followed by a look.
    alignas(inotify_event) char buffer[4096];
    while (::read(watch.get(), buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace zop::ipc
