/*
 * Answers operating-system questions on Linux through Windows-style calls: reported version, shell
 * folders, environment variables, thread id, local time, and module paths, handles and symbols.
 * Version and folder answers first consult test overrides kept in one process-wide structure under
 * a mutex, then fall back to defaults. Folder defaults come from XDG variables, then HOME, then
 * the password database. Module calls work on dlopen handles and tell modules apart by comparing
 * their link_map entries, with the main program reached through a null file name.
 */
#include "platform/system.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace zop::platform {
namespace {

// The lock guards both fields. An empty version means the default is reported; a folder entry
// overrides that identifier, and an empty path makes the lookup fail.
struct Overrides {
  std::mutex lock;
  std::optional<OsVersionInfo> version;
  std::map<int, std::u16string> folders;
};

Overrides& TheOverrides() {
  // Allocated once and never destroyed, so calls made while other static objects are being torn
  // down still find it.
  static Overrides* p = new Overrides;
  return *p;
}

std::string Env(const char* pName) {
  const char* p = std::getenv(pName);
  return p != nullptr ? std::string(p) : std::string();
}

// HOME wins when set and non-empty; otherwise the reentrant password lookup uses a 16 KiB buffer,
// and an entry that does not fit leaves the result empty.
std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* pResult = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &pResult) == 0 && pResult != nullptr &&
      pResult->pw_dir != nullptr)
    return pResult->pw_dir;
  return {};
}

// An XDG variable counts only when it holds an absolute path.
std::string XdgFolder(const char* pVariable, const char* pDefaultBelowHome) {
  std::string value = Env(pVariable);
  // With HOME=/home/a and XDG_DATA_HOME=data (relative), this gives "/home/a/.local/share".
  if (!value.empty() && value[0] == '/') return value;
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + "/" + pDefaultBelowHome;
}

// Keeps a lone root: "/srv//" becomes "/srv", "/" stays "/".
std::string StripTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string DefaultFolder(int nFolder) {
  switch (nFolder) {
    case CSIDL_LOCAL_APPDATA:
      return XdgFolder("XDG_DATA_HOME", ".local/share");
    case CSIDL_APPDATA:
      return XdgFolder("XDG_CONFIG_HOME", ".config");
    // An absolute ZOP_SHARED_DOCUMENTS wins; otherwise a subfolder of the XDG data home, or empty
    // when no home is found.
    case CSIDL_COMMON_DOCUMENTS: {
      std::string shared = Env("ZOP_SHARED_DOCUMENTS");
      if (!shared.empty() && shared[0] == '/') return shared;
      const std::string data = XdgFolder("XDG_DATA_HOME", ".local/share");
      return data.empty() ? std::string() : data + "/zop-shared-documents";
    }
    default:
      return {};
  }
}

bool IsKnownFolder(int nFolder) {
  return nFolder == CSIDL_LOCAL_APPDATA || nFolder == CSIDL_APPDATA || nFolder == CSIDL_COMMON_DOCUMENTS;
}

link_map* MainProgramMap() {
  // RTLD_NOLOAD with a null name yields the main program's handle without loading anything; the
  // map pointer outlives the close because the main program stays loaded.
  void* h = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  link_map* pMap = nullptr;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &pMap) != 0) pMap = nullptr;
  ::dlclose(h);
  return pMap;
}

std::u16string MainExecutablePath() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A result filling the whole buffer may be truncated, so it counts as failure; readlink adds no
  // terminator, hence the explicit length.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) {
    SetLastErrorFromErrno();
    return {};
  }
  return FromUtf8(std::string_view(buffer.data(), static_cast<size_t>(n)));
}

}  // namespace

OsVersionInfo GetVersionInfo() {
  Overrides& o = TheOverrides();
  std::lock_guard lock(o.lock);
  if (o.version) return *o.version;
  return OsVersionInfo{6, 1, 7601, 2};
}

void SetVersionInfoOverride(std::optional<OsVersionInfo> v) {
  Overrides& o = TheOverrides();
  std::lock_guard lock(o.lock);
  o.version = v;
}

ZRESULT SHGetFolderPath(int nFolder, std::u16string& strPath) {
  {
    Overrides& o = TheOverrides();
    std::lock_guard lock(o.lock);
    if (auto it = o.folders.find(nFolder); it != o.folders.end()) {
      strPath = it->second;
      // An override answers even for identifiers IsKnownFolder rejects; an empty one still clears
      // strPath.
      return strPath.empty() ? Z_FAIL : Z_OK;
    }
  }
  if (!IsKnownFolder(nFolder)) return StatusFromSystemError(ERROR_INVALID_PARAMETER);
  const std::string path = DefaultFolder(nFolder);
  if (path.empty()) return Z_FAIL;
  strPath = FromUtf8(StripTrailingSeparators(path));
  return Z_OK;
}

void SetFolderOverride(int nFolder, std::optional<std::u16string> path) {
  Overrides& o = TheOverrides();
  std::lock_guard lock(o.lock);
  // An absent path drops the override, so the default applies again.
  if (path)
    o.folders[nFolder] = *path;
  else
    o.folders.erase(nFolder);
}

std::u16string GetSystemDirectory() { return u"/usr/lib"; }

std::u16string GetEnvironmentVariable(const char* pName) {
  const char* p = pName != nullptr ? std::getenv(pName) : nullptr;
  if (p == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return {};
  }
  return FromUtf8(p);
}

namespace {

// The kernel id of the thread, asked once per thread: locks record it on
// every entry, and trace lines carry it.
thread_local uint32_t t_nThreadId = 0;

void ForgetThreadIdInChild() { t_nThreadId = 0; }

// A forked child's thread has a new id; its copy of the cache must go.
const bool g_bForkHandler = ::pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild) == 0;

}  // namespace

uint32_t GetCurrentThreadId() {
  // Kernel thread ids are never 0, so 0 marks an id not yet asked for.
  if (t_nThreadId == 0) t_nThreadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  return t_nThreadId;
}

LocalTime GetLocalTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0; 123456789 ns gives 123 ms.
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int>(now.tv_nsec / 1000000)};
}

int64_t Time64() { return static_cast<int64_t>(::time(nullptr)); }

std::u16string GetModuleFileName(HMODULE hModule) {
  if (hModule == nullptr) return MainExecutablePath();
  link_map* pMap = nullptr;
  if (::dlinfo(hModule, RTLD_DI_LINKMAP, &pMap) != 0 || pMap == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  // The main program's entry carries an empty name.
  if (pMap->l_name == nullptr || pMap->l_name[0] == 0) return MainExecutablePath();
  return FromUtf8(pMap->l_name);
}

HMODULE GetModuleOfAddress(const void* pAddress) {
  Dl_info info{};
  link_map* pMap = nullptr;
  if (pAddress == nullptr || ::dladdr1(pAddress, &info, reinterpret_cast<void**>(&pMap), RTLD_DL_LINKMAP) == 0 ||
      pMap == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The main program's entry has an empty name, so it must be reopened through the null name
  // rather than by path.
  const bool bMain = pMap == MainProgramMap();
  // Re-opening a loaded module gives its handle; closing again at once keeps
  // its reference count as it was, and the handle stays valid while the
  // module is loaded.
  void* h = ::dlopen(bMain ? nullptr : pMap->l_name, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ::dlclose(h);
  return h;
}

void* GetProcAddress(HMODULE hModule, const char* pName) {
  if (pName == nullptr) return nullptr;
  // A lookup through a handle (or the global scope for the main program)
  // also reaches the libraries the module depends on; accept the symbol only
  // when its definition lies in the module itself.
  link_map* pModule = nullptr;
  if (hModule == nullptr)
    pModule = MainProgramMap();
  else if (::dlinfo(hModule, RTLD_DI_LINKMAP, &pModule) != 0)
    pModule = nullptr;
  if (pModule == nullptr) return nullptr;
  // For the main program the lookup runs in the global scope. A libc function found there is
  // defined in libc's map, not the main one, so it is rejected.
  void* pSymbol = ::dlsym(hModule != nullptr ? hModule : RTLD_DEFAULT, pName);
  if (pSymbol == nullptr) return nullptr;
  Dl_info info{};
  link_map* pDefinedIn = nullptr;
  if (::dladdr1(pSymbol, &info, reinterpret_cast<void**>(&pDefinedIn), RTLD_DL_LINKMAP) == 0) return nullptr;
  return pDefinedIn == pModule ? pSymbol : nullptr;
}

}  // namespace zop::platform
