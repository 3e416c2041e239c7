// Operating-system facts the parts ask for: version, shell folders, module
// paths and symbols, thread id, local time. Tests may override version and
// folders.
// See docs/platform.md
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zop/types.h"

namespace zop::platform {

struct OsVersionInfo {
  uint32_t nMajor = 0;
  uint32_t nMinor = 0;
  uint32_t nBuild = 0;
  uint32_t nPlatformId = 2;
};

// Reported version; by default 6.1 (so the parts' modern-system branches run).
OsVersionInfo GetVersionInfo();
void SetVersionInfoOverride(std::optional<OsVersionInfo> v);

// Shell folder identifiers the parts use.
constexpr int CSIDL_APPDATA = 26;
constexpr int CSIDL_LOCAL_APPDATA = 28;
constexpr int CSIDL_COMMON_DOCUMENTS = 46;

// Fills the folder (no trailing separator); 0 or a failure status.
// Local application data maps to the XDG data home; the all-users documents
// folder to ZOP_SHARED_DOCUMENTS (default: a "zop-shared-documents" folder in
// the XDG data home); application data to the XDG config home.
ZRESULT SHGetFolderPath(int nFolder, std::u16string& strPath);
void SetFolderOverride(int nFolder, std::optional<std::u16string> path);

// Stand-in for the system directory (used only for its first character by
// callers that build a drive path); "/usr/lib" here.
std::u16string GetSystemDirectory();

// Environment variable, empty when unset (the last error is then
// ERROR_ENVVAR_NOT_FOUND).
std::u16string GetEnvironmentVariable(const char* pName);

// Kernel thread id of the caller.
uint32_t GetCurrentThreadId();

struct LocalTime {
  int nYear, nMonth, nDay, nHour, nMinute, nSecond, nMilliseconds;
};
LocalTime GetLocalTime();

// Seconds since 1970-01-01 UTC.
int64_t Time64();

// Module handles are dlopen handles; null names the main executable.
std::u16string GetModuleFileName(HMODULE hModule);
// Module containing the address (a dlopen handle owned by the caller's
// process for its lifetime; no reference is kept).
HMODULE GetModuleOfAddress(const void* pAddress);
// Symbol lookup in a module's own exports (not those of the libraries it
// depends on); null names the main executable.
void* GetProcAddress(HMODULE hModule, const char* pName);

}  // namespace zop::platform
