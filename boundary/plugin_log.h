// The plug-in's log object and the process's two boundary singletons: the
// log holder and the holder of the plug-in's own interface registry. The
// bridge writes zopster trace lines through the log; the module hands it to
// the host at start-up.
// See docs/boundary.md
#pragma once

#include "boundary/interface_factory.h"
#include "boundary/smart_pointers.h"
#include "support/singleton_holder.h"
#include "zop/INvTracer.h"
#include "zop/IZopstersPlugin.h"

namespace zop {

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

CSingletonHolder<CPluginLog, IPluginLog>& PluginLogHolder();
CSingletonHolder<CInterfaceFactory, IInterfaceFactory>& InterfaceFactoryHolder();

using CPluginLogPointer = CInterfaceSmartPointer<IPluginLog, CSingletonHolder<CPluginLog, IPluginLog>>;

}  // namespace zop
