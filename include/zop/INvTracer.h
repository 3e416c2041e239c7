// The trace-file logger's interface as hosts see it. The order of the
// operations is the order of the interface table and must not change.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "zop/types.h"
#include "zop/unknown.h"

namespace zop {

// Callback interface for a host-run events thread: the host waits on the
// event handed out by TrackConfigurationChanges and calls OnEvent when it fires.
class IEventsThread {
 public:
  virtual int32_t OnEvent(uint32_t nValue) = 0;
  virtual int32_t OnOther(uint32_t nValue1, uint32_t nValue2) = 0;

 protected:
  ~IEventsThread() = default;
};

class INvTracer : public IBaseInterface<INvTracer> {
 public:
  virtual ZRESULT Initialize(const char16_t* pFileName, HKEY hRootKey, const char16_t* pKeyBasePath, BOOL bSelfTrack,
                             HMODULE hModule, BOOL bReadOnly) = 0;
  virtual ZRESULT Trace(const char16_t* pFormat, ...) = 0;
  virtual ZRESULT TraceV(const char16_t* pFormat, va_list args) = 0;
  virtual ZRESULT TraceText(const char16_t* pText) = 0;
  virtual int32_t GetTraceLevel() = 0;
  // A copy of the trace file path in use, taken under the tracer's lock;
  // empty until a trace folder could be used.
  virtual std::u16string GetTraceFilePath() = 0;
  virtual int32_t SetTraceLevel(int32_t nLevel) = 0;
  virtual BOOL ReadConfiguration() = 0;
  virtual BOOL UpdateAllParameters() = 0;
  virtual BOOL StoreTraceLevel(int32_t nLevel) = 0;
  // Hands a host-run events thread the event to wait on and the interface to
  // call. Z_FAIL while a watcher exists already, the tracer's own included.
  virtual ZRESULT TrackConfigurationChanges(IEventsThread** ppEventsThread, HANDLE* phNotificationEvent) = 0;
  virtual ZRESULT GetConfigurationKey(HKEY* phRootKey, std::u16string& strKey) = 0;
  virtual ZRESULT Flush() = 0;
  virtual int32_t GetMaxTraceLength() = 0;
  virtual BOOL WriteText(const char16_t* pText, uint32_t nLength) = 0;
  virtual void HexDump(const void* pData, uint32_t nCount) = 0;
  virtual void SetMaxSize(uint32_t nMaxSize) = 0;
  // Writes the values of a one-day trace (a new day: an earlier start time is
  // removed); they take effect at the next configuration read.
  virtual void EnableTimedTrace(const char16_t* pProductFolder) = 0;
  virtual void ProbeConfigurationKey() = 0;
};

}  // namespace zop
