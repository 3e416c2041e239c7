// The objects the plug-in hands to the host at start-up: the plug-in object,
// its information record and its log object.
#pragma once

#include "zop/INvTracer.h"
#include "zop/IZopstersPlugin.h"

namespace zop {

// Forwards the host's requests to the module's manager. Created with a count
// of 0; the host's AddRef/Release decide its lifetime.
class CVozereZuvaderaPlugin : public IZopstersPlugin {
 public:
  void GetPluginID(GUID* pPluginID) override;
  ZRESULT LoadZopster(GUID zopsterID, const char16_t* pPath, const char16_t* pVersion, BOOL bLoad) override;
  ZRESULT LoadZopsters() override;
  ZRESULT CheckForUpdate() override;
};

class CPluginInfo : public IPluginInfo {
 public:
  void GetPluginID(GUID* pPluginID) override;
  BOOL HasSettings() override { return 0; }
  ZRESULT OnSettings() override { return Z_OK; }
  ZRESULT OnExit() override { return Z_OK; }
  ZRESULT OnDisable() override { return Z_OK; }
};

// Writes through the process's tracer; holds one reference on it while alive.
// A singleton: its holder creates it on first use.
class CPluginLog : public CBaseInterface<CPluginLog, IPluginLog> {
 public:
  CPluginLog();
  ~CPluginLog() override;
  CPluginLog(const CPluginLog&) = delete;
  CPluginLog& operator=(const CPluginLog&) = delete;

  INvTracer* GetTracer() override { return m_pTracer; }
  ZRESULT Log(const char16_t* pFormat, ...) override;
  ZRESULT GetTraceFilePathA(char* pBuffer, int32_t nSize) override;
  ZRESULT GetTraceFilePathW(char16_t* pBuffer, int32_t nSize) override;

 private:
  INvTracer* m_pTracer = nullptr;
};

}  // namespace zop
