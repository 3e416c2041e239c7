// The module object: owns the one manager and a reference on the plug-in's
// log object for the module's lifetime. Also the start-up sequence the
// exported InitPlugin runs.
// See docs/boundary.md
#pragma once

#include <memory>

#include "boundary/plugin_log.h"
#include "manager/zopsters_manager.h"

namespace zop {

class CVOzereZuvaderaApp {
 public:
  using ManagerFactory = std::unique_ptr<IZopstersManager> (*)();

  // Takes the log reference first, then creates the manager (a null factory,
  // or one that yields nothing or throws, leaves the module without one).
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

// The start-up sequence of the exported InitPlugin for the module's one
// object (module_main.cpp): Z_OK or Z_FAIL.
ZRESULT InitPluginFromHost(CVOzereZuvaderaApp& app);

}  // namespace zop
