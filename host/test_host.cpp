/*
 * Runs a test host for the plug-in inside a per-process sandbox folder tree, which is built on
 * first use, exported to the environment and removed at exit. A TestHost fills a fresh interface
 * registry with host objects that share one HostState. It publishes that registry as the single
 * process-wide one that the exported LoadFactory hands the plug-in, and withdraws it on
 * destruction. PluginModule opens the module with dlopen and resolves its three entry points.
 * LoadPlugin must run before InitPlugin; afterwards the accessors read what the plug-in handed
 * over, under the state's lock.
 */
#include "host/test_host.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "host/host_objects.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/server_settings.h"
#include "plugin/interface_factory.h"
#include "zop/iids.h"

namespace zop::testhost {
namespace {

// The registry the exported LoadFactory hands out: the current TestHost's.
std::mutex g_registryLock;
// Written only by the TestHost constructor and destructor, both under g_registryLock. LoadFactory
// reads it under the same lock, so a plug-in asking while no TestHost is alive gets Z_FAIL.
IInterfaceFactory* g_pRegistry = nullptr;

// A sandboxed test host keeps the plug-in off the network: every load scan
// ends with an update run, and its servers now answer "connection refused" at
// once. Tests that serve updates write their own addresses over these.
void PointServersAtClosedPort() {
  platform::UniqueKey key;
  // The key is created if absent, so the values land even in a sandbox store that has never held
  // these settings. A nonzero result leaves the settings untouched.
  if (platform::RegCreateKeyEx(HKEY_CURRENT_USER, kServerSettingsKey, platform::KEY_ALL_ACCESS, key.put(),
                               nullptr) != 0) {
    return;
  }
  const std::u16string strClosed = u"http://127.0.0.1:9";
  for (const char16_t* pName : {u"UpdateServer", u"SecureServer", u"ReportServer"}) {
    // The byte count leaves out the terminator: the address has 18 characters, so 36 bytes are
    // written.
    platform::RegSetValueEx(key.get(), pName, platform::REG_SZ, reinterpret_cast<const uint8_t*>(strClosed.c_str()),
                            static_cast<uint32_t>(strClosed.size() * sizeof(char16_t)));
  }
}

// Registered with atexit by MakeSandbox. When ZOP_KEEP_SANDBOX is set, the whole tree stays behind
// for inspection.
void RemoveSandbox() {
  if (std::getenv("ZOP_KEEP_SANDBOX") != nullptr) return;
  // The error_code overload makes a failed removal silent instead of throwing while the process
  // exits.
  std::error_code ec;
  std::filesystem::remove_all(ProcessSandbox().strRoot, ec);
}

Sandbox MakeSandbox() {
  Sandbox s;
  // mkdtemp replaces the six trailing X characters in place, so the template string itself becomes
  // the unique root path. data() gives it the writable buffer it needs.
  std::string strTemplate = (std::filesystem::temp_directory_path() / "zoptesthost.XXXXXX").string();
  // No test can run without a sandbox, so failing to create the root ends the process.
  if (::mkdtemp(strTemplate.data()) == nullptr) std::abort();
  s.strRoot = strTemplate;
  s.strRegistry = s.strRoot + "/registry";
  s.strTrace = s.strRoot + "/trace";
  s.strTemp = s.strRoot + "/temp";
  // Every folder the environment variables below point at exists before any of them is exported.
  for (const char* pSub : {"/registry", "/trace", "/temp", "/config", "/data", "/shared-documents"}) {
    std::filesystem::create_directories(s.strRoot + pSub);
  }
  // A real host (zophost) keeps the user's registry store and folders; the
  // sandbox then only holds the trace and temporary files.
  const int bOverwrite = std::getenv("ZOP_HOST_KEEP_ENVIRONMENT") != nullptr ? 0 : 1;
  ::setenv("ZOP_REGISTRY_DIR", s.strRegistry.c_str(), bOverwrite);
  ::setenv("XDG_CONFIG_HOME", (s.strRoot + "/config").c_str(), bOverwrite);
  ::setenv("XDG_DATA_HOME", (s.strRoot + "/data").c_str(), bOverwrite);
  ::setenv("ZOP_SHARED_DOCUMENTS", (s.strRoot + "/shared-documents").c_str(), bOverwrite);
  // Runs only after ZOP_REGISTRY_DIR points at the sandbox, so the server values are written into
  // the sandbox store. A kept environment leaves the user's own settings alone.
  if (bOverwrite) PointServersAtClosedPort();
  // Registered once, because ProcessSandbox builds the sandbox only on its first call.
  std::atexit(RemoveSandbox);
  return s;
}

// Constructs T from the forwarded arguments, here the shared state, and adds it to the registry
// under iid.
template <class T, class... A>
void Register(IInterfaceFactory* pRegistry, const GUID& iid, A&&... args) {
  pRegistry->AddInterface(iid, new T(std::forward<A>(args)...));
}

}  // namespace

// Never destroyed: the removal at exit still needs it.
const Sandbox& ProcessSandbox() {
  // A function-local static is initialised once, even under concurrent first calls, so MakeSandbox
  // runs once per process.
  static const Sandbox* const pSandbox = new Sandbox(MakeSandbox());
  return *pSandbox;
}

// ZOP_PLUGIN_MODULE, when set, overrides the build-time path.
std::string DefaultPluginPath() {
  if (const char* p = std::getenv("ZOP_PLUGIN_MODULE")) return p;
  return ZOP_TESTHOST_PLUGIN_PATH;
}

// While a module is loaded, a further call returns Z_OK without looking at strPath.
ZRESULT PluginModule::Load(const std::string& strPath) {
  if (m_hModule != nullptr) return Z_OK;
  // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
  // mid-call. RTLD_LOCAL keeps the module's symbols out of the global namespace.
  m_hModule = ::dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_hModule == nullptr) {
    const char* pError = ::dlerror();
    m_strError = pError != nullptr ? pError : "dlopen failed";
    return Z_FAIL;
  }
  pLoadFactory = reinterpret_cast<LoadFactoryFn>(::dlsym(m_hModule, kLoadFactoryName));
  pReleaseFactory = reinterpret_cast<ReleaseFactoryFn>(::dlsym(m_hModule, kReleaseFactoryName));
  pInitPlugin = reinterpret_cast<InitPluginFn>(::dlsym(m_hModule, kInitPluginName));
  if (pLoadFactory == nullptr || pReleaseFactory == nullptr || pInitPlugin == nullptr) {
    m_strError = "the module lacks an entry point";
    return Z_FAIL;
  }
  return Z_OK;
}

// Returns false when nothing is loaded or dlclose fails. The handle and pointers are cleared
// either way, so InitPlugin then answers Z_FAIL.
bool PluginModule::Unload() {
  if (m_hModule == nullptr) return false;
  const bool bClosed = ::dlclose(m_hModule) == 0;
  m_hModule = nullptr;
  pLoadFactory = nullptr;
  pReleaseFactory = nullptr;
  pInitPlugin = nullptr;
  return bClosed;
}

// Called first so the environment already points at the sandbox before any host object or the
// plug-in touches the registry store or folders.
TestHost::TestHost(HostScript script) : m_pState(std::make_shared<HostState>()) {
  ProcessSandbox();
  m_pState->script = std::move(script);
  auto* pRegistry = new CInterfaceFactory();
  // This reference is the one the destructor releases; each LoadFactory call adds its own.
  pRegistry->AddRef();
  const HostScript& s = m_pState->script;
  // Each interface is registered only when its script flag is set, so a script can withhold any of
  // the five.
  if (s.interfaces.bPluginFactory) Register<HostPluginFactory>(pRegistry, IID_PluginFactory, m_pState);
  if (s.interfaces.bZopstersFactory) Register<HostZopstersFactory>(pRegistry, IID_ZopstersFactory, m_pState);
  if (s.interfaces.bRegistryData) Register<HostRegistryData>(pRegistry, IID_RegistryData, m_pState);
  if (s.interfaces.bConfigMgr) Register<HostConfigMgr>(pRegistry, IID_ConfigMgr, m_pState);
  if (s.interfaces.bDownloadCommands) Register<HostDownloadCommands>(pRegistry, IID_DownloadCommands, m_pState);
  // One IFileProperties per scripted download, registered under its download number;
  // SetDownloadState keeps this set in step later.
  for (const auto& [nID, nState] : s.downloadStates) {
    pRegistry->AddInterfaceByID(IID_FileProperties, new HostFileProperties(m_pState, nID), nID);
  }
  std::lock_guard<std::mutex> lock(g_registryLock);
  if (g_pRegistry != nullptr) std::abort();  // one TestHost at a time
  g_pRegistry = pRegistry;
}

// Withdraws the registry under the lock first, so LoadFactory can no longer hand it out. It then
// lets the state release what it holds, and only then drops the constructor's reference.
TestHost::~TestHost() {
  IInterfaceFactory* pRegistry = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    pRegistry = std::exchange(g_pRegistry, nullptr);
  }
  m_pState->ReleaseHeld();
  if (pRegistry != nullptr) pRegistry->Release();
}

Journal& TestHost::GetJournal() { return m_pState->journal; }

// Reads the process-wide slot, so it answers null once the TestHost has been destroyed.
IInterfaceFactory* TestHost::Registry() {
  std::lock_guard<std::mutex> lock(g_registryLock);
  return g_pRegistry;
}

// The handle is copied into the shared state even on failure. Host objects then see null after a
// failed dlopen, or the open handle when only an entry point was missing.
ZRESULT TestHost::LoadPlugin(const std::string& strPath) {
  const ZRESULT nResult = m_module.Load(strPath);
  std::lock_guard<std::mutex> guard(m_pState->lock);
  m_pState->hPluginModule = m_module.Handle();
  return nResult;
}

// Z_FAIL when no InitPlugin entry point was resolved; otherwise whatever the plug-in's own
// InitPlugin returns.
ZRESULT TestHost::InitPlugin() { return m_module.pInitPlugin == nullptr ? Z_FAIL : m_module.pInitPlugin(); }

// Null until the plug-in has handed the object over; the lock guards only the read of the pointer.
IZopstersPlugin* TestHost::Plugin() const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  return m_pState->pPlugin;
}

IPluginInfo* TestHost::PluginInfo() const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  return m_pState->pInfo;
}

IPluginLog* TestHost::PluginLog() const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  return m_pState->pLog;
}

// Copies the identifiers under the lock so callers can iterate without holding it.
std::vector<std::u16string> TestHost::ZopsterIDs() const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  std::vector<std::u16string> ids;
  for (const auto& [id, p] : m_pState->zopsters) ids.push_back(id);
  return ids;
}

IZopster* TestHost::Zopster(const std::u16string& strZopsterID) const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  auto it = m_pState->zopsters.find(strZopsterID);
  return it == m_pState->zopsters.end() ? nullptr : it->second;
}

// nullopt when the plug-in never set a value under strName.
std::optional<int64_t> TestHost::Int64Value(const std::u16string& strName) const {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  auto it = m_pState->int64Values.find(strName);
  if (it == m_pState->int64Values.end()) return std::nullopt;
  return it->second;
}

void TestHost::SetDword(const std::u16string& strSubKey, const std::u16string& strName,
                        std::optional<uint32_t> value) {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  // A sub-key u"A" and name u"B" give the key u"A\B". An empty optional erases that entry.
  const std::u16string strKey = strSubKey + u"\\" + strName;
  if (value) {
    m_pState->script.dwordValues[strKey] = *value;
  } else {
    m_pState->script.dwordValues.erase(strKey);
  }
}

void TestHost::SetCaptcha(const std::u16string& strAnswer, eCaptchaResult nResult) {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  m_pState->script.strCaptchaAnswer = strAnswer;
  m_pState->script.nCaptchaResult = nResult;
}

void TestHost::SetTempFolder(const std::u16string& strFolder) {
  std::lock_guard<std::mutex> guard(m_pState->lock);
  m_pState->script.strTempFolder = strFolder;
}

// The registry is fetched before the state lock is taken, so the two locks are never held
// together.
void TestHost::SetDownloadState(uint32_t nDownloadID, std::optional<int32_t> state) {
  IInterfaceFactory* pRegistry = Registry();
  bool bKnown = false;
  {
    std::lock_guard<std::mutex> guard(m_pState->lock);
    auto& states = m_pState->script.downloadStates;
    // bKnown is the state before this call. For example, download 7 unknown with state 2 is stored
    // and gets an object registered. A later nullopt erases it and removes the object. Changing a
    // known state only updates the map.
    bKnown = states.count(nDownloadID) != 0;
    if (state) {
      states[nDownloadID] = *state;
    } else {
      states.erase(nDownloadID);
    }
  }
  // Once the registry is gone, only the script changes.
  if (pRegistry == nullptr) return;
  if (state && !bKnown) {
    pRegistry->AddInterfaceByID(IID_FileProperties, new HostFileProperties(m_pState, nDownloadID), nDownloadID);
  } else if (!state && bKnown) {
    pRegistry->RemoveInterfaceByID(IID_FileProperties, nDownloadID);
  }
}

std::u16string TestHost::TraceFilePath() const {
  IPluginLog* pLog = PluginLog();
  if (pLog == nullptr) return {};
  // The zero-filled buffer keeps the result terminated if nothing is written, and the returned
  // string stops at the first zero.
  char16_t szPath[4096] = {};
  pLog->GetTraceFilePathW(szPath, 4096);
  return szPath;
}

// Empty when there is no log object or no path. A file that cannot be opened yields empty content
// too, since its buffer supplies no characters.
std::string TestHost::ReadTrace() const {
  const std::u16string strPath = TraceFilePath();
  if (strPath.empty()) return {};
  std::ifstream file(platform::ToUtf8(strPath), std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace zop::testhost

// The host's registry, looked up by the plug-in in the main program. Every
// executable linking this library exports these two functions.
extern "C" __attribute__((visibility("default"))) zop::ZRESULT LoadFactory(void** ppFactory) {
  // AddRef happens under the lock, so the destructor cannot release the registry between the read
  // and the new reference. The caller gives the reference back through ReleaseFactory.
  if (ppFactory == nullptr) return zop::Z_FAIL;
  std::lock_guard<std::mutex> lock(zop::testhost::g_registryLock);
  zop::IInterfaceFactory* pRegistry = zop::testhost::g_pRegistry;
  if (pRegistry == nullptr) return zop::Z_FAIL;
  pRegistry->AddRef();
  *ppFactory = pRegistry;
  return zop::Z_OK;
}

extern "C" __attribute__((visibility("default"))) zop::ZRESULT ReleaseFactory(void* pFactory) {
  // Drops one reference taken by LoadFactory; a null pointer is refused with Z_FAIL.
  if (pFactory == nullptr) return zop::Z_FAIL;
  static_cast<zop::IInterfaceFactory*>(pFactory)->Release();
  return zop::Z_OK;
}
