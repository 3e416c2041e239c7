#include "platform/registry_notify.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "platform/registry_store.h"

namespace zop::platform::registry_notify {
namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct RequestInfo {
  uintptr_t nKey = 0;
  bool bSubtree = false;
  uint32_t nFilter = 0;
  HANDLE hEvent = nullptr;
  int nRootWatch = -1;
  std::set<int> watches;
};

struct WatchInfo {
  std::string path;
  std::set<uint64_t> requests;
};

// What a file-system event means for a request.
enum class Change { kNone, kValues, kNames, kKeyGone };

// One inotify descriptor and one reader thread for the process, created on
// first use and never destroyed (requests can be made until the very end).
struct Watcher {
  std::mutex lock;
  int fd = -1;
  // The process that made the descriptor: a forked child starts its own
  // descriptor and thread, and until then has no requests to cancel.
  std::atomic<pid_t> owner{0};
  uint64_t nNextId = 1;
  std::map<uint64_t, RequestInfo> requests;
  std::map<int, WatchInfo> watches;
};

Watcher& TheWatcher() {
  static Watcher* p = new Watcher;
  return *p;
}

void ReaderLoop(int fd);

int32_t StartLocked(Watcher& w) {
  if (w.fd >= 0 && w.owner == ::getpid()) return ERROR_SUCCESS;
  w.requests.clear();
  w.watches.clear();
  w.fd = ::inotify_init1(IN_CLOEXEC);
  if (w.fd < 0) return static_cast<int32_t>(SetLastErrorFromErrno());
  w.owner = ::getpid();
  std::thread(ReaderLoop, w.fd).detach();
  return ERROR_SUCCESS;
}

int AddWatch(Watcher& w, const std::string& path, uint64_t nId, RequestInfo& r) {
  const int wd = ::inotify_add_watch(w.fd, path.c_str(), kWatchMask);
  if (wd < 0) return -1;
  WatchInfo& info = w.watches[wd];
  info.path = path;
  info.requests.insert(nId);
  r.watches.insert(wd);
  return wd;
}

// Watches every key folder below path. Reports whether the subtree already
// holds sub-keys or values, which may have appeared before the watches did.
bool AddSubtree(Watcher& w, const std::string& path, uint64_t nId, RequestInfo& r, bool& bHasKeys, bool& bHasValues) {
  for (const auto& child : registry_store::ListSubKeys(path)) {
    const std::string sub = path + "/" + child;
    if (AddWatch(w, sub, nId, r) < 0 && errno != ENOENT) return false;
    bHasKeys = true;
    struct stat st {};
    if (::stat((sub + "/" + registry_store::kValuesFile).c_str(), &st) == 0) bHasValues = true;
    if (!AddSubtree(w, sub, nId, r, bHasKeys, bHasValues)) return false;
  }
  return true;
}

void RemoveRequestLocked(Watcher& w, uint64_t nId) {
  auto it = w.requests.find(nId);
  if (it == w.requests.end()) return;
  for (int wd : it->second.watches) {
    auto wi = w.watches.find(wd);
    if (wi == w.watches.end()) continue;
    wi->second.requests.erase(nId);
    if (wi->second.requests.empty()) {
      ::inotify_rm_watch(w.fd, wd);
      w.watches.erase(wi);
    }
  }
  w.requests.erase(it);
}

bool Wants(const RequestInfo& r, Change c) {
  switch (c) {
    case Change::kKeyGone:
      return true;
    case Change::kValues:
      return (r.nFilter & REG_NOTIFY_CHANGE_LAST_SET) != 0;
    case Change::kNames:
      return (r.nFilter & REG_NOTIFY_CHANGE_NAME) != 0;
    default:
      return false;
  }
}

void FireLocked(Watcher& w, uint64_t nId) {
  auto it = w.requests.find(nId);
  if (it == w.requests.end()) return;
  SetEvent(it->second.hEvent);
  RemoveRequestLocked(w, nId);
}

void FireAllLocked(Watcher& w) {
  std::vector<uint64_t> ids;
  for (const auto& [nId, r] : w.requests) ids.push_back(nId);
  for (uint64_t nId : ids) FireLocked(w, nId);
}

Change Classify(const inotify_event& e) {
  if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) return Change::kKeyGone;
  if (e.len == 0) return Change::kNone;
  const std::string_view name = e.name;
  if (name == registry_store::kValuesFile) {
    return (e.mask & (IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_CREATE)) ? Change::kValues
                                                                                             : Change::kNone;
  }
  if ((e.mask & IN_ISDIR) && name[0] != '.') return Change::kNames;
  return Change::kNone;
}

// A new key folder under a subtree request gets watched at once; what it
// already holds counts as a change, since its own events came too early.
void ExtendSubtreeLocked(Watcher& w, uint64_t nId, const std::string& path, std::vector<uint64_t>& fire) {
  RequestInfo& r = w.requests[nId];
  bool bHasKeys = false;
  bool bHasValues = false;
  if (AddWatch(w, path, nId, r) < 0) return;
  struct stat st {};
  if (::stat((path + "/" + registry_store::kValuesFile).c_str(), &st) == 0) bHasValues = true;
  AddSubtree(w, path, nId, r, bHasKeys, bHasValues);
  if ((bHasKeys && Wants(r, Change::kNames)) || (bHasValues && Wants(r, Change::kValues))) fire.push_back(nId);
}

void HandleEventLocked(Watcher& w, const inotify_event& e) {
  if (e.mask & IN_Q_OVERFLOW) {
    FireAllLocked(w);
    return;
  }
  auto wi = w.watches.find(e.wd);
  if (wi == w.watches.end()) return;
  const Change c = Classify(e);
  const std::set<uint64_t> ids = wi->second.requests;
  const std::string path = wi->second.path;
  if (e.mask & IN_IGNORED) {
    // The kernel dropped the watch: its folder is gone.
    for (uint64_t nId : ids) w.requests[nId].watches.erase(e.wd);
    w.watches.erase(e.wd);
  }
  std::vector<uint64_t> fire;
  for (uint64_t nId : ids) {
    auto it = w.requests.find(nId);
    if (it == w.requests.end()) continue;
    const RequestInfo& r = it->second;
    // A sub-key's folder going away is a name change of the subtree.
    const Change mine = (c == Change::kKeyGone && e.wd != r.nRootWatch) ? Change::kNames : c;
    if (Wants(r, mine)) {
      fire.push_back(nId);
    } else if (mine == Change::kNames && r.bSubtree && (e.mask & (IN_CREATE | IN_MOVED_TO))) {
      ExtendSubtreeLocked(w, nId, path + "/" + e.name, fire);
    }
  }
  for (uint64_t nId : fire) FireLocked(w, nId);
}

void ReaderLoop(int fd) {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Watcher& w = TheWatcher();
    std::lock_guard lock(w.lock);
    if (w.fd != fd) return;
    for (ssize_t i = 0; i < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + i);
      HandleEventLocked(w, *e);
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace

int32_t Request(uintptr_t nKey, const std::string& folder, bool bSubtree, uint32_t nFilter, HANDLE hEvent) {
  Watcher& w = TheWatcher();
  std::lock_guard lock(w.lock);
  if (const int32_t n = StartLocked(w); n != ERROR_SUCCESS) return n;
  const uint64_t nId = w.nNextId++;
  RequestInfo& r = w.requests[nId];
  r.nKey = nKey;
  r.bSubtree = bSubtree;
  r.nFilter = nFilter;
  r.hEvent = hEvent;
  r.nRootWatch = AddWatch(w, folder, nId, r);
  bool bHasKeys = false;
  bool bHasValues = false;
  if (r.nRootWatch < 0 || (bSubtree && !AddSubtree(w, folder, nId, r, bHasKeys, bHasValues))) {
    const int32_t nError =
        errno == ENOENT ? static_cast<int32_t>(ERROR_KEY_DELETED) : static_cast<int32_t>(SetLastErrorFromErrno());
    RemoveRequestLocked(w, nId);
    return nError;
  }
  return ERROR_SUCCESS;
}

void CancelForKey(uintptr_t nKey) {
  Watcher& w = TheWatcher();
  // Without taking the lock, which another thread may have held when this
  // process was forked.
  if (w.owner.load() != ::getpid()) return;
  std::lock_guard lock(w.lock);
  std::vector<uint64_t> ids;
  for (const auto& [nId, r] : w.requests)
    if (r.nKey == nKey) ids.push_back(nId);
  for (uint64_t nId : ids) RemoveRequestLocked(w, nId);
}

}  // namespace zop::platform::registry_notify
