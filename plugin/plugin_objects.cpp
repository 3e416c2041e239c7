/*
 * Implements the plug-in object and its information record, which both report the same fixed
 * identity through FillPluginID. LoadZopster converts the host's GUID and strings and asks the
 * manager synchronously. It maps success to 0, and an empty path, a missing manager, a refusal or
 * an exception to 1. LoadZopsters and CheckForUpdate only start manager work and always answer
 * Z_OK.
 */
#include "plugin/plugin_objects.h"

#include <string>

#include "boundary/guid.h"
#include "zop/iids.h"

namespace zop {
namespace {

void FillPluginID(GUID* pPluginID) {
  if (pPluginID != nullptr) *pPluginID = CSHARP_ZOPSTERS_IDENTITY;
}

// A null host string becomes empty, so LoadZopster refuses a null path just as it refuses an empty
// one.
std::u16string ToString(const char16_t* p) { return p == nullptr ? std::u16string() : std::u16string(p); }

// The manager only starts a thread and reports nothing back.
void StartManagerWork(IZopstersManager* pManager, bool (IZopstersManager::*pOperation)()) {
  if (pManager == nullptr) return;
  try {
    (pManager->*pOperation)();
  } catch (...) {
  }
}

}  // namespace

void CVozereZuvaderaPlugin::GetPluginID(GUID* pPluginID) { FillPluginID(pPluginID); }

ZRESULT CVozereZuvaderaPlugin::LoadZopster(GUID zopsterID, const char16_t* pPath, const char16_t* pVersion,
                                           BOOL bLoad) {
  const std::u16string strPath = ToString(pPath);
  if (strPath.empty()) return 1;
  IZopstersManager* pManager = m_pManager;
  if (pManager == nullptr) return 1;
  try {
    return pManager->LoadZopster(GuidToString(zopsterID), strPath, ToString(pVersion), bLoad != 0) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

ZRESULT CVozereZuvaderaPlugin::LoadZopsters() {
  StartManagerWork(m_pManager, &IZopstersManager::LoadZopsters);
  return Z_OK;
}

ZRESULT CVozereZuvaderaPlugin::CheckForUpdate() {
  StartManagerWork(m_pManager, &IZopstersManager::CheckForUpdate);
  return Z_OK;
}

void CPluginInfo::GetPluginID(GUID* pPluginID) { FillPluginID(pPluginID); }

}  // namespace zop
