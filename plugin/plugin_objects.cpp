#include "plugin/plugin_objects.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>

#include "manager/zopsters_manager.h"
#include "platform/text.h"
#include "plugin/guid.h"
#include "plugin/module_app.h"
#include "support/tracer.h"
#include "zop/iids.h"

namespace zop {
namespace {

void FillPluginID(GUID* pPluginID) {
  if (pPluginID != nullptr) *pPluginID = CSHARP_ZOPSTERS_IDENTITY;
}

std::u16string ToString(const char16_t* p) { return p == nullptr ? std::u16string() : std::u16string(p); }

// Cuts a UTF-8 text to at most nMax bytes without splitting a character.
size_t Utf8PrefixLength(const std::string& s, size_t nMax) {
  if (s.size() <= nMax) return s.size();
  size_t n = nMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The manager only starts a thread and reports nothing back.
void StartManagerWork(bool (IZopstersManager::*pOperation)()) {
  IZopstersManager* pManager = TheApp().GetManager();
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
  IZopstersManager* pManager = TheApp().GetManager();
  if (pManager == nullptr) return 1;
  try {
    return pManager->LoadZopster(GuidToString(zopsterID), strPath, ToString(pVersion), bLoad != 0) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

ZRESULT CVozereZuvaderaPlugin::LoadZopsters() {
  StartManagerWork(&IZopstersManager::LoadZopsters);
  return Z_OK;
}

ZRESULT CVozereZuvaderaPlugin::CheckForUpdate() {
  StartManagerWork(&IZopstersManager::CheckForUpdate);
  return Z_OK;
}

void CPluginInfo::GetPluginID(GUID* pPluginID) { FillPluginID(pPluginID); }

CPluginLog::CPluginLog() { TracerHolder().GetSingleton(&m_pTracer); }

CPluginLog::~CPluginLog() {
  if (INvTracer* p = std::exchange(m_pTracer, nullptr)) TracerHolder().ReleaseSingleton(p);
}

ZRESULT CPluginLog::Log(const char16_t* pFormat, ...) {
  if (!IsValidInterface(m_pTracer)) return Z_FAIL;
  va_list args;
  va_start(args, pFormat);
  ZRESULT nResult = 0;
  try {
    nResult = m_pTracer->TraceV(pFormat, args);
  } catch (...) {
    nResult = 0;
  }
  va_end(args);
  return nResult;
}

// A size of 0 or less leaves the buffer untouched: there is no room even for
// the terminator.
ZRESULT CPluginLog::GetTraceFilePathW(char16_t* pBuffer, int32_t nSize) {
  if (!IsValidInterface(m_pTracer)) return Z_FAIL;
  try {
    const std::u16string strPath = m_pTracer->GetTraceFilePath();
    if (pBuffer == nullptr || nSize <= 0) return Z_OK;
    std::fill_n(pBuffer, nSize, u'\0');
    const size_t n = std::min(strPath.size(), static_cast<size_t>(nSize - 1));
    std::copy_n(strPath.data(), n, pBuffer);
  } catch (...) {
  }
  return Z_OK;
}

ZRESULT CPluginLog::GetTraceFilePathA(char* pBuffer, int32_t nSize) {
  if (!IsValidInterface(m_pTracer)) return Z_FAIL;
  try {
    const std::string strPath = platform::ToUtf8(m_pTracer->GetTraceFilePath());
    if (pBuffer == nullptr || nSize <= 0) return Z_OK;
    std::memset(pBuffer, 0, static_cast<size_t>(nSize));
    std::memcpy(pBuffer, strPath.data(), Utf8PrefixLength(strPath, static_cast<size_t>(nSize - 1)));
  } catch (...) {
  }
  return Z_OK;
}

}  // namespace zop
