/*
 * Implements the host kit's Host and PluginModule. Each Host builds its own interface registry of
 * host objects that share one HostState. Only a Host created while the process-wide slot is empty
 * is served to the plug-in through the exported LoadFactory; others keep their registries private.
 * PluginModule opens the module with dlopen and resolves its entry points. LoadPlugin must precede
 * InitPlugin, and what the plug-in hands over is later read from the shared state under its lock.
 */
#include "hostkit/host.h"

#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "boundary/interface_factory.h"
#include "hostkit/host_objects.h"
#include "platform/text.h"
#include "zop/iids.h"

namespace zop::hostkit {
namespace {

// The registry the exported LoadFactory hands out: the serving Host's.
std::mutex g_registryLock;
// Set only when empty, so a Host created while another is served stays private. It never takes
// over, even after the served one is gone.
IInterfaceFactory* g_pRegistry = nullptr;

template <class T, class... A>
void Register(IInterfaceFactory* pRegistry, const GUID& iid, A&&... args) {
  pRegistry->AddInterface(iid, new T(std::forward<A>(args)...));
}

}  // namespace

ZRESULT PluginModule::Load(const std::string& strPath) {
  // Repeated calls on a loaded module return Z_OK and ignore the new path.
  if (m_hModule != nullptr) return Z_OK;
  // RTLD_NOW surfaces unresolved symbols here rather than at first use; RTLD_LOCAL keeps the
  // module's symbols private to it.
  m_hModule = ::dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_hModule == nullptr) {
    const char* pError = ::dlerror();
    m_strError = pError != nullptr ? pError : "dlopen failed";
    return Z_FAIL;
  }
  pLoadFactory = reinterpret_cast<LoadFactoryFn>(::dlsym(m_hModule, kLoadFactoryName));
  pReleaseFactory = reinterpret_cast<ReleaseFactoryFn>(::dlsym(m_hModule, kReleaseFactoryName));
  pInitPlugin = reinterpret_cast<InitPluginFn>(::dlsym(m_hModule, kInitPluginName));
  // Each of the three entry points must resolve; the error text then explains the Z_FAIL.
  if (pLoadFactory == nullptr || pReleaseFactory == nullptr || pInitPlugin == nullptr) {
    m_strError = "the module lacks an entry point";
    return Z_FAIL;
  }
  return Z_OK;
}

bool PluginModule::Unload() {
  if (m_hModule == nullptr) return false;
  // The handle and pointers are cleared even if dlclose fails, and the result reports whether it
  // succeeded.
  const bool bClosed = ::dlclose(m_hModule) == 0;
  m_hModule = nullptr;
  pLoadFactory = nullptr;
  pReleaseFactory = nullptr;
  pInitPlugin = nullptr;
  return bClosed;
}

Host::Host(HostScript script) : m_pState(std::make_shared<HostState>()) {
  m_pState->script = std::move(script);
  auto* pRegistry = new CInterfaceFactory();
  // Released in the destructor; each LoadFactory call adds a reference of its own.
  pRegistry->AddRef();
  const HostScript& s = m_pState->script;
  if (s.interfaces.bPluginFactory) Register<HostPluginFactory>(pRegistry, IID_PluginFactory, m_pState);
  if (s.interfaces.bZopstersFactory) Register<HostZopstersFactory>(pRegistry, IID_ZopstersFactory, m_pState);
  if (s.interfaces.bRegistryData) Register<HostRegistryData>(pRegistry, IID_RegistryData, m_pState);
  if (s.interfaces.bConfigMgr) Register<HostConfigMgr>(pRegistry, IID_ConfigMgr, m_pState);
  if (s.interfaces.bDownloadCommands) Register<HostDownloadCommands>(pRegistry, IID_DownloadCommands, m_pState);
  // One per-download object for each scripted download number, which SetDownloadState later adds
  // or removes.
  for (const auto& [nID, nState] : s.downloadStates) {
    pRegistry->AddInterfaceByID(IID_FileProperties, new HostFileProperties(m_pState, nID), nID);
  }
  m_pRegistry = pRegistry;
  std::lock_guard<std::mutex> lock(g_registryLock);
  // The first registry to arrive while none is published becomes the served one.
  if (g_pRegistry == nullptr) g_pRegistry = pRegistry;
}

Host::~Host() {
  IInterfaceFactory* pRegistry = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    pRegistry = std::exchange(m_pRegistry, nullptr);
    // Only the served Host empties the slot, so destroying a private Host leaves the served
    // registry published.
    if (g_pRegistry == pRegistry) g_pRegistry = nullptr;
  }
  // The state lets go of what it holds before the registry reference is dropped.
  m_pState->ReleaseHeld();
  if (pRegistry != nullptr) pRegistry->Release();
}

// True exactly while a registry is published in the slot, whichever Host owns it.
bool Host::Exists() {
  std::lock_guard<std::mutex> lock(g_registryLock);
  return g_pRegistry != nullptr;
}

Journal& Host::GetJournal() { return m_pState->journal; }

IInterfaceFactory* Host::Registry() {
  std::lock_guard<std::mutex> lock(g_registryLock);
  // This Host's own registry, whether served or private; null once destruction has begun.
  return m_pRegistry;
}

ZRESULT Host::LoadPlugin(const std::string& strPath) {
  // The handle is stored even after a failed load, so host objects see null or the open handle.
  const ZRESULT nResult = m_module.Load(strPath);
  std::lock_guard<std::mutex> guard(m_pState->lock);
  m_pState->hPluginModule = m_module.Handle();
  return nResult;
}

ZRESULT Host::InitPlugin() { return m_module.pInitPlugin == nullptr ? Z_FAIL : m_module.pInitPlugin(); }

IZopstersPlugin* Host::Plugin() const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  return m_pState->pPlugin;
}

IPluginInfo* Host::PluginInfo() const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  return m_pState->pInfo;
}

IPluginLog* Host::PluginLog() const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  return m_pState->pLog;
}

std::vector<std::u16string> Host::ZopsterIDs() const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  std::vector<std::u16string> ids;
  for (const auto& [id, p] : m_pState->zopsters) ids.push_back(id);
  return ids;
}

IZopster* Host::Zopster(const std::u16string& strZopsterID) const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  auto it = m_pState->zopsters.find(strZopsterID);
  return it == m_pState->zopsters.end() ? nullptr : it->second;
}

std::optional<int64_t> Host::Int64Value(const std::u16string& strName) const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  auto it = m_pState->int64Values.find(strName);
  if (it == m_pState->int64Values.end()) return std::nullopt;
  return it->second;
}

void Host::SetDword(const std::u16string& strSubKey, const std::u16string& strName, std::optional<uint32_t> value) {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  const std::u16string strKey = strSubKey + u"\\" + strName;
  if (value) {
    m_pState->script.dwordValues[strKey] = *value;
  } else {
    m_pState->script.dwordValues.erase(strKey);
  }
}

void Host::SetCaptcha(const std::u16string& strAnswer, eCaptchaResult nResult) {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  m_pState->script.strCaptchaAnswer = strAnswer;
  m_pState->script.nCaptchaResult = nResult;
}

void Host::SetTempFolder(const std::u16string& strFolder) {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  m_pState->script.strTempFolder = strFolder;
}

void Host::SetDownloadState(uint32_t nDownloadID, std::optional<int32_t> state) {
  // Fetched before the state lock, so the kit's registry lock and the state lock are never held at
  // once.
  IInterfaceFactory* pRegistry = Registry();
  bool bKnown = false;
  {
    std::lock_guard<std::mutex> guard(m_pState->lock);
    auto& states = m_pState->script.downloadStates;
    // The state before this call decides whether a per-download object must be registered,
    // removed, or left alone.
    bKnown = states.count(nDownloadID) != 0;
    if (state) {
      states[nDownloadID] = *state;
    } else {
      states.erase(nDownloadID);
    }
  }
  if (pRegistry == nullptr) return;
  if (state && !bKnown) {
    pRegistry->AddInterfaceByID(IID_FileProperties, new HostFileProperties(m_pState, nDownloadID), nDownloadID);
  } else if (!state && bKnown) {
    pRegistry->RemoveInterfaceByID(IID_FileProperties, nDownloadID);
  }
}

std::u16string Host::TraceFilePath() const {
  IPluginLog* pLog = PluginLog();
  if (pLog == nullptr) return {};
  // Zero-filled so an unwritten buffer still reads as an empty path.
  char16_t szPath[4096] = {};
  pLog->GetTraceFilePathW(szPath, 4096);
  return szPath;
}

std::string Host::ReadTrace() const {
  const std::u16string strPath = TraceFilePath();
  if (strPath.empty()) return {};
  // A file that cannot be opened yields an empty string.
  std::ifstream file(platform::ToUtf8(strPath), std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace zop::hostkit

// The host's registry, looked up by the plug-in in the main program. Every
// executable linking this library exports these two functions.
extern "C" __attribute__((visibility("default"))) zop::ZRESULT LoadFactory(void** ppFactory) {
  if (ppFactory == nullptr) return zop::Z_FAIL;
  // The reference is added under the lock, so the served Host's destructor cannot release the
  // registry in between.
  std::lock_guard<std::mutex> lock(zop::hostkit::g_registryLock);
  zop::IInterfaceFactory* pRegistry = zop::hostkit::g_pRegistry;
  if (pRegistry == nullptr) return zop::Z_FAIL;
  pRegistry->AddRef();
  *ppFactory = pRegistry;
  return zop::Z_OK;
}

extern "C" __attribute__((visibility("default"))) zop::ZRESULT ReleaseFactory(void* pFactory) {
  // Gives back one reference taken by LoadFactory; null is refused.
  if (pFactory == nullptr) return zop::Z_FAIL;
  static_cast<zop::IInterfaceFactory*>(pFactory)->Release();
  return zop::Z_OK;
}
