#include "support/tracer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/u16format.h"
#include "platform/version_info.h"
#include "platform/write_all.h"
#include "support/config_path.h"
#include "support/registry_edit.h"

namespace zop {
namespace {

constexpr char16_t kEndBanner[] = u"<<<<<<<<<<<<<<<>>>>>>>>>>>>>>>  END OF TRACE  <<<<<<<<<<<<<<<>>>>>>>>>>>>>>>\r\n";
constexpr char16_t kDetailsBanner[] =
    u"<<<<<<<<<<<<<<<>>>>>>>>>>>>>>> MODULE DETAILS <<<<<<<<<<<<<<<>>>>>>>>>>>>>>>\r\n";
constexpr char16_t kClosingBanner[] =
    u"<<<<<<<<<<<<<<<>>>>>>>>>>>>>>>                <<<<<<<<<<<<<<<>>>>>>>>>>>>>>>\r\n";

constexpr uint32_t kMaxPath = 260;
constexpr int32_t kMaxTraceLength = 4000;
constexpr int64_t kLevelCheckSeconds = 60;

// A line buffer of kMaxLine characters, "\r\n" and the terminator.
constexpr size_t kLineBuffer = NvTracer::kMaxLine + 3;

// Per-thread scratch space, so that a line costs no allocation.
struct ThreadScratch {
  char16_t line[kLineBuffer];
  std::unique_ptr<char[]> bytes;
  size_t nBytes = 0;

  char* Bytes(size_t n) {
    if (n > nBytes) {
      bytes.reset(new char[n]);
      nBytes = n;
    }
    return bytes.get();
  }
};

ThreadScratch& Scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

// UTF-8 with a fast path for ASCII; an unpaired surrogate becomes U+FFFD.
// The output needs at most 3 bytes per unit.
size_t EncodeUtf8(const char16_t* p, size_t n, char* out) {
  char* o = out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = p[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00u);
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
        continue;
      }
      c = 0xFFFD;
    }
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return static_cast<size_t>(o - out);
}

// The line prefix "<dd/mm/yyyy hh:mm:ss::mmm 0xTID> ". The part up to the
// seconds changes once a second and the thread part never, so each thread
// keeps both and formats only the milliseconds.
class PrefixCache {
 public:
  size_t Write(char16_t* out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != m_nSecond) Refresh(now.tv_sec);
    if (m_nThreadPart == 0) RefreshThread();
    std::memcpy(out, m_date, m_nDate * sizeof(char16_t));
    size_t n = m_nDate;
    const int ms = static_cast<int>(now.tv_nsec / 1000000);
    out[n++] = static_cast<char16_t>(u'0' + ms / 100);
    out[n++] = static_cast<char16_t>(u'0' + ms / 10 % 10);
    out[n++] = static_cast<char16_t>(u'0' + ms % 10);
    std::memcpy(out + n, m_thread, m_nThreadPart * sizeof(char16_t));
    return n + m_nThreadPart;
  }

 private:
  void Refresh(time_t nSecond) {
    tm local{};
    ::localtime_r(&nSecond, &local);
    m_nDate = static_cast<size_t>(
        platform::FormatToBuffer16(m_date, std::size(m_date), u"<%02d/%02d/%d %02d:%02d:%02d::", local.tm_mday,
                                   local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec));
    m_nSecond = nSecond;
  }
  void RefreshThread() {
    m_nThreadPart = static_cast<size_t>(
        platform::FormatToBuffer16(m_thread, std::size(m_thread), u" 0x%X> ", platform::GetCurrentThreadId()));
  }

  time_t m_nSecond = -1;
  char16_t m_date[48];
  size_t m_nDate = 0;
  char16_t m_thread[24];
  size_t m_nThreadPart = 0;
};

size_t WritePrefix(char16_t* out) {
  thread_local PrefixCache cache;
  return cache.Write(out);
}

std::u16string FolderOf(const std::u16string& strPath) {
  const size_t nSlash = strPath.rfind(u'/');
  return nSlash == std::u16string::npos ? std::u16string() : strPath.substr(0, nSlash + 1);
}

}  // namespace

TracerHolderType& TracerHolder() {
  // Never destroyed: tracing may go on while static objects are torn down.
  static TracerHolderType* pHolder = new TracerHolderType;
  return *pHolder;
}

namespace {

// TraceInfo's one reference, kept for the life of the module.
INvTracer* InfoTracer() {
  static INvTracer* const pTracer = [] {
    INvTracer* p = nullptr;
    return TracerHolder().GetSingleton(&p) == Z_OK ? p : nullptr;
  }();
  return pTracer;
}

}  // namespace

bool IsTraceInfoOn() {
  INvTracer* pTracer = InfoTracer();
  return pTracer != nullptr && pTracer->GetTraceLevel() >= 3;
}

void TraceInfo(const char16_t* pFormat, ...) {
  if (!IsTraceInfoOn()) return;
  va_list args;
  va_start(args, pFormat);
  InfoTracer()->TraceV(pFormat, args);
  va_end(args);
}

// ---------------------------------------------------------------- lifetime

NvTracer::NvTracer() : m_strEndOfTrace(kEndBanner) {}

NvTracer::~NvTracer() {
  if (m_bSelfTrack) {
    SignalStop();
    WaitForExit(500);
  }
  m_bInitialized = false;
  {
    CSingleLock lock(&m_csWatch);
    m_hWatchedKey.reset();
    if (m_hNotificationEvent != nullptr) platform::CloseEvent(m_hNotificationEvent);
    m_hNotificationEvent = nullptr;
  }
  m_hFile.reset();
  TracerHolder().Forget(this);
}

void NvTracer::SetClock(Clock clock) {
  CSingleLock lock(&m_csFile);
  m_clock = std::move(clock);
}

int64_t NvTracer::Now() { return m_clock ? m_clock() : platform::Time64(); }

bool NvTracer::IsOff() const { return m_nTraceLevel.load() <= 0 || m_nTraceDestination.load() == 0; }

ZRESULT NvTracer::Initialize(const char16_t* pFileName, HKEY hRootKey, const char16_t* pKeyBasePath, BOOL bSelfTrack,
                             HMODULE hModule, BOOL bReadOnly) {
  CSingleLock lock(&m_csFile);
  if (m_bInitialized) return Z_OK;
  if (pFileName == nullptr || *pFileName == 0 || pKeyBasePath == nullptr || *pKeyBasePath == 0) return Z_FAIL;
  m_bSelfTrack = bSelfTrack != 0;
  m_hRootKey = hRootKey;
  m_hModule = hModule;
  m_bReadOnly = bReadOnly != 0;
  m_strKey = std::u16string(pKeyBasePath) + u"\\Tracer";
  m_strFileName = pFileName;
  m_nMaxSize = 0;
  m_nTimeLimit = 0;
  m_tTimeStamp = 0;
  m_tLastLevelCheck = Now();

  if (!UpdateAllParameters()) return Z_FAIL;
  if (m_bSelfTrack) {
    SelfTrace(u"[NvTracer::Initialize] Self Track Configuration Changes");
    {
      CSingleLock watch(&m_csWatch);
      if (m_hNotificationEvent == nullptr) m_hNotificationEvent = platform::CreateEvent(false, false);
      if (m_hNotificationEvent == nullptr) return Z_FAIL;
    }
    // The request is made here rather than by the watching thread when it
    // gets going, and the configuration read again after it: a change made
    // in between would otherwise never be seen.
    if (!IsRunning(0) && RegisterOnConfigurationChange()) {
      if (!UpdateAllParameters()) return Z_FAIL;
      Start(0, 0);
    }
  }
  SelfTrace(u"[NvTracer::Initialize] Done");
  m_bInitialized = true;
  return Z_OK;
}

// ---------------------------------------------------------------- configuration

bool NvTracer::ReadValue(const char16_t* pName, uint32_t& nValue) {
  CRegistryEdit edit;
  return edit.ReadDWORD(&m_hRootKey, m_strKey, pName, &nValue);
}

void NvTracer::WriteValue(const char16_t* pName, uint32_t nValue) {
  CRegistryEdit edit;
  edit.SetDWORD(m_hRootKey, m_strKey, pName, nValue);
}

bool NvTracer::ReadReported(const char16_t* pName, const char16_t* pFound, const char16_t* pMissing, uint32_t& nValue) {
  if (ReadValue(pName, nValue)) {
    SelfTrace(pFound, nValue);
    return true;
  }
  SelfTrace(pMissing);
  return false;
}

BOOL NvTracer::ReadConfiguration() {
  CSingleLock lock(&m_csFile);
  uint32_t v = 0;
  const bool bLevel = ReadReported(u"TraceLevel", u"[NvTracer::ReadConfiguration] Trace Level: %d",
                                   u"[NvTracer::ReadConfiguration] ___Warning - No Trace Level", v);
  m_nTraceLevel = bLevel && v <= 5 ? static_cast<int32_t>(v) : 0;
  if (!bLevel && !m_bReadOnly) WriteValue(u"TraceLevel", 0);  // so that the user finds a value to edit
  m_nTraceDestination = ReadReported(u"TraceDestination", u"[NvTracer::ReadConfiguration] Trace Destination: %d",
                                     u"[NvTracer::ReadConfiguration] ___Warning - No Trace Destination", v)
                            ? static_cast<int32_t>(std::min<uint32_t>(v, 3))
                            : 3;
  m_nDoBackup = ReadReported(u"TracerDoBackup", u"[NvTracer::ReadConfiguration] Trace Backup: %d",
                             u"[NvTracer::ReadConfiguration] ___Warning - No Trace Backup", v)
                    ? static_cast<int32_t>(v)
                    : 1;
  m_nTimeLimit = ReadReported(u"TimeLimit", u"[NvTracer::ReadConfiguration] Trace Time Limit: %d",
                              u"[NvTracer::ReadConfiguration] ___Warning - No Trace Time Limit", v)
                     ? static_cast<int32_t>(v)
                     : 0;
  const int64_t tPreviousStamp = m_tTimeStamp;
  m_nStoredStamp = ReadReported(u"TimeStamp", u"[NvTracer::ReadConfiguration] Trace Time Stamp: %d",
                                u"[NvTracer::ReadConfiguration] ___Warning - No Trace Time Stamp", v)
                       ? v
                       : 0;
  m_tTimeStamp = m_nStoredStamp;
  if (m_nTimeLimit != 0 && m_bTimedTraceEnded && m_nStoredStamp == m_nEndedStoredStamp) {
    // The values of a timed trace whose day is over, left in place because
    // the tracer could not remove them: that trace stays ended. Taking them
    // up again would switch tracing on, rotate the file and end at once,
    // every time the configuration is read.
    SelfTrace(u"[NvTracer::ReadConfiguration] ___Warning - Time Limit already expired");
    m_nTraceLevel = 0;
    m_nTimeLimit = 0;
    m_tTimeStamp = 0;
  } else {
    m_bTimedTraceEnded = false;
  }
  if (m_nTimeLimit != 0 && m_tTimeStamp == 0) {
    // A read-only tracer keeps its start time in memory only: a re-read keeps
    // it, or the day would begin again with every read and never end.
    m_tTimeStamp = m_bReadOnly && tPreviousStamp != 0 ? tPreviousStamp : Now();
    // A writable tracer stores it at once, for the same reason.
    if (!m_bReadOnly) WriteValue(u"TimeStamp", static_cast<uint32_t>(m_tTimeStamp.load()));
  }
  if (ReadValue(u"MaxSize", v) && v != 0) {
    SelfTrace(u"[NvTracer::ReadConfiguration] Trace Max Size: %d", v);
    // Megabytes; the product saturates instead of wrapping past 4 GB.
    m_nMaxSize = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{v} << 20, UINT32_MAX));
  } else {
    SelfTrace(u"[NvTracer::ReadConfiguration] ___Warning - No Trace Max Size");
    m_nMaxSize = 0;
  }
  SelfTrace(u"[NvTracer::ReadConfiguration] Done");
  return 1;
}

bool NvTracer::WriteConfiguration() {
  if (m_bReadOnly) return true;
  WriteValue(u"TraceLevel", static_cast<uint32_t>(m_nTraceLevel.load()));
  WriteValue(u"TraceDestination", static_cast<uint32_t>(m_nTraceDestination.load()));
  WriteValue(u"TracerDoBackup", static_cast<uint32_t>(m_nDoBackup.load()));
  WriteValue(u"TimeStamp", static_cast<uint32_t>(m_tTimeStamp.load()));
  WriteValue(u"TimeLimit", static_cast<uint32_t>(m_nTimeLimit.load()));
  return true;
}

// Configuration and file are switched under the file lock, so a writer sees
// either the old settings with the old file or the new with the new.
// A failure is remembered, so that the once-a-minute level check tries again
// even when nothing in the key changes; a file that should be open but is not
// (its open failed) is opened again at every re-read.
BOOL NvTracer::UpdateAllParameters() {
  CSingleLock lock(&m_csFile);
  SelfTrace(u"[NvTracer::UpdateAllParameters]");
  const int32_t nOldLevel = m_nTraceLevel;
  const int32_t nOldDestination = m_nTraceDestination;
  // A switch that failed last time is still owed.
  const bool bRetry = m_bUpdateFailed.exchange(true);
  ReadConfiguration();
  if (!FormatFilePath()) return 0;
  const bool bFileMissing = WantsFile() && !m_hFile;
  if (nOldLevel == m_nTraceLevel && nOldDestination == m_nTraceDestination && !bFileMissing && !bRetry) {
    m_bUpdateFailed = false;
    return 1;
  }
  if (!OpenTraceFile()) return 0;
  m_bUpdateFailed = false;
  WriteConfiguration();
  SelfTrace(u"[NvTracer::UpdateAllParameters] Done");
  return 1;
}

bool NvTracer::WantsFile() const {
  const int32_t nDestination = m_nTraceDestination;
  return m_nTraceLevel > 0 && (nDestination == 2 || nDestination == 3);
}

// Without a usable folder the path stays as it was (empty before the first
// success): a bare file name would put the trace in whatever the working
// folder happens to be.
bool NvTracer::FormatFilePath() {
  std::u16string strPath;
  std::u16string strFolder;
  CRegistryEdit edit;
  if (edit.ReadString(&m_hRootKey, m_strKey, u"TraceFolder", strFolder)) {
    if (!RecursiveCreateDirectory(strFolder)) {
      SelfTrace(u"[NvTracer::FormatFilePath] ___Error - RecursiveCreateDirectory: %s", strFolder.c_str());
      return false;
    }
    strPath = strFolder;
    if (strPath.back() != u'/') strPath += u'/';
  } else {
    const std::u16string strModule = platform::GetModuleFileName(nullptr).substr(0, kMaxPath);
    strPath = FolderOf(strModule);
    SelfTrace(u"[NvTracer::FormatFilePath] ___Warning - No Log folder: %s", strPath.c_str());
    if (strPath.empty()) {
      SelfTrace(u"[NvTracer::FormatFilePath] ___Error - GetModuleFileName: %s", strModule.c_str());
      return false;
    }
  }
  m_strFilePath = strPath + m_strFileName;
  SelfTrace(u"[NvTracer::FormatFilePath] Log Path: %s", m_strFilePath.c_str());
  return true;
}

bool NvTracer::RecursiveCreateDirectory(const std::u16string& strFolder) {
  if (strFolder.empty()) return false;
  const size_t nFirst = strFolder.find(u'/');
  if (nFirst == std::u16string::npos) {
    SelfTrace(u"[NvTracer::RecursiveCreateDirectory] ___Error - Directory: %s", strFolder.c_str());
    return false;
  }
  // Every level up to each "/" after the first, then the whole path.
  for (size_t nSlash = strFolder.find(u'/', nFirst + 1);; nSlash = strFolder.find(u'/', nSlash + 1)) {
    const std::u16string strPart = strFolder.substr(0, nSlash);
    if (::mkdir(platform::ToUtf8(strPart).c_str(), 0777) != 0 && errno != EEXIST) {
      SelfTrace(u"[NvTracer::RecursiveCreateDirectory] ___Error - CreateDirectory: %s", strPart.c_str());
      return false;
    }
    if (nSlash == std::u16string::npos) break;
  }
  SelfTrace(u"[NvTracer::RecursiveCreateDirectory] Directory: %s", strFolder.c_str());
  return true;
}

ZRESULT NvTracer::GetConfigurationKey(HKEY* phRootKey, std::u16string& strKey) {
  if (phRootKey == nullptr || m_hRootKey == nullptr || m_strKey.empty()) return Z_FAIL;
  *phRootKey = m_hRootKey;
  strKey = m_strKey;
  return Z_OK;
}

void NvTracer::ProbeConfigurationKey() {
  HKEY hRoot = nullptr;
  std::u16string strKey;
  GetConfigurationKey(&hRoot, strKey);
}

int32_t NvTracer::GetTraceLevel() {
  int64_t tLast = m_tLastLevelCheck.load();
  if (tLast == 0) return m_nTraceLevel;  // not configured yet: there is no key to read
  const int64_t tNow = Now();
  // One thread re-reads; a clock that went back does not count.
  if (tNow - tLast > kLevelCheckSeconds && m_tLastLevelCheck.compare_exchange_strong(tLast, tNow)) {
    uint32_t v = 0;
    if (m_bUpdateFailed || (ReadValue(u"TraceLevel", v) && static_cast<int32_t>(v) != m_nTraceLevel))
      UpdateAllParameters();
  }
  return m_nTraceLevel;
}

int32_t NvTracer::SetTraceLevel(int32_t nLevel) {
  CSingleLock lock(&m_csFile);
  if (nLevel == m_nTraceLevel) return nLevel;
  m_nTraceLevel = nLevel;
  return OpenTraceFile() ? 1 : 0;
}

BOOL NvTracer::StoreTraceLevel(int32_t nLevel) {
  m_nTraceLevel = static_cast<uint32_t>(nLevel) > 5 ? 0 : nLevel;
  if (!m_bReadOnly) WriteValue(u"TraceLevel", static_cast<uint32_t>(m_nTraceLevel.load()));
  return 1;
}

void NvTracer::SetMaxSize(uint32_t nMaxSize) { m_nMaxSize = nMaxSize; }

int32_t NvTracer::GetMaxTraceLength() { return kMaxTraceLength; }

// A copy taken under the file lock: the path is rewritten by every
// configuration read, on whatever thread that runs.
std::u16string NvTracer::GetTraceFilePath() {
  CSingleLock lock(&m_csFile);
  return m_strFilePath;
}

// ---------------------------------------------------------------- files

bool NvTracer::OpenTraceFile() {
  CSingleLock lock(&m_csFile);
  if (m_hFile) {
    WriteToOutputs(m_strEndOfTrace.c_str(), m_strEndOfTrace.size(), true);
    m_hFile.reset();
  }
  const int32_t nDestination = m_nTraceDestination;
  if (m_nTraceLevel <= 0 || (nDestination != 2 && nDestination != 3)) {
    SelfTrace(u"[NvTracer::OpenTraceFile] ___Warning - No Trace Level or Destination");
    return true;
  }
  if (m_strFilePath.empty()) {
    SelfTrace(u"[NvTracer::OpenTraceFile] ___Error - No trace folder");
    return false;
  }
  // A file that cannot be moved would otherwise be reopened after every line.
  if (m_nDoBackup != 0 && !BackupTraceFile()) m_nMaxSize = 0;
  if (!OpenFile(true)) return false;
  SelfTrace(u"[NvTracer::OpenTraceFile] Done %s", m_strFilePath.c_str());
  // Under the lock, so that the block is the first thing in the new file.
  if (BuildModuleDetails() && !m_strModuleDetails.empty()) {
    const int32_t nLevel = m_nTraceLevel;
    if (nLevel > 0) WriteToFile(m_strModuleDetails.c_str(), m_strModuleDetails.size());
    if (nDestination == 3) platform::OutputDebugString(m_strModuleDetails.c_str());
  }
  return true;
}

bool NvTracer::OpenFile(bool bAllowLowFallback) {
  const int fd = ::open(platform::ToUtf8(m_strFilePath).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    const uint32_t nError = platform::SetLastErrorFromErrno();
    SelfTrace(u"[NvTracer::OpenTraceFile] ___Error: %d, File: %s", nError, m_strFilePath.c_str());
    std::u16string strLow;
    if (nError != platform::ERROR_ACCESS_DENIED || !bAllowLowFallback || CConfigPath().GetLowPath(strLow, u"") != Z_OK)
      return false;
    m_strFilePath = strLow + m_strFileName;
    return OpenFile(false);
  }
  m_hFile.reset(fd);
  struct stat st {};
  m_nFileSize = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

bool NvTracer::BackupTraceFile() {
  std::u16string strBackup = m_strFilePath;
  const size_t nDot = strBackup.rfind(u'.');
  const size_t nSlash = strBackup.rfind(u'/');
  if (nDot != std::u16string::npos && (nSlash == std::u16string::npos || nDot > nSlash)) strBackup.resize(nDot);
  if (m_nDoBackup > 1) strBackup += u"_" + platform::Format16(u"%d", m_nBackupCounter++);
  strBackup += u".bak";
  SelfTrace(u"[NvTracer::BackupTraceFile] %s", strBackup.c_str());
  if (::rename(platform::ToUtf8(m_strFilePath).c_str(), platform::ToUtf8(strBackup).c_str()) == 0) return true;
  // Nothing to move is no failure: size rotation must stay on for a new file.
  return errno == ENOENT;
}

bool NvTracer::BuildModuleDetails() {
  if (!m_strModuleDetails.empty()) return true;
  platform::VersionRecord record;
  if (!platform::ReadVersionRecord(platform::GetModuleFileName(m_hModule).substr(0, kMaxPath), record)) return true;
  static constexpr struct {
    const char16_t* pName;
    const char16_t* pLabel;
  } kItems[] = {
      {u"ProductName", u":        "}, {u"CompanyName", u":        "}, {u"ProductVersion", u":     "},
      {u"OriginalFilename", u":   "}, {u"FileVersion", u":        "}, {u"FileDescription", u":    "},
  };
  std::u16string strBlock = kDetailsBanner;
  const std::u16string strHost = platform::GetModuleFileName(nullptr);
  if (!strHost.empty()) strBlock += u"\nModuleName:         " + strHost.substr(0, kMaxPath);
  for (const auto& item : kItems) {
    const auto it = record.strings.find(item.pName);
    if (it == record.strings.end() || it->second.size() > kMaxPath) continue;
    strBlock += u"\n";
    strBlock += item.pName;
    strBlock += item.pLabel;
    strBlock += it->second;
  }
  strBlock += u"\n";
  strBlock += kClosingBanner;
  strBlock += u"\n\n";
  m_strModuleDetails = std::move(strBlock);
  return true;
}

ZRESULT NvTracer::Flush() {
  if (IsOff()) return Z_OK;
  {
    CSingleLock lock(&m_csFile);
    if (!m_hFile) return Z_FAIL;
    ::fdatasync(m_hFile.get());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return Z_OK;
}

// ---------------------------------------------------------------- writing

bool NvTracer::CheckTimeLimit() {
  const int64_t tStamp = m_tTimeStamp;
  if (tStamp == 0 || tStamp + kTimedTraceSeconds >= Now()) return false;
  CSingleLock lock(&m_csTimeLimit);
  if (m_tTimeStamp == 0) return true;  // another writer has just reset it
  m_nTimeLimit = 0;
  m_tTimeStamp = 0;
  m_nTraceLevel = 0;
  m_bTimedTraceEnded = true;
  m_nEndedStoredStamp = m_nStoredStamp;
  if (!m_bReadOnly) {
    CRegistryEdit edit;
    edit.DeleteValue(m_hRootKey, m_strKey, u"TimeStamp");
    edit.DeleteValue(m_hRootKey, m_strKey, u"TimeLimit");
    WriteValue(u"TraceLevel", 0);
  }
  return true;
}

bool NvTracer::WriteToFile(const char16_t* pText, size_t nLength) {
  // Every unit is converted: a line is written whole whatever its characters.
  char* pBytes = nLength < kLineBuffer ? Scratch().Bytes(kLineBuffer * 3) : Scratch().Bytes(nLength * 3);
  const size_t nBytes = EncodeUtf8(pText, nLength, pBytes);
  // Disk full or a vanished file: the rest of the line is dropped, and the
  // size counts what did reach the file.
  size_t nWritten = 0;
  const bool bOk = platform::WriteAll(m_hFile.get(), pBytes, nBytes, &nWritten);
  m_nFileSize += nWritten;
  if (m_nTraceLevel == 4) ::fdatasync(m_hFile.get());
  return bOk;
}

bool NvTracer::WriteToOutputs(const char16_t* pText, size_t nLength, bool bTerminated) {
  if (IsOff()) return true;
  if (pText == nullptr || nLength == 0 || *pText == 0) return false;
  const int32_t nDestination = m_nTraceDestination;
  if (nDestination == 1 || nDestination == 3) {
    if (bTerminated) {
      platform::OutputDebugString(pText);
    } else {
      platform::OutputDebugString(std::u16string(pText, nLength).c_str());
    }
  }
  if (m_bInitialized && m_hFile) {
    if (CheckTimeLimit()) return true;
    if (nDestination == 2 || nDestination == 3) WriteToFile(pText, nLength);
  }
  return true;
}

BOOL NvTracer::WriteText(const char16_t* pText, uint32_t nLength) {
  CSingleLock lock(&m_csFile);
  return WriteToOutputs(pText, nLength, false) ? 1 : 0;
}

ZRESULT NvTracer::WriteLine(const char16_t* pMessage, va_list* pArgs, bool bRotate) {
  char16_t* pLine = Scratch().line;
  size_t n = WritePrefix(pLine);
  const size_t nRoom = static_cast<size_t>(kMaxLine) - n;
  if (pArgs != nullptr) {
    // A malformed conversion keeps what was made before it.
    platform::VFormatToBuffer16(pLine + n, nRoom + 1, pMessage, *pArgs);
    n += std::char_traits<char16_t>::length(pLine + n);
  } else {
    size_t nText = 0;
    while (nText < nRoom && pMessage[nText] != 0) ++nText;
    std::memcpy(pLine + n, pMessage, nText * sizeof(char16_t));
    n += nText;
  }
  pLine[n++] = u'\r';
  pLine[n++] = u'\n';
  pLine[n] = 0;

  CSingleLock lock(&m_csFile);
  const bool bHandled = WriteToOutputs(pLine, n, true);
  // Checked under the same lock as the write, so concurrent writers rotate
  // the file once and no line lands between the check and the switch.
  const uint32_t nMaxSize = m_nMaxSize;
  if (bRotate && m_hFile && nMaxSize != 0 && m_nFileSize >= nMaxSize) OpenTraceFile();
  return bHandled ? Z_OK : Z_FAIL;
}

ZRESULT NvTracer::TraceV(const char16_t* pFormat, va_list args) {
  if (IsOff()) return Z_OK;
  if (pFormat == nullptr || *pFormat == 0) return Z_FAIL;
  va_list copy;
  va_copy(copy, args);
  const ZRESULT nResult = WriteLine(pFormat, &copy, true);
  va_end(copy);
  return nResult;
}

ZRESULT NvTracer::Trace(const char16_t* pFormat, ...) {
  try {
    va_list args;
    va_start(args, pFormat);
    const ZRESULT nResult = TraceV(pFormat, args);
    va_end(args);
    return nResult;
  } catch (...) {
    return Z_OK;
  }
}

ZRESULT NvTracer::TraceText(const char16_t* pText) {
  if (IsOff()) return Z_OK;
  if (pText == nullptr) return Z_FAIL;
  return WriteLine(pText, nullptr, false);
}

void NvTracer::HexDump(const void* pData, uint32_t nCount) {
  if (pData == nullptr || nCount == 0) return;
  const auto* p = static_cast<const uint8_t*>(pData);
  std::u16string strDump = u"HexDump:\r\n";
  for (uint32_t nRow = 0; nRow < nCount; nRow += 16) {
    char16_t chars[17];
    platform::AppendFormat16(strDump, u"%4.4d  ", nRow);
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t nAt = nRow + i;
      if (nAt < nCount) {
        platform::AppendFormat16(strDump, u"%2.2X ", p[nAt]);
        chars[i] = p[nAt] >= 0x20 && p[nAt] <= 0x7E ? static_cast<char16_t>(p[nAt]) : u'.';
      } else {
        strDump += u"?? ";
        chars[i] = u'.';
      }
    }
    strDump += u"  ";
    strDump.append(chars, 16);
    strDump += u"\r\n";
  }
  strDump += u"\r\n";
  WriteText(strDump.c_str(), static_cast<uint32_t>(strDump.size()));
}

void NvTracer::SelfTrace(const char16_t* pFormat, ...) {
  char16_t buffer[kLineBuffer];
  va_list args;
  va_start(args, pFormat);
  int n = platform::VFormatToBuffer16(buffer, kMaxLine + 1, pFormat, args);
  va_end(args);
  if (n < 0) n = static_cast<int>(std::char_traits<char16_t>::length(buffer));
  buffer[n] = u'\r';
  buffer[n + 1] = u'\n';
  buffer[n + 2] = 0;
  platform::OutputDebugString(buffer);
}

// ---------------------------------------------------------------- watching

bool NvTracer::RegisterOnConfigurationChange() {
  CSingleLock lock(&m_csWatch);
  if (m_hNotificationEvent == nullptr) return false;
  m_hWatchedKey.reset();
  HKEY hKey = nullptr;
  int32_t nError = platform::RegOpenKeyEx(m_hRootKey, m_strKey.c_str(), 0, platform::KEY_NOTIFY, &hKey);
  if (nError != 0) {
    platform::SetLastError(static_cast<uint32_t>(nError));
    SelfTrace(u"[NvTracer::RegisterOnConfigurationChange] ___Error: %d, RegOpenKeyEx", nError);
    const bool bGone = nError == static_cast<int32_t>(platform::ERROR_FILE_NOT_FOUND) ||
                       nError == static_cast<int32_t>(platform::ERROR_PATH_NOT_FOUND);
    return bGone && WatchForKeyCreation();
  }
  m_hWatchedKey.reset(hKey);
  nError =
      platform::RegNotifyChangeKeyValue(hKey, true, platform::REG_NOTIFY_CHANGE_LAST_SET, m_hNotificationEvent, true);
  if (nError != 0) {
    SelfTrace(u"[NvTracer::RegisterOnConfigurationChange] ___Error: %d, RegNotifyChangeKeyValue", nError);
    m_hWatchedKey.reset();
    return false;
  }
  return true;
}

// The key is gone (deleted, or not made yet): the watch goes to the nearest
// key above it that exists, for a new sub-key on the way back to it. A level
// made between the search and the request would not be reported, so it is
// looked for once more afterwards and, when present, signalled at once.
// Caller holds m_csWatch.
bool NvTracer::WatchForKeyCreation() {
  std::u16string strParent = m_strKey;
  for (;;) {
    const size_t nSeparator = strParent.rfind(u'\\');
    strParent.resize(nSeparator == std::u16string::npos ? 0 : nSeparator);
    HKEY hKey = nullptr;
    if (platform::RegOpenKeyEx(m_hRootKey, strParent.c_str(), 0, platform::KEY_NOTIFY, &hKey) == 0) {
      m_hWatchedKey.reset(hKey);
      break;
    }
    if (strParent.empty()) return false;
  }
  const int32_t nError = platform::RegNotifyChangeKeyValue(m_hWatchedKey.get(), false, platform::REG_NOTIFY_CHANGE_NAME,
                                                           m_hNotificationEvent, true);
  if (nError != 0) {
    SelfTrace(u"[NvTracer::RegisterOnConfigurationChange] ___Error: %d, RegNotifyChangeKeyValue", nError);
    m_hWatchedKey.reset();
    return false;
  }
  const size_t nNextEnd = m_strKey.find(u'\\', strParent.empty() ? 0 : strParent.size() + 1);
  const std::u16string strNext = m_strKey.substr(0, nNextEnd);
  HKEY hNext = nullptr;
  if (platform::RegOpenKeyEx(m_hRootKey, strNext.c_str(), 0, platform::KEY_NOTIFY, &hNext) == 0) {
    platform::RegCloseKey(hNext);
    platform::SetEvent(m_hNotificationEvent);
  }
  return true;
}

// The request is renewed before the configuration is read, so that a change
// made during the read signals again instead of being missed. The first
// request was made before the thread started.
int32_t NvTracer::Run(uintptr_t) {
  const HANDLE events[2] = {GetStopEvent(), m_hNotificationEvent};
  for (;;) {
    // The stop event, or a failed wait: ending is the one answer that cannot spin.
    if (platform::WaitForMultipleObjects(2, events, platform::kInfinite) != platform::kWaitObject0 + 1) return 0;
    RegisterOnConfigurationChange();
    ApplyConfigurationChange();
  }
}

int32_t NvTracer::OnEvent(uint32_t) {
  if (RegisterOnConfigurationChange()) ApplyConfigurationChange();
  return 0;
}

// A read that fails (a folder that cannot be made just now, a file that does
// not open) leaves the tracer writing as before; the next change or the
// level check tries again. Output is not switched off for the process.
void NvTracer::ApplyConfigurationChange() {
  if (!UpdateAllParameters())
    SelfTrace(u"[NvTracer::ApplyConfigurationChange] ___Warning - Configuration not applied, tried again later");
}

int32_t NvTracer::OnOther(uint32_t, uint32_t) { return 0; }

ZRESULT NvTracer::TrackConfigurationChanges(IEventsThread** ppEventsThread, HANDLE* phNotificationEvent) {
  if (ppEventsThread == nullptr) {
    Trace(u"[NvTracer::TrackConfigurationChanges] ___Error: The parameter pIEventsThread is not valid.");
    return Z_FAIL;
  }
  if (phNotificationEvent == nullptr) {
    Trace(u"[NvTracer::TrackConfigurationChanges] ___Error: The parameter phNotificationEvent is not valid.");
    return Z_FAIL;
  }
  HANDLE hEvent = nullptr;
  bool bAlready = false;
  {
    // One watcher at a time; while the tracer watches its key itself a
    // second event would only duplicate that work.
    CSingleLock lock(&m_csWatch);
    bAlready = m_hNotificationEvent != nullptr;
    if (!bAlready) m_hNotificationEvent = hEvent = platform::CreateEvent(false, false);
  }
  if (hEvent == nullptr) {
    Trace(bAlready ? u"[NvTracer::TrackConfigurationChanges] Alreay Tracing changes."
                   : u"[NvTracer::TrackConfigurationChanges] ___Error: Create Event.");
    return Z_FAIL;
  }
  if (!RegisterOnConfigurationChange()) return Z_FAIL;
  *ppEventsThread = this;
  *phNotificationEvent = hEvent;
  return Z_OK;
}

void NvTracer::EnableTimedTrace(const char16_t* pProductFolder) {
  HKEY hRoot = nullptr;
  std::u16string strKey;
  if (GetConfigurationKey(&hRoot, strKey) != Z_OK) return;
  CRegistryEdit edit;
  std::u16string strFolder;
  if (pProductFolder != nullptr &&
      CConfigPath().GetPath(strFolder, pProductFolder, platform::CSIDL_COMMON_DOCUMENTS) == Z_OK)
    edit.SetString(hRoot, strKey, u"TraceFolder", strFolder);
  // Written even by a read-only tracer; failures are of no consequence. The
  // start time of an earlier timed trace goes, so that the next read starts
  // a new day instead of ending it at the first line.
  edit.DeleteValue(hRoot, strKey, u"TimeStamp");
  edit.SetDWORD(hRoot, strKey, u"TraceLevel", 3);
  edit.SetDWORD(hRoot, strKey, u"TimeLimit", 1);
  CSingleLock lock(&m_csFile);
  m_tTimeStamp = 0;
  m_bTimedTraceEnded = false;
}

}  // namespace zop
