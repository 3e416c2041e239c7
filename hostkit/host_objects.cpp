/*
 * Implements the test host's side of the plug-in's host interfaces. Each method records its call
 * and arguments in the shared journal, then either answers from the script held in HostState or
 * stores what the plug-in hands over. All objects share one HostState through a shared pointer and
 * take its lock to read the script or change the held references. References the host keeps are
 * taken with AddRef and given back by ReleaseHeld, which releases them outside the lock.
 * SetPluginLog also writes tracer settings under the current user's registry and initialises the
 * tracer that the log object offers.
 */
#include "hostkit/host_objects.h"

#include <algorithm>

#include "boundary/guid.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "zop/iids.h"

namespace zop::hostkit {
namespace {

Arg Num(int64_t n) { return Arg(n); }
// Ptr converts any object pointer to const void* first, so a text pointer is recorded as an
// address and not picked up by the variant as std::u16string.
Arg Ptr(const void* p) { return Arg(p); }

// Swaps a held reference. The new pointer gains its reference before the old one is released, so
// passing the object already held never lets its count reach zero in between; a null p just
// releases the old reference and clears the slot.
template <class I>
void Hold(I*& slot, I* p) {
  if (p != nullptr) p->AddRef();
  if (slot != nullptr) slot->Release();
  slot = p;
}

void WriteDword(HKEY hKey, const char16_t* pName, uint32_t nValue) {
  // The registry result is ignored; a failed write only shows up when the tracer reads its
  // configuration.
  platform::RegSetValueEx(hKey, pName, platform::REG_DWORD, reinterpret_cast<const uint8_t*>(&nValue), sizeof(nValue));
}

void WriteString(HKEY hKey, const char16_t* pName, const std::u16string& strValue) {
  // The size is in bytes and counts the terminating NUL, e.g. a 5-unit text writes (5 + 1) * 2 =
  // 12 bytes.
  platform::RegSetValueEx(hKey, pName, platform::REG_SZ, reinterpret_cast<const uint8_t*>(strValue.c_str()),
                          static_cast<uint32_t>((strValue.size() + 1) * sizeof(char16_t)));
}

// Points the tracer's configuration at the host's trace folder and lets the
// tracer read it, as a host does when it receives the log object.
void InitialiseTracer(const HostScript& script, IPluginLog* pLog, void* hModule) {
  // A trace level of 0 or below, or no log object, leaves the registry and the tracer untouched.
  if (script.nTraceLevel <= 0 || pLog == nullptr) return;
  INvTracer* pTracer = pLog->GetTracer();
  if (!IsValidInterface(pTracer)) return;
  // The settings go to a Tracer subkey of the key base, e.g. a base of Software\\Test gives
  // Software\\Test\\Tracer.
  const std::u16string strKey = script.strTraceKeyBase + u"\\Tracer";
  platform::UniqueKey key;
  // If the key cannot be created or opened, the tracer stays uninitialised.
  if (platform::RegCreateKeyEx(HKEY_CURRENT_USER, strKey.c_str(), platform::KEY_ALL_ACCESS, key.put(), nullptr) != 0) {
    return;
  }
  WriteDword(key.get(), u"TraceLevel", static_cast<uint32_t>(script.nTraceLevel));
  WriteDword(key.get(), u"TraceDestination", 2);
  WriteString(key.get(), u"TraceFolder", platform::FromUtf8(script.strTraceFolder));
  // Initialize runs only after the values are written, so its configuration read sees them. It is
  // given the key base, not the Tracer subkey, with self tracking and read-only both off.
  pTracer->Initialize(script.strTraceFileName.c_str(), HKEY_CURRENT_USER, script.strTraceKeyBase.c_str(), 0, hModule,
                      0);
}

}  // namespace

void CopyToBuffer(const std::u16string& strText, char16_t* pBuffer, int32_t nSize) {
  if (pBuffer == nullptr || nSize < 1) return;
  // nSize counts the NUL: "abcdef" with nSize 4 copies "abc" and puts the NUL at index 3; nSize 1
  // writes only the NUL.
  const size_t n = std::min(strText.size(), static_cast<size_t>(nSize - 1));
  std::copy_n(strText.data(), n, pBuffer);
  pBuffer[n] = u'\0';
}

// Runs when the last shared owner drops the state, giving back any references still held.
HostState::~HostState() { ReleaseHeld(); }

// Moves every held reference out under the lock and then releases them, so the state holds none
// afterwards and a second call does nothing.
void HostState::ReleaseHeld() {
  std::map<std::u16string, IZopster*> held;
  IZopstersPlugin* pPluginHeld = nullptr;
  IPluginInfo* pInfoHeld = nullptr;
  IPluginLog* pLogHeld = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    held.swap(zopsters);
    pPluginHeld = std::exchange(pPlugin, nullptr);
    pInfoHeld = std::exchange(pInfo, nullptr);
    pLogHeld = std::exchange(pLog, nullptr);
  }
  // Released outside the lock: a release may call back into the host.
  for (auto& [id, p] : held) p->Release();
  if (pPluginHeld != nullptr) pPluginHeld->Release();
  if (pInfoHeld != nullptr) pInfoHeld->Release();
  if (pLogHeld != nullptr) pLogHeld->Release();
}

HostPluginFactory::HostPluginFactory(std::shared_ptr<HostState> pState) : HostObject(std::move(pState)) {
  // Enters this object as its IPluginFactory view in the query table; each constructor below does
  // the same for its own interface.
  AddView<IPluginFactory>(IID_PluginFactory, this);
}

ZRESULT HostPluginFactory::AddPluginInfo(IPluginInfo* pPluginInfo) {
  Record("AddPluginInfo", {Ptr(pPluginInfo)});
  std::lock_guard<std::mutex> guard(m_pState->lock);
  // With the scripted flag, the host takes and gives back one reference during the call, leaving
  // the record's count as it was.
  if (m_pState->script.bAddPluginInfoBorrowsRecord && pPluginInfo != nullptr) {
    pPluginInfo->AddRef();
    pPluginInfo->Release();
  }
  const ZRESULT nResult = m_pState->script.nAddPluginInfoResult;
  // Only a Z_OK answer keeps the record; a scripted failure leaves any earlier record held.
  if (nResult == Z_OK) Hold(m_pState->pInfo, pPluginInfo);
  return nResult;
}

ZRESULT HostPluginFactory::ConfirmPlugin(GUID pluginID) {
  Record("ConfirmPlugin", {Arg(pluginID)});
  std::lock_guard<std::mutex> guard(m_pState->lock);
  // Answers the scripted result; the identifier is only recorded.
  return m_pState->script.nConfirmPluginResult;
}

ZRESULT HostPluginFactory::SetPluginLog(GUID pluginID, IPluginLog* pPluginLog) {
  Record("SetPluginLog", {Arg(pluginID), Ptr(pPluginLog)});
  // The script and module handle are copied under the lock, and the tracer is set up after the
  // lock is released, so registry and tracer calls never run with the state locked.
  HostScript script;
  void* hModule = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_pState->lock);
    // The log is held even when null, which releases any earlier one; the result is Z_OK whatever
    // the tracer setup does.
    Hold(m_pState->pLog, pPluginLog);
    script = m_pState->script;
    hModule = m_pState->hPluginModule;
  }
  InitialiseTracer(script, pPluginLog, hModule);
  return Z_OK;
}

HostZopstersFactory::HostZopstersFactory(std::shared_ptr<HostState> pState) : HostObject(std::move(pState)) {
  AddView<IZopstersFactory>(IID_ZopstersFactory, this);
}

ZRESULT HostZopstersFactory::SetZopstersPlugin(IZopstersPlugin* pPlugin) {
  Record("SetZopstersPlugin", {Ptr(pPlugin)});
  std::lock_guard<std::mutex> guard(m_pState->lock);
  // A null plug-in releases the one held before.
  Hold(m_pState->pPlugin, pPlugin);
  return Z_OK;
}

// Keyed by the identifier's text; an adapter for a known identifier replaces
// the earlier one. The call is recorded once the table holds the change, so a
// test that waits for the record finds the adapter in place.
ZRESULT HostZopstersFactory::AddZopster(IZopster* pZopster) {
  // A null adapter is recorded with a null identifier and fails without touching the table.
  if (pZopster == nullptr) {
    Record("AddZopster", {Ptr(nullptr), Arg()});
    return Z_FAIL;
  }
  const std::u16string strID = GuidToString(pZopster->GetZopsterID());
  IZopster* pOld = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_pState->lock);
    // The reference is taken before the adapter enters the table, so the entry owns a reference
    // from the moment it is visible.
    pZopster->AddRef();
    // operator[] inserts a null slot for a new identifier, so pOld stays null in that case.
    IZopster*& slot = m_pState->zopsters[strID];
    pOld = std::exchange(slot, pZopster);
  }
  Record("AddZopster", {Ptr(pZopster), Arg(strID)});
  // The replaced adapter is released only after the lock and the recording, since a release may
  // call back into the host.
  if (pOld != nullptr) pOld->Release();
  return Z_OK;
}

// Recorded once the table holds the change, as AddZopster is.
ZRESULT HostZopstersFactory::RemoveZopster(const char16_t* pZopsterID) {
  IZopster* pOld = nullptr;
  if (pZopsterID != nullptr) {
    // The text is parsed and formatted again, so it is compared in the same form AddZopster uses
    // for its keys.
    const std::u16string strID = GuidToString(CGUID(pZopsterID));
    std::lock_guard<std::mutex> guard(m_pState->lock);
    auto it = m_pState->zopsters.find(strID);
    if (it != m_pState->zopsters.end()) {
      pOld = it->second;
      m_pState->zopsters.erase(it);
    }
  }
  // Recorded on every path, including a null identifier; the lock is already released here.
  Record("RemoveZopster", {TextArg(pZopsterID)});
  // A null or unknown identifier fails; only a found adapter is released.
  if (pOld == nullptr) return Z_FAIL;
  pOld->Release();
  return Z_OK;
}

HostRegistryData::HostRegistryData(std::shared_ptr<HostState> pState) : HostObject(std::move(pState)) {
  AddView<IRegistryData>(IID_RegistryData, this);
}

ZRESULT HostRegistryData::ReadDword(HKEY hRootKey, const char16_t* pSubKey, const char16_t* pValueName,
                                    uint32_t* pValue) {
  // The root key is recorded as its numeric handle value.
  Record("ReadDword",
         {Num(static_cast<int64_t>(reinterpret_cast<uintptr_t>(hRootKey))), TextArg(pSubKey), TextArg(pValueName)});
  if (pSubKey == nullptr || pValueName == nullptr || pValue == nullptr) return Z_FAIL;
  std::lock_guard<std::mutex> guard(m_pState->lock);
  // Looked up by subkey and value name joined with a backslash, e.g. Software\\X and Level give
  // Software\\X\\Level; the root key plays no part.
  auto it = m_pState->script.dwordValues.find(std::u16string(pSubKey) + u"\\" + pValueName);
  // A missing entry returns 2 and leaves *pValue untouched.
  if (it == m_pState->script.dwordValues.end()) return 2;
  *pValue = it->second;
  return Z_OK;
}

ZRESULT HostRegistryData::SetInt64(const char16_t* pValueName, int64_t nValue, int32_t nReserved) {
  Record("SetInt64", {TextArg(pValueName), Num(nValue), Num(nReserved)});
  if (pValueName == nullptr) return Z_FAIL;
  std::lock_guard<std::mutex> guard(m_pState->lock);
  // A repeated name overwrites the earlier value; nReserved is only recorded.
  m_pState->int64Values[pValueName] = nValue;
  return Z_OK;
}

HostConfigMgr::HostConfigMgr(std::shared_ptr<HostState> pState) : HostObject(std::move(pState)) {
  AddView<IConfigMgr>(IID_ConfigMgr, this);
}

ZRESULT HostConfigMgr::GetTempFolder(char16_t* pBuffer, int32_t nLength) {
  Record("GetTempFolder", {Num(nLength)});
  std::u16string strFolder;
  {
    std::lock_guard<std::mutex> guard(m_pState->lock);
    strFolder = m_pState->script.strTempFolder;
    // An empty scripted folder falls back to the host's UTF-8 folder, converted to UTF-16.
    if (strFolder.empty()) strFolder = platform::FromUtf8(m_pState->script.strHostTempFolder);
  }
  CopyToBuffer(strFolder, pBuffer, nLength);
  // Returns Z_OK even when the buffer is null or too small; the text is then left unwritten or
  // cut.
  return Z_OK;
}

HostFileProperties::HostFileProperties(std::shared_ptr<HostState> pState, uint32_t nDownloadID)
    : HostObject(std::move(pState)), m_nDownloadID(nDownloadID) {
  AddView<IFileProperties>(IID_FileProperties, this);
}

int32_t HostFileProperties::GetState() {
  Record("GetState", {Num(m_nDownloadID)});
  std::lock_guard<std::mutex> guard(m_pState->lock);
  auto it = m_pState->script.downloadStates.find(m_nDownloadID);
  // A download number without a scripted state answers -1.
  return it == m_pState->script.downloadStates.end() ? -1 : it->second;
}

HostDownloadCommands::HostDownloadCommands(std::shared_ptr<HostState> pState) : HostObject(std::move(pState)) {
  AddView<IDownloadCommands>(IID_DownloadCommands, this);
}

ZRESULT HostDownloadCommands::RequestNewURL(const char16_t* pURL) {
  // This and the other plain notifications below only record their arguments and return Z_OK; null
  // texts are recorded as monostate.
  Record("RequestNewURL", {TextArg(pURL)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::RequestNewUrlXml(const char16_t* pXml) {
  Record("RequestNewUrlXml", {TextArg(pXml)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::DownloadBlocked(uint32_t nID, const char16_t* pText, int32_t nRetryTime) {
  Record("DownloadBlocked", {Num(nID), TextArg(pText), Num(nRetryTime)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::DownloadError(uint32_t nID, int32_t nKind, int32_t nError, const char16_t* pText,
                                            int32_t nRetryTime) {
  Record("DownloadError", {Num(nID), Num(nKind), Num(nError), TextArg(pText), Num(nRetryTime)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::UpdateDownloadStatus(uint32_t nID, const char16_t* pText) {
  Record("UpdateDownloadStatus", {Num(nID), TextArg(pText)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::UpdateDownloadWaitTime(uint32_t nID, int32_t nWaitTime) {
  Record("UpdateDownloadWaitTime", {Num(nID), Num(nWaitTime)});
  return Z_OK;
}

eCaptchaResult HostDownloadCommands::HandleCaptcha(uint32_t nID, const char16_t* pImageURL, char16_t* pAnswer,
                                                   int32_t nAnswerLength, int32_t nReload) {
  Record("HandleCaptcha", {Num(nID), TextArg(pImageURL), Ptr(pAnswer), Num(nAnswerLength), Num(nReload)});
  // The handler is copied under the lock and called without it, so it may call back into the host.
  decltype(HostScript::captchaHandler) handler;
  {
    std::lock_guard<std::mutex> guard(m_pState->lock);
    handler = m_pState->script.captchaHandler;
  }
  if (handler) {
    std::u16string strAnswer;
    // A null image URL reaches the handler as an empty text.
    const eCaptchaResult nResult = handler(nID, pImageURL != nullptr ? pImageURL : u"", nReload, strAnswer);
    // The handler's answer is cut to fit the caller's buffer, and its result is returned
    // unchanged.
    CopyToBuffer(strAnswer, pAnswer, nAnswerLength);
    return nResult;
  }
  // Without a handler, the scripted answer and result are used, read under the lock.
  std::lock_guard<std::mutex> guard(m_pState->lock);
  CopyToBuffer(m_pState->script.strCaptchaAnswer, pAnswer, nAnswerLength);
  return m_pState->script.nCaptchaResult;
}

ZRESULT HostDownloadCommands::UpdateDownloadInfo(uint32_t nID, const char16_t* pXml) {
  Record("UpdateDownloadInfo", {Num(nID), TextArg(pXml)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::HandleUrlListXml(const char16_t* pXml) {
  Record("HandleUrlListXml", {TextArg(pXml)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::SendFileInformation(const char16_t* pXml) {
  Record("SendFileInformation", {TextArg(pXml)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::ReportToServer(const char16_t* pReportURL, const char16_t* pText) {
  Record("ReportToServer", {TextArg(pReportURL), TextArg(pText)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::SendBrowserSnapshot(const char16_t* pText) {
  Record("SendBrowserSnapshot", {TextArg(pText)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::PremiumRequired(uint32_t nID, const char16_t* pText, int32_t nPremiumType,
                                              int32_t nRetryTime) {
  Record("PremiumRequired", {Num(nID), TextArg(pText), Num(nPremiumType), Num(nRetryTime)});
  return Z_OK;
}

ZRESULT HostDownloadCommands::UpdateAccountInfo(const char16_t* pZopsterID, const char16_t* pXml) {
  Record("UpdateAccountInfo", {TextArg(pZopsterID), TextArg(pXml)});
  return Z_OK;
}

}  // namespace zop::hostkit
