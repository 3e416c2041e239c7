// The module object: owns the one manager and a reference on the plug-in's
// log object for the module's lifetime. Also the module's singleton holders
// and the start-up sequence the exported InitPlugin runs.
#pragma once

#include <memory>

#include "manager/zopsters_manager.h"
#include "plugin/interface_factory.h"
#include "plugin/plugin_objects.h"
#include "plugin/smart_pointers.h"
#include "support/singleton_holder.h"

namespace zop {

CSingletonHolder<CPluginLog, IPluginLog>& PluginLogHolder();
CSingletonHolder<CInterfaceFactory, IInterfaceFactory>& InterfaceFactoryHolder();

using CPluginLogPointer = CInterfaceSmartPointer<IPluginLog, CSingletonHolder<CPluginLog, IPluginLog>>;

class CVOzereZuvaderaApp {
 public:
  using ManagerFactory = std::unique_ptr<IZopstersManager> (*)();

  // Takes the log reference first, then creates the manager through the hook
  // (a null hook or a hook that yields nothing leaves the module without one).
  explicit CVOzereZuvaderaApp(ManagerFactory createManager);
  CVOzereZuvaderaApp(const CVOzereZuvaderaApp&) = delete;
  CVOzereZuvaderaApp& operator=(const CVOzereZuvaderaApp&) = delete;

  // Nothing to set up beyond construction; kept for the host-facing shape.
  BOOL InitInstance() { return 1; }
  // Whether the host records the .NET Framework 3.5 as installed.
  BOOL IsDotNetInstalled();
  IZopstersManager* GetManager() const { return m_pManager.get(); }

 private:
  std::unique_ptr<IZopstersManager> m_pManager;
  CPluginLogPointer m_pLog;
};

// The module's one object. The plug-in module defines it; a test that links
// the plug-in library without the module supplies its own.
CVOzereZuvaderaApp& TheApp();

// The start-up sequence of the exported InitPlugin: Z_OK or Z_FAIL.
ZRESULT InitPluginFromHost();

}  // namespace zop
