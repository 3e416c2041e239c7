// The objects the plug-in hands to the host at start-up: the plug-in object
// and its information record (the log object is boundary/plugin_log.h).
// See docs/boundary.md
#pragma once

#include "manager/zopsters_manager.h"
#include "zop/IZopstersPlugin.h"

namespace zop {

// Forwards the host's requests to the module's manager (null: a plug-in
// without zopsters, LoadZopster answers 1). Created with a count of 0; the
// host's AddRef/Release decide its lifetime. The manager outlives it: the
// module object owns the manager until the module unloads.
class CVozereZuvaderaPlugin : public IZopstersPlugin {
 public:
  explicit CVozereZuvaderaPlugin(IZopstersManager* pManager) : m_pManager(pManager) {}
  void GetPluginID(GUID* pPluginID) override;
  ZRESULT LoadZopster(GUID zopsterID, const char16_t* pPath, const char16_t* pVersion, BOOL bLoad) override;
  ZRESULT LoadZopsters() override;
  ZRESULT CheckForUpdate() override;

 private:
  IZopstersManager* m_pManager;
};

class CPluginInfo : public IPluginInfo {
 public:
  void GetPluginID(GUID* pPluginID) override;
  BOOL HasSettings() override { return 0; }
  ZRESULT OnSettings() override { return Z_OK; }
  ZRESULT OnExit() override { return Z_OK; }
  ZRESULT OnDisable() override { return Z_OK; }
};

}  // namespace zop
