/*
 * Implements the plug-in's log object and the function-local holders for it and for the plug-in's
 * interface registry. The log takes one tracer reference from the tracer holder when constructed
 * and gives it back when destroyed; every call checks that reference first and returns Z_FAIL
 * without it. The path getters zero-fill the caller's buffer and copy in as much of the trace file
 * path as fits before the terminator; exceptions inside them are swallowed and reported as Z_OK.
 */
#include "boundary/plugin_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>

#include "platform/text.h"
#include "support/tracer.h"

namespace zop {
namespace {

// Cuts a UTF-8 text to at most nMax bytes without splitting a character.
size_t Utf8PrefixLength(const std::string& s, size_t nMax) {
  if (s.size() <= nMax) return s.size();
  size_t n = nMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

CSingletonHolder<CPluginLog, IPluginLog>& PluginLogHolder() {
  static CSingletonHolder<CPluginLog, IPluginLog> holder;
  return holder;
}

CSingletonHolder<CInterfaceFactory, IInterfaceFactory>& InterfaceFactoryHolder() {
  static CSingletonHolder<CInterfaceFactory, IInterfaceFactory> holder;
  return holder;
}

CPluginLog::CPluginLog() { TracerHolder().GetSingleton(&m_pTracer); }

CPluginLog::~CPluginLog() {
  // The member is cleared before the reference is handed back, so the destroyed log never holds a
  // released tracer.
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
    // An exception from the tracer becomes a result of 0, and va_end still runs below.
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
    // The path is fetched before the buffer is checked, so a null buffer still returns Z_OK.
    const std::u16string strPath = m_pTracer->GetTraceFilePath();
    if (pBuffer == nullptr || nSize <= 0) return Z_OK;
    std::fill_n(pBuffer, nSize, u'\0');
    // One slot stays for the terminator the fill wrote: nSize 4 and a 10-character path copy 3
    // characters.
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
