#include "plugin/module_app.h"

#include "plugin/plugin_objects.h"

#include "zop/IHostInterfaces.h"
#include "zop/iids.h"

namespace zop {

CVOzereZuvaderaApp::CVOzereZuvaderaApp(ManagerFactory createManager) : m_pLog(PluginLogHolder()) {
  if (createManager == nullptr) return;
  try {
    m_pManager = createManager();
  } catch (...) {
    m_pManager.reset();
  }
}

BOOL CVOzereZuvaderaApp::IsDotNetInstalled() {
  CFactorySmartPointer<IRegistryData> pRegistryData(IID_RegistryData);
  if (pRegistryData.operator->() == nullptr) return 0;
  uint32_t nInstall = 0;
  pRegistryData->ReadDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v3.5", u"Install",
                           &nInstall);
  return nInstall != 0 ? 1 : 0;
}

namespace {

// Hands the information record and the identity to the host's plug-in
// factory; false when the host refuses either. The plug-in holds its own
// reference on the record across AddPluginInfo, so a host that takes and
// gives back references during the call cannot destroy it under the plug-in.
// Refused, the record is released normally and lives on only if the host kept
// a reference. Accepted, the plug-in's reference is handed over without a
// destroy: the host owns the record from here, as it owns every object the
// plug-in gives it.
bool RegisterWithPluginFactory(IPluginFactory* pPluginFactory) {
  IPluginInfo* pInfo = new (std::nothrow) CPluginInfo();
  if (pInfo != nullptr) pInfo->AddRef();
  if (pPluginFactory->AddPluginInfo(pInfo) != Z_OK) {
    if (pInfo != nullptr) pInfo->Release();
    return false;
  }
  if (pInfo != nullptr) pInfo->m_nRefCount.fetch_sub(1);
  return pPluginFactory->ConfirmPlugin(CSHARP_ZOPSTERS_IDENTITY) == Z_OK;
}

}  // namespace

ZRESULT InitPluginFromHost(CVOzereZuvaderaApp& app) {
  if (!app.IsDotNetInstalled()) return Z_FAIL;
  CInterfaceLoaderSmartPointer<IInterfaceFactory> pHostRegistry;
  if (!pHostRegistry) return Z_FAIL;

  CFactorySmartPointer<IPluginFactory> pPluginFactory(IID_PluginFactory);
  if (pPluginFactory.operator->() != nullptr && !RegisterWithPluginFactory(pPluginFactory.operator->())) {
    return Z_FAIL;
  }

  CFactorySmartPointer<IZopstersFactory> pZopstersFactory(IID_ZopstersFactory);
  if (pZopstersFactory.operator->() != nullptr) {
    pZopstersFactory->SetZopstersPlugin(new (std::nothrow) CVozereZuvaderaPlugin(app.GetManager()));
  }

  CPluginLogPointer pLog(PluginLogHolder());
  if (pLog.operator->() != nullptr) {
    if (pPluginFactory.operator->() != nullptr) {
      pPluginFactory->SetPluginLog(CSHARP_ZOPSTERS_IDENTITY, pLog);
    }
    pLog->Log(u"PluginInit::InitPlugin - Succeeded");
  }
  return Z_OK;
}

}  // namespace zop
