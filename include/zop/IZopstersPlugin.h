// The plug-in's objects as the host sees them: the plug-in object, its
// information record and its log object. The order of the operations is the
// order of the interface tables and must not change.
#pragma once

#include <cstdint>

#include "zop/INvTracer.h"
#include "zop/types.h"
#include "zop/unknown.h"

namespace zop {

class IZopstersPlugin : public virtual IUnknownInterface {
 public:
  // Fills *pPluginID with CSHARP_ZOPSTERS_IDENTITY.
  virtual void GetPluginID(GUID* pPluginID) = 0;
  // 0 when the zopster was loaded or accepted, 1 when not.
  virtual ZRESULT LoadZopster(GUID zopsterID, const char16_t* pPath, const char16_t* pVersion, BOOL bLoad) = 0;
  // Start work on the plug-in's own threads; always 0.
  virtual ZRESULT LoadZopsters() = 0;
  virtual ZRESULT CheckForUpdate() = 0;
};

class IPluginInfo : public virtual IUnknownInterface {
 public:
  virtual void GetPluginID(GUID* pPluginID) = 0;
  virtual BOOL HasSettings() = 0;
  virtual ZRESULT OnSettings() = 0;
  virtual ZRESULT OnExit() = 0;
  virtual ZRESULT OnDisable() = 0;
};

class IPluginLog : public IBaseInterface<IPluginLog> {
 public:
  // The plug-in's tracer; no reference is added for the caller.
  virtual INvTracer* GetTracer() = 0;
  // printf-style line with the wide conventions (%s wide, %S narrow); the
  // tracer's result, Z_FAIL when the log object has no tracer.
  virtual ZRESULT Log(const char16_t* pFormat, ...) = 0;
  // The trace file path, cut to fit and always terminated (a narrow path is
  // never cut inside a character); nSize counts bytes (narrow, UTF-8) or
  // UTF-16 units (wide). A null buffer or a size below 1 is left alone. Z_OK,
  // or Z_FAIL when the log object has no tracer.
  virtual ZRESULT GetTraceFilePathA(char* pBuffer, int32_t nSize) = 0;
  virtual ZRESULT GetTraceFilePathW(char16_t* pBuffer, int32_t nSize) = 0;
};

}  // namespace zop
