// The plug-in's trace-file logger: time-stamped lines to a trace file and/or
// the debugger output, configured from a registry key, rotated by size, with
// optional self-watching of its key and one-day timed tracing.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/event.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "support/critical_section.h"
#include "support/singleton_holder.h"
#include "support/thread.h"
#include "zop/INvTracer.h"

namespace zop {

class NvTracer : public CBaseInterface<NvTracer, INvTracer>, public IEventsThread, public CThread {
 public:
  // A line holds at most this many characters before its "\r\n".
  static constexpr int kMaxLine = 4094;
  static constexpr int64_t kTimedTraceSeconds = 86400;

  NvTracer();
  ~NvTracer() override;

  // INvTracer, in table order.
  ZRESULT Initialize(const char16_t* pFileName, HKEY hRootKey, const char16_t* pKeyBasePath, BOOL bSelfTrack,
                     HMODULE hModule, BOOL bReadOnly) override;
  ZRESULT Trace(const char16_t* pFormat, ...) override;
  ZRESULT TraceV(const char16_t* pFormat, va_list args) override;
  ZRESULT TraceText(const char16_t* pText) override;
  int32_t GetTraceLevel() override;
  std::u16string GetTraceFilePath() override;
  int32_t SetTraceLevel(int32_t nLevel) override;
  BOOL ReadConfiguration() override;
  BOOL UpdateAllParameters() override;
  BOOL StoreTraceLevel(int32_t nLevel) override;
  ZRESULT TrackConfigurationChanges(IEventsThread** ppEventsThread, HANDLE* phNotificationEvent) override;
  ZRESULT GetConfigurationKey(HKEY* phRootKey, std::u16string& strKey) override;
  ZRESULT Flush() override;
  int32_t GetMaxTraceLength() override;
  BOOL WriteText(const char16_t* pText, uint32_t nLength) override;
  void HexDump(const void* pData, uint32_t nCount) override;
  void SetMaxSize(uint32_t nMaxSize) override;
  void EnableTimedTrace(const char16_t* pProductFolder) override;
  void ProbeConfigurationKey() override;

  // IEventsThread.
  int32_t OnEvent(uint32_t nValue) override;
  int32_t OnOther(uint32_t nValue1, uint32_t nValue2) override;

  // The self-tracking watcher.
  int32_t Run(uintptr_t nParameter) override;

  // Seconds since 1970-01-01 UTC as the tracer sees them (time limit, level
  // re-reads); replaceable so that tests can move time.
  using Clock = std::function<int64_t()>;
  void SetClock(Clock clock);
  // The rotation size in bytes (0: no limit).
  uint32_t GetMaxSize() const { return m_nMaxSize; }

 private:
  int64_t Now();
  bool WriteConfiguration();
  bool FormatFilePath();
  bool RecursiveCreateDirectory(const std::u16string& strFolder);
  bool OpenTraceFile();
  bool OpenFile(bool bAllowLowFallback);
  bool BackupTraceFile();
  bool RegisterOnConfigurationChange();
  bool WatchForKeyCreation();
  void ApplyConfigurationChange();
  // Level above 0 and a destination that includes the file.
  bool WantsFile() const;
  bool BuildModuleDetails();
  bool CheckTimeLimit();
  // Writes a text to the outputs; false when refused. Caller holds m_csFile.
  bool WriteToOutputs(const char16_t* pText, size_t nLength, bool bTerminated);
  bool WriteToFile(const char16_t* pText, size_t nLength);
  // Builds the prefixed line into the calling thread's buffer; returns it
  // with its length in nLength.
  ZRESULT WriteLine(const char16_t* pFormat, va_list* pArgs, bool bRotate);
  void SelfTrace(const char16_t* pFormat, ...);
  bool ReadValue(const char16_t* pName, uint32_t& nValue);
  // Reads one value and reports it (pFound, with the value) or its absence.
  bool ReadReported(const char16_t* pName, const char16_t* pFound, const char16_t* pMissing, uint32_t& nValue);
  void WriteValue(const char16_t* pName, uint32_t nValue);
  bool IsOff() const;

  std::atomic<int32_t> m_nTraceLevel{0};
  std::atomic<int32_t> m_nTraceDestination{3};
  std::atomic<int32_t> m_nDoBackup{1};
  std::atomic<uint32_t> m_nMaxSize{0};
  std::atomic<int32_t> m_nTimeLimit{0};
  std::atomic<int64_t> m_tTimeStamp{0};
  CriticalSection m_csFile;
  CriticalSection m_csTimeLimit;
  UniqueFd m_hFile;
  HANDLE m_hNotificationEvent = nullptr;
  HMODULE m_hModule = nullptr;
  std::atomic<bool> m_bInitialized{false};
  bool m_bSelfTrack = false;
  bool m_bReadOnly = false;
  std::u16string m_strFileName;
  std::u16string m_strFilePath;
  std::u16string m_strModuleDetails;
  const std::u16string m_strEndOfTrace;
  HKEY m_hRootKey = HKEY_CURRENT_USER;
  platform::UniqueKey m_hWatchedKey;
  std::u16string m_strKey;
  std::atomic<int64_t> m_tLastLevelCheck{0};
  int32_t m_nBackupCounter = 1;

  // Internal: bytes in the open file (kept so a line need not ask the
  // system), the watch lock, and the clock.
  uint64_t m_nFileSize = 0;
  CriticalSection m_csWatch;
  // The last configuration read or file switch failed; retried by the level check.
  std::atomic<bool> m_bUpdateFailed{false};
  // "TimeStamp" as last read (0: none). A timed trace that has ended is
  // remembered with the stamp it was read with, so that values the tracer
  // could not remove do not start it again. Guarded by m_csFile.
  uint32_t m_nStoredStamp = 0;
  bool m_bTimedTraceEnded = false;
  uint32_t m_nEndedStoredStamp = 0;
  Clock m_clock;
};

// The holder of the process's one tracer.
using TracerHolderType = CSingletonHolder<NvTracer, INvTracer>;
TracerHolderType& TracerHolder();

// Writes one line through the tracer when its level is 3 or more.
void TraceInfo(const char16_t* pFormat, ...);
// Whether TraceInfo writes now: lets a caller skip the work of a line (a
// managed exception's message) that would be dropped.
bool IsTraceInfoOn();

}  // namespace zop
