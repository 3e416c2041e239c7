#include "manager/zopsters_manager_impl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mono/jit/jit.h>
#include <openssl/evp.h>

#include <climits>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "callbacks/helper_launcher.h"
#include "callbacks/zop_bridge.h"
#include "manager/compile_ahead.h"
#include "manager/compiler.h"
#include "manager/managed_runtime.h"
#include "manager/source_decoding.h"
#include "manager/zop_interface_calls.h"
#include "manager/zop_interface_native.h"
#include "manager/zopster_adapter.h"
#include "manager/zopster_calls.h"
#include "manager/zopster_host_side.h"
#include "manager/zopsters_isolation.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "boundary/guid.h"
#include "support/plugin_layout.h"
#include "update/update_run.h"

namespace zop {

namespace {

namespace fs = std::filesystem;
using managed::GcHandle;
using managed::ManagedValue;

using ZopsterRef = std::shared_ptr<const GcHandle>;

// Lets the zopster table be searched with a borrowed identifier: a host's
// query then costs no copy of it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view text) const noexcept { return std::hash<std::u16string_view>{}(text); }
};

// Every table of the manager, process-wide. Callers copy what they need under
// the lock and work outside it: a zopster reference is a shared pointer, so a
// map entry replaced by a new scan stays alive for calls still using it.
struct Tables {
  std::mutex csTables;
  fs::path pluginFolder;  // without the trailing separator
  std::unordered_map<std::u16string, ZopsterRef, TextHash, std::equal_to<>> ZopstersMap;  // identifier -> zopster
  std::unordered_map<std::u16string, std::u16string> InitZopstersMap;  // lower-cased path -> host's identifier
  std::unordered_map<std::u16string, std::u16string> VersionsMap;      // identifier -> version
  std::map<std::string, std::u16string> DownloadIconsMap;              // icon path -> URL
  std::unordered_map<std::string, std::string> DllNamesMap;            // zopster name -> copy of its newest load
  // Lower-cased source path -> identifier its newest successful load gave,
  // and the zopsters of the previous scan while a scan runs: a source whose
  // recompile fails keeps the zopster it had.
  std::unordered_map<std::u16string, std::u16string> SourceIDs;
  std::unordered_map<std::u16string, ZopsterRef, TextHash, std::equal_to<>> ScanPrevious;
  bool bLoadedZopsters = false;
  std::shared_ptr<const CBlowFish> m_blowFish;
  // Set in the zopster host only (manager/zopster_host_side.h).
  managed::CompilerRoad road = managed::CompilerRoad::Workers;
  hostside::Sinks sinks;
  hostside::LibraryPlacement placement;
  // In the plug-in in isolation mode: the libraries named for the zopster
  // host's compiles and not yet placed (library name -> zopster name).
  std::map<std::string, std::string> reservedLibraries;
  std::function<bool(const fs::path&)> loadObserver;
  std::function<std::optional<int>(const std::string&)> downloadEndObserver;
};

// Never destroyed: threads of the manager and zopster threads may outlive the
// module object, and the zopster objects live as long as the runtime does.
Tables& T() {
  static Tables* tables = new Tables;
  return *tables;
}

fs::path PluginFolder() {
  std::lock_guard guard(T().csTables);
  return T().pluginFolder;
}

std::u16string LowerPath(const fs::path& p) { return platform::ToLower(platform::FromUtf8(p.string())); }

std::string WithSlash(const fs::path& p) {
  std::string s = p.string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// The host loads this module with local scope, and the runtime library with
// it; the runtime's own native helper (file and socket calls of the class
// library) binds to the runtime's symbols through the global scope, so the
// runtime library is promoted there before it starts.
void PromoteRuntimeLibrary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&mono_jit_init_version), &info) == 0 || info.dli_fname == nullptr) return;
  ::dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);  // the reference is kept for the process
}

// The runtime starts on the first thread that needs it; the bridge's callback
// table is installed with it, once.
bool EnsureRuntime() {
  static std::once_flag bridgeInstalled;
  static std::once_flag promoted;
  std::call_once(promoted, PromoteRuntimeLibrary);
  if (!managed::StartRuntime(PluginFolder())) return false;
  std::call_once(bridgeInstalled, [] {
    InstallBridgeCallbacks();
    managed::LockLibrariesLoadedFrom(PluginFolder());
  });
  return true;
}

// The one lookup of a loaded zopster by identifier (the key as the zopster
// returned it, upper-cased); null when none is loaded under it.
ZopsterRef Find(std::u16string_view ZopsterID) {
  Tables& t = T();
  std::lock_guard guard(t.csTables);
  auto it = t.ZopstersMap.find(ZopsterID);
  return it == t.ZopstersMap.end() ? nullptr : it->second;
}

// What a zopster thread asks for when it starts: the zopster as the map holds
// it then (a scan may have replaced or dropped it meanwhile).
managed::ZopsterLookup LookupOf(std::u16string_view ZopsterID) {
  return [id = std::u16string(ZopsterID)]() -> GcHandle {
    ZopsterRef ref = Find(id);
    if (!ref) return GcHandle();
    managed::GcUnsafeScope unsafe;
    return GcHandle(ref->Target());
  };
}

bool MatchesNoCase(const char* pattern, const std::string& name) {
  return ::fnmatch(pattern, name.c_str(), FNM_CASEFOLD) == 0;
}

// Regular files of a folder whose names match the pattern, in listing order.
std::vector<fs::path> ListFiles(const fs::path& folder, const char* pattern) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && MatchesNoCase(pattern, it->path().filename().string())) {
      found.push_back(it->path());
    }
  }
  return found;
}

constexpr const char* kSourcePattern = "*.*cs";
// A copy that a process holds loaded is in use and stays (the zopster it
// serves may be the newest compile of its name); it goes at a later scan.
void DeleteStaleCopies(const fs::path& folder) {
  for (const fs::path& copy : ListFiles(folder, layout::kCopyPattern)) managed::RemoveUnlessInUse(copy);
}

// A waiting tools library replaces the current one, unless the current one is
// in use; any failure leaves things for the next scan.
void SwapToolsLibrary() {
  const fs::path update = ZopstersManager::GetRevividAzadoTempPath();
  const fs::path tools = ZopstersManager::GetRevividAzadoPath();
  std::error_code ec;
  if (!fs::exists(update, ec)) return;
  if (fs::exists(tools, ec) && !managed::IsLibraryWritable(tools)) return;
  if (!fs::remove(tools, ec) && ec) return;
  if (!fs::copy_file(update, tools, fs::copy_options::none, ec)) return;
  fs::remove(update, ec);
}

// The helper runs the library of the newest successful load: a copy, or
// the zopster's own library again.
void RecordLibrary(const std::string& name, const std::string& library) {
  std::lock_guard guard(T().csTables);
  if (library == name) {
    T().DllNamesMap.erase(name);
  } else {
    T().DllNamesMap[name] = library;
  }
}

managed::CompileContext MakeCompileContext() {
  managed::CompileContext c;
  {
    std::lock_guard guard(T().csTables);
    c.pluginFolder = T().pluginFolder;
    c.cipher = T().m_blowFish;
    c.road = T().road;
    c.reserveLibrary = T().placement.reserve;
    c.placeLibrary = T().placement.place;
    c.stagingFolder = T().placement.stagingFolder;
  }
  if (!c.cipher) c.cipher = std::make_shared<const CBlowFish>(MakeSourceCipher());
  c.trace = [](std::u16string_view line) { managed::TraceLog(line); };
  c.recordLibrary = RecordLibrary;
  c.isPreRegistered = [](const fs::path& source) {
    std::lock_guard guard(T().csTables);
    return T().InitZopstersMap.count(LowerPath(source)) != 0;
  };
  return c;
}

std::optional<std::u16string> PreRegisteredID(const fs::path& source) {
  std::lock_guard guard(T().csTables);
  auto it = T().InitZopstersMap.find(LowerPath(source));
  if (it == T().InitZopstersMap.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// A zopster's answers to the metadata getters, in the order they are asked.
struct ZopsterMetadata {
  std::optional<std::u16string> name, version, regEx, tosLink, homepage, premiumPage;
  bool bUseCompatibleView = false;
  int32_t nMaxFree = 0, nMaxPremium = 0, nPremiumType = 0;
};

std::optional<std::u16string> TextOf(ManagedValue value) {
  if (value.kind != ManagedValue::Kind::Text) return std::nullopt;
  return std::move(value.text);
}

ManagedValue Ask(const GcHandle& zopster, std::u16string_view method) {
  return managed::InvokeMember(zopster, method, {});
}

std::optional<std::u16string> AskText(const GcHandle& zopster, std::u16string_view method) {
  return TextOf(Ask(zopster, method));
}

// False when a required value is missing or of another type: such a zopster
// is not registered.
bool AskMetadata(const GcHandle& z, ZopsterMetadata& m) {
  m.name = AskText(z, u"GetName");
  m.version = AskText(z, u"GetVersion");
  m.regEx = AskText(z, u"GetRegEx");
  m.tosLink = AskText(z, u"GetTOSLink");
  m.homepage = AskText(z, u"GetHomepage");
  m.premiumPage = AskText(z, u"GetPremiumPage");
  const ManagedValue compatible = Ask(z, u"IsUseCompatibleView");
  if (compatible.kind != ManagedValue::Kind::Bool) return false;
  m.bUseCompatibleView = compatible.boolean;
  for (auto [method, target] : {std::pair{u"GetMaxConcurrentFreeDownloads", &m.nMaxFree},
                                std::pair{u"GetMaxConcurrentPremiumDownloads", &m.nMaxPremium},
                                std::pair{u"GetPremiumType", &m.nPremiumType}}) {
    const ManagedValue v = Ask(z, method);
    if (v.kind != ManagedValue::Kind::Int32) return false;
    *target = v.integer;
  }
  return true;
}

const char16_t* Ptr(const std::optional<std::u16string>& text) { return text ? text->c_str() : nullptr; }

hostside::Sinks Sinks() {
  std::lock_guard guard(T().csTables);
  return T().sinks;
}

void Register(const std::u16string& id, const fs::path& source, const ZopsterMetadata& m) {
  const std::u16string path = platform::FromUtf8(source.string());
  const std::u16string icon = platform::FromUtf8(ZopstersManager::GetIconPath(source));
  CZopsterInfo info;
  info.pZopsterID = id.c_str();
  info.pName = Ptr(m.name);
  info.pVersion = Ptr(m.version);
  info.pRegEx = Ptr(m.regEx);
  info.pCSharpPath = path.c_str();
  info.pTOSLink = Ptr(m.tosLink);
  info.pHomepage = Ptr(m.homepage);
  info.pPremiumPage = Ptr(m.premiumPage);
  info.nMaxConcurrentFreeDownloads = m.nMaxFree;
  info.nMaxConcurrentPremiumDownloads = m.nMaxPremium;
  info.nPremiumType = m.nPremiumType;
  info.pIconPath = icon.c_str();
  info.bUseCompatibleView = m.bUseCompatibleView ? 1 : 0;
  const hostside::Sinks sinks = Sinks();
  if (sinks.registered) return sinks.registered(info);
  CZOPInterface().RegisterZopster(CreateZopsterAdapter(info));
}

// Writes through a temporary file so that a reader never sees half an icon.
bool WriteFileAtomically(const fs::path& target, const std::string& bytes) {
  const fs::path temp = target.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

void QueueIcon(const std::string& iconPath, std::u16string_view url) {
  std::lock_guard guard(T().csTables);
  T().DownloadIconsMap.emplace(iconPath, url);  // an icon already queued keeps its first URL
}

// The icon comes from the zopster's own bytes, or is queued for the update
// run to fetch. A buffer that is not Base64 is passed over like an empty one.
void ProvideIcon(const GcHandle& zopster, const fs::path& source, const std::optional<std::u16string>& homepage) {
  const std::string iconPath = ZopstersManager::GetIconPath(source);
  std::error_code ec;
  if (fs::exists(iconPath, ec)) return;
  if (auto buffer = AskText(zopster, u"GetIconBuffer"); buffer && !buffer->empty()) {
    if (auto bytes = DecodeBase64(*buffer); bytes && WriteFileAtomically(iconPath, *bytes)) return;
  }
  std::optional<std::u16string> url = AskText(zopster, u"GetIconURL");
  if (!url || url->empty()) return;
  if (*url == u"default") url = ZopstersManager::GetFaviconURL(homepage.value_or(u""));
  if (const hostside::Sinks sinks = Sinks(); sinks.iconQueued) return sinks.iconQueued(iconPath, *url);
  QueueIcon(iconPath, *url);
}

bool LoadWithoutAssembly(const fs::path& source, managed::AssemblyOutcome outcome) {
  const std::optional<std::u16string> id = PreRegisteredID(source);
  if (!id) return false;
  const std::u16string path = platform::FromUtf8(source.string());
  const hostside::Sinks sinks = Sinks();
  if (outcome == managed::AssemblyOutcome::Cached) {
    if (sinks.cached) {
      sinks.cached(*id, path);
    } else {
      CZOPInterface().RegisterZopster(CreateZopsterAdapter(id->c_str(), path.c_str()));
    }
  } else if (sinks.removed) {
    sinks.removed(*id);
  } else {
    CZOPInterface().RemoveZopster(id->c_str());
  }
  return true;
}

bool LoadFromAssembly(const fs::path& source, MonoAssembly* assembly) {
  GcHandle zopster;
  {
    managed::GcUnsafeScope unsafe;
    const std::string className = ZopstersManager::GetZopsterClassName(source);
    zopster = GcHandle(managed::CreateInstance(assembly, "ZopsterNamespace", className.c_str()));
  }
  if (!zopster) return false;

  const std::optional<std::u16string> idText = AskText(zopster, u"GetZopsterID");
  GUID guid{};
  if (!idText || !ParseGuidText(*idText, &guid) || guid == GUID{}) return false;
  const std::u16string id = platform::ToUpper(*idText);

  ZopsterMetadata metadata;
  if (!AskMetadata(zopster, metadata)) return false;
  auto ref = std::make_shared<const GcHandle>(std::move(zopster));
  {
    std::lock_guard guard(T().csTables);
    T().ZopstersMap[id] = ref;  // the newest load of an identifier wins
    T().SourceIDs[LowerPath(source)] = id;
  }
  Register(id, source, metadata);
  ZopstersManager::SetZopsterVersion(id, metadata.version.value_or(u""));
  ProvideIcon(*ref, source, metadata.homepage);
  return true;
}

// A source whose compile or load failed during a rescan: the zopster the
// previous scan had from it stays in use, unless something else has taken
// its identifier meanwhile.
void KeepPreviousZopster(const fs::path& source) {
  Tables& t = T();
  std::lock_guard guard(t.csTables);
  auto id = t.SourceIDs.find(LowerPath(source));
  if (id == t.SourceIDs.end()) return;
  auto previous = t.ScanPrevious.find(id->second);
  if (previous != t.ScanPrevious.end()) t.ZopstersMap.emplace(id->second, previous->second);
}

// A zopster that failed to load is not what the helper is to run: the
// library its newest successful load used is recorded again.
void RecordLibraryAgain(const std::string& name, const std::optional<std::string>& library) {
  std::lock_guard guard(T().csTables);
  if (library) {
    T().DllNamesMap[name] = *library;
  } else {
    T().DllNamesMap.erase(name);
  }
}

// pLibrary: loads that library file instead of compiling or loading the
// source's own library.
bool LoadZopsterFrom(const fs::path& CSharpPath, const managed::CompileContext& context,
                     const managed::BuiltLibrary* prebuilt, const fs::path* pLibrary = nullptr) noexcept {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(CSharpPath, ec)) return false;
    std::function<bool(const fs::path&)> observer;
    {
      std::lock_guard guard(T().csTables);
      observer = T().loadObserver;
    }
    if (observer && !observer(CSharpPath)) return false;
    managed::ThreadScope attached;
    if (!attached) return false;
    const std::string name = managed::ZopsterName(CSharpPath);
    const std::optional<std::string> recorded = ZopstersManager::GetDllCopyName(name);
    const managed::AssemblyResult result = pLibrary != nullptr
                                               ? managed::LoadZopsterLibrary(context, CSharpPath, *pLibrary)
                                               : managed::LoadZopsterAssembly(context, CSharpPath, prebuilt);
    if (result.outcome == managed::AssemblyOutcome::Failed) KeepPreviousZopster(CSharpPath);
    if (result.outcome != managed::AssemblyOutcome::Loaded) return LoadWithoutAssembly(CSharpPath, result.outcome);
    if (LoadFromAssembly(CSharpPath, result.assembly)) return true;
    RecordLibraryAgain(name, recorded);
    return false;
  } catch (...) {
    return false;
  }
}

// The stale sources are compiled ahead on the scan's compiler workers while
// the scan loads, in listing order; one zopster's failure does not stop it.
void ScanZopstersFolder() {
  const std::vector<fs::path> sources = ListFiles(ZopstersManager::GetZopstersFolder(), kSourcePattern);
  managed::CompilerPool pool(PluginFolder(), managed::CompilerPool::DefaultWorkers());
  managed::CompileContext context = MakeCompileContext();
  if (context.road == managed::CompilerRoad::Workers) context.pool = &pool;
  managed::CompileAhead ahead(context, sources);
  for (size_t i = 0; i < sources.size(); ++i) LoadZopsterFrom(sources[i], context, ahead.Take(i));
}

bool StartThread(std::function<void()> body) noexcept {
  try {
    std::thread([body = std::move(body)]() noexcept {
      try {
        body();
      } catch (...) {
      }
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

ZopstersManager::ZopstersManager(const fs::path& pluginFolder) {
  {
    std::lock_guard guard(T().csTables);
    T().pluginFolder = pluginFolder.lexically_normal();
    if (T().pluginFolder.has_filename() == false) T().pluginFolder = T().pluginFolder.parent_path();
  }
  StartWCFServer();
  std::error_code ec;
  fs::create_directories(GetIconsFolder(), ec);
  isolated::ReadMode();
}

ZopstersManager::~ZopstersManager() { isolated::Stop(); }

bool ZopstersManager::LoadZopsters() {
  if (isolated::Enabled()) return isolated::StartZopsterHost();
  return StartThread([] {
    // The turn is awaited before the thread joins the runtime: a thread of
    // the runtime blocked here would hold up the collector of the scan or
    // run it waits for.
    std::lock_guard turn(update::UpdateLock());
    if (!EnsureRuntime()) return ThreadCheckForUpdate(false);
    managed::ThreadScope attached;
    ThreadLoadZopsters();
  });
}

bool ZopstersManager::CheckForUpdate() {
  if (isolated::Enabled()) return StartThread([] { ZopstersManager::ThreadCheckForUpdate(); });
  return StartThread([] {
    std::lock_guard turn(update::UpdateLock());  // before joining the runtime, as above
    if (!EnsureRuntime()) return ZopstersManager::ThreadCheckForUpdate(false);
    managed::ThreadScope attached;
    ZopstersManager::ThreadCheckForUpdate();
  });
}

namespace {

// The load scan proper: every source of the zopsters folder loaded anew.
void ScanAll() {
  // A scan and update runs never overlap; the run at the scan's end takes
  // the same lock again on this thread.
  std::lock_guard scanning(update::UpdateLock());
  const fs::path folder = PluginFolder();
  decltype(Tables::ZopstersMap) previous;
  {
    std::lock_guard guard(T().csTables);
    previous.swap(T().ScanPrevious);  // empty unless an earlier scan broke off
    T().ScanPrevious.swap(T().ZopstersMap);
    T().m_blowFish = std::make_shared<const CBlowFish>(MakeSourceCipher());
  }
  previous.clear();  // handles are freed outside the lock
  managed::InstallAssemblyResolver(folder);
  DeleteStaleCopies(folder);
  SwapToolsLibrary();
  ScanZopstersFolder();
  {
    std::lock_guard guard(T().csTables);
    T().bLoadedZopsters = true;
    T().InitZopstersMap.clear();
    previous.swap(T().ScanPrevious);
  }
  previous.clear();  // handles are freed outside the lock
}

}  // namespace

void ZopstersManager::ThreadLoadZopsters() noexcept {
  try {
    // The update run at the scan's end follows it without a gap.
    std::lock_guard scanning(update::UpdateLock());
    ScanAll();
    ThreadCheckForUpdate();
  } catch (...) {
  }
}

bool ZopstersManager::LoadZopster(const std::u16string& strZopsterID, const std::u16string& strPath,
                                  const std::u16string& strVersion, bool bLoad) {
  try {
    const fs::path source = platform::ToUtf8(strPath);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return false;
    {
      std::lock_guard guard(T().csTables);
      if (!T().bLoadedZopsters) {
        T().VersionsMap[strZopsterID] = strVersion;
        if (!bLoad) T().InitZopstersMap.emplace(LowerPath(source), strZopsterID);  // the first one stays
        return true;
      }
    }
    if (!bLoad) return true;
    if (isolated::Enabled()) return isolated::Load(source);
    // Scans and update runs compile into the same outputs: the explicit load
    // waits its turn, before it joins the runtime.
    std::lock_guard turn(update::UpdateLock());
    return EnsureRuntime() && LoadZopster(source);
  } catch (...) {
    return false;
  }
}

bool ZopstersManager::LoadZopster(const fs::path& CSharpPath) noexcept {
  try {
    if (isolated::Enabled()) return isolated::Load(CSharpPath);
    return LoadZopsterFrom(CSharpPath, MakeCompileContext(), nullptr);
  } catch (...) {
    return false;
  }
}

bool ZopstersManager::LoadZopsterFromLibrary(const fs::path& CSharpPath, const fs::path& library) noexcept {
  try {
    if (isolated::Enabled()) return isolated::Load(CSharpPath);
    return LoadZopsterFrom(CSharpPath, MakeCompileContext(), nullptr, &library);
  } catch (...) {
    return false;
  }
}

void ZopstersManager::ReloadZopsters() noexcept {
  try {
    if (isolated::Enabled()) return isolated::Rescan();
    ScanZopstersFolder();
  } catch (...) {
  }
}

std::string ZopstersManager::GetAddonFolder() { return WithSlash(PluginFolder()); }
std::string ZopstersManager::GetZopstersBinFolder() { return GetAddonFolder(); }
std::string ZopstersManager::GetZopstersFolder() { return WithSlash(layout::ZopstersFolder(PluginFolder())); }
std::string ZopstersManager::GetIconsFolder() { return WithSlash(layout::IconsFolder(PluginFolder())); }
std::string ZopstersManager::GetZopsterDllPath(std::string_view ZopsterName) {
  return layout::ZopsterLibrary(GetZopstersBinFolder(), ZopsterName).string();
}
std::string ZopstersManager::GetRevividAzadoPath() { return GetAddonFolder() + layout::kToolsLibrary; }
std::string ZopstersManager::GetRevividAzadoTempPath() { return GetAddonFolder() + layout::kToolsLibraryUpdate; }
std::string ZopstersManager::GetDereverOrazorPath() { return GetAddonFolder() + layout::kHelper; }
std::string ZopstersManager::GetIconPath(const fs::path& CSharpPath) {
  return layout::IconPath(PluginFolder(), GetZopsterName(CSharpPath)).string();
}

std::string ZopstersManager::GetZopsterName(const fs::path& CSharpPath) { return CSharpPath.stem().string(); }

std::string ZopstersManager::GetZopsterClassName(const fs::path& CSharpPath) {
  std::string name = platform::ToUtf8(platform::ToLower(platform::FromUtf8(GetZopsterName(CSharpPath))));
  std::erase(name, '.');
  return name;
}

std::u16string ZopstersManager::GetFaviconURL(std::u16string_view Homepage) {
  std::u16string url(Homepage);
  if (!url.starts_with(u"http")) url.insert(0, u"http://");
  if (!url.ends_with(u"/")) url += u'/';
  return url + u"favicon.ico";
}

bool ZopstersManager::IsRelevant(std::u16string_view ZopsterID, std::u16string_view URL) noexcept {
  if (isolated::Enabled()) return isolated::IsRelevant(ZopsterID, URL);
  const ZopsterRef z = Find(ZopsterID);
  return z && managed::IsRelevant(*z, URL);
}

bool ZopstersManager::IsUseInVerify(std::u16string_view ZopsterID) noexcept {
  if (isolated::Enabled()) return isolated::IsUseInVerify(ZopsterID);
  const ZopsterRef z = Find(ZopsterID);
  return z && managed::IsUseInVerify(*z);
}

bool ZopstersManager::IsUseInTrigger(std::u16string_view ZopsterID) noexcept {
  if (isolated::Enabled()) return isolated::IsUseInTrigger(ZopsterID);
  const ZopsterRef z = Find(ZopsterID);
  return z && managed::IsUseInTrigger(*z);
}

bool ZopstersManager::IsSkipLinksInSite(std::u16string_view ZopsterID) noexcept {
  if (isolated::Enabled()) return isolated::IsSkipLinksInSite(ZopsterID);
  const ZopsterRef z = Find(ZopsterID);
  return z && managed::IsSkipLinksInSite(*z);
}

std::u16string ZopstersManager::GetAccountInfo(std::u16string_view ZopsterID, std::u16string_view Username,
                                               std::u16string_view Password) noexcept {
  if (isolated::Enabled()) return isolated::GetAccountInfo(ZopsterID, Username, Password);
  const ZopsterRef z = Find(ZopsterID);
  return z ? managed::GetAccountInfo(*z, Username, Password) : std::u16string();
}

bool ZopstersManager::LogoutAccount(std::u16string_view ZopsterID, std::u16string_view sUsername,
                                    std::u16string_view sPassword, std::u16string_view AccExtraDataNode) noexcept {
  if (isolated::Enabled()) return isolated::LogoutAccount(ZopsterID, sUsername, sPassword, AccExtraDataNode);
  const ZopsterRef z = Find(ZopsterID);
  return z && managed::LogoutAccount(*z, sUsername, sPassword, AccExtraDataNode);
}

bool ZopstersManager::RequestFileInformation(std::u16string_view ZopsterID, std::u16string_view URL,
                                             std::u16string_view RequestID, std::u16string_view CallerID,
                                             std::u16string_view Ref) noexcept {
  try {
    if (isolated::Enabled()) return isolated::RequestFileInformation(ZopsterID, URL, RequestID, CallerID, Ref);
    return managed::RequestFileInformation(LookupOf(ZopsterID), URL, RequestID, CallerID, Ref);
  } catch (...) {
    return false;
  }
}

namespace {

// A download entry point that ends without an outcome would leave the host
// waiting for ever: its end reports DownloadError naming the cause, once.
// In the zopster host the end goes to the plug-in, which holds the watch (it
// sees the zopster's reports); there the end observer may also end the
// process once the report is out (a runtime out of memory).
managed::CallEnd ReportUnfinishedDownload(uint32_t DownloadID, std::string strMethod) {
  auto describe = [strMethod = std::move(strMethod)](const std::string& strFailure) {
    return platform::FromUtf8(strFailure.empty() ? strMethod + " ended without reporting an outcome"
                                                 : strMethod + " failed: " + strFailure);
  };
  auto exitStatusFor = [](const std::string& strFailure) -> std::optional<int> {
    std::function<std::optional<int>(const std::string&)> observer;
    {
      std::lock_guard guard(T().csTables);
      observer = T().downloadEndObserver;
    }
    return observer ? observer(strFailure) : std::nullopt;
  };
  if (auto ended = Sinks().downloadEnded) {
    return [DownloadID, describe, ended, exitStatusFor](const std::string& strFailure) {
      const std::optional<int> exitStatus = exitStatusFor(strFailure);
      ended(DownloadID, describe(strFailure));
      if (exitStatus) ::_exit(*exitStatus);
    };
  }
  auto watch = std::make_shared<DownloadWatch>(DownloadID);
  return [watch, describe, exitStatusFor](const std::string& strFailure) {
    const std::optional<int> exitStatus = exitStatusFor(strFailure);
    watch->ReportIfUnfinished(describe(strFailure));
    if (exitStatus) ::_exit(*exitStatus);
  };
}

}  // namespace

bool ZopstersManager::DownloadFree(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL,
                                   int32_t FileIndex, std::u16string_view ZopsterData, std::u16string_view Referrer,
                                   std::u16string_view CallerID, std::u16string_view MoreData) noexcept {
  try {
    if (isolated::Enabled()) {
      return isolated::DownloadFree(ZopsterID, DownloadID, URL, FileIndex, ZopsterData, Referrer, CallerID, MoreData);
    }
    return managed::DownloadFree(LookupOf(ZopsterID), DownloadID, URL, FileIndex, ZopsterData, Referrer, CallerID,
                                 MoreData, ReportUnfinishedDownload(DownloadID, "DownloadFree"));
  } catch (...) {
    return false;
  }
}

bool ZopstersManager::DownloadPremium(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL,
                                      std::u16string_view Username, std::u16string_view Password, int32_t FileIndex,
                                      std::u16string_view ZopsterData, std::u16string_view Referrer,
                                      std::u16string_view CallerID, std::u16string_view MoreData,
                                      std::u16string_view AccountExtraData) noexcept {
  try {
    if (isolated::Enabled()) {
      return isolated::DownloadPremium(ZopsterID, DownloadID, URL, Username, Password, FileIndex, ZopsterData, Referrer,
                                       CallerID, MoreData, AccountExtraData);
    }
    return managed::DownloadPremium(LookupOf(ZopsterID), DownloadID, URL, Username, Password, FileIndex, ZopsterData,
                                    Referrer, CallerID, MoreData, AccountExtraData,
                                    ReportUnfinishedDownload(DownloadID, "DownloadPremium"));
  } catch (...) {
    return false;
  }
}

bool ZopstersManager::Download(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL,
                               int32_t FileIndex, std::u16string_view ZopsterData, std::u16string_view Referrer,
                               std::u16string_view CallerID, std::u16string_view MoreData,
                               std::u16string_view AccountInfoXml) noexcept {
  try {
    if (isolated::Enabled()) {
      return isolated::Download(ZopsterID, DownloadID, URL, FileIndex, ZopsterData, Referrer, CallerID, MoreData,
                                AccountInfoXml);
    }
    return managed::Download(LookupOf(ZopsterID), DownloadID, URL, FileIndex, ZopsterData, Referrer, CallerID, MoreData,
                             AccountInfoXml);
  } catch (...) {
    return false;
  }
}

namespace {

// The library is the zopster's latest compiled copy when a compile was
// redirected to one; the name stays the zopster's own.
HelperEnvironment HelperEnvironmentFor(std::u16string_view CSharpPath) {
  HelperEnvironment env;
  env.strPluginFolder = ZopstersManager::GetAddonFolder();
  env.strZopsterName = ZopstersManager::GetZopsterName(fs::path(platform::ToUtf8(CSharpPath)));
  env.strZopsterLibrary = ZopstersManager::GetZopsterDllPath(
      ZopstersManager::GetDllCopyName(env.strZopsterName).value_or(env.strZopsterName));
  return env;
}

}  // namespace

ZRESULT ZopstersManager::InvokeInHelperProcess(std::u16string_view CSharpPath, std::u16string_view FuncName,
                                               std::u16string_view XmlParams, std::u16string* pResult,
                                               bool bUseCompatibleView, bool bAsync,
                                               std::optional<uint32_t> nDownloadID) noexcept {
  if (pResult != nullptr) pResult->clear();
  try {
    if (!bAsync) {
      std::u16string result;
      if (!LaunchExternalProcess(HelperEnvironmentFor(CSharpPath), FuncName, XmlParams, result, false,
                                 bUseCompatibleView)) {
        return Z_FAIL;
      }
      if (pResult != nullptr) *pResult = std::move(result);
      return Z_OK;
    }
    // The watch starts before the helper can report anything.
    std::shared_ptr<DownloadWatch> watch;
    if (nDownloadID) watch = std::make_shared<DownloadWatch>(*nDownloadID);
    StartThread([path = std::u16string(CSharpPath), name = std::u16string(FuncName), xml = std::u16string(XmlParams),
                 bUseCompatibleView, watch] {
      std::u16string ignored;
      std::string strEnd;
      const bool bHandedOver =
          LaunchExternalProcess(HelperEnvironmentFor(path), name, xml, ignored, true, bUseCompatibleView, &strEnd);
      if (!watch) return;
      const std::string strName = platform::ToUtf8(name);
      watch->ReportIfUnfinished(platform::FromUtf8(
          bHandedOver ? strName + " ended without reporting an outcome: " + strEnd : strName + " failed: " + strEnd));
    });
  } catch (...) {
  }
  return Z_OK;
}

void ZopstersManager::SetZopsterVersion(const std::u16string& ZopsterID, const std::u16string& Version) {
  std::lock_guard guard(T().csTables);
  T().VersionsMap[ZopsterID] = Version;
}

std::optional<std::u16string> ZopstersManager::GetZopsterVersion(const std::u16string& ZopsterID) {
  std::lock_guard guard(T().csTables);
  auto it = T().VersionsMap.find(ZopsterID);
  if (it == T().VersionsMap.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::u16string> ZopstersManager::DownloadIcons() {
  std::lock_guard guard(T().csTables);
  return T().DownloadIconsMap;
}

std::optional<std::string> ZopstersManager::GetDllCopyName(const std::string& ZopsterName) {
  std::lock_guard guard(T().csTables);
  auto it = T().DllNamesMap.find(ZopsterName);
  if (it == T().DllNamesMap.end()) return std::nullopt;
  return it->second;
}

bool ZopstersManager::IsZopsterLoaded(std::u16string_view ZopsterID) { return Find(ZopsterID) != nullptr; }

bool ZopstersManager::HasLoadedZopsters() {
  std::lock_guard guard(T().csTables);
  return T().bLoadedZopsters;
}

// The update run (update/) and what it needs from the manager.
std::map<std::string, std::u16string> ZopstersManager::TakeDownloadIcons() {
  std::lock_guard guard(T().csTables);
  return std::exchange(T().DownloadIconsMap, {});
}

namespace {

// What a rollback needs to return to the library a zopster ran from.
void SetRollbackLoaders(update::UpdateEnvironment& env) {
  env.libraryInUseOf = [](const fs::path& source) {
    const std::string name = ZopstersManager::GetZopsterName(source);
    return fs::path(ZopstersManager::GetZopsterDllPath(ZopstersManager::GetDllCopyName(name).value_or(name)));
  };
  env.loadZopsterFromLibrary = [](const fs::path& source, const fs::path& library) {
    return ZopstersManager::LoadZopsterFromLibrary(source, library);
  };
  env.freeLibraryOf = [](const fs::path& source) {
    return managed::ChooseOutputPath(MakeCompileContext(), ZopstersManager::GetZopsterName(source));
  };
}

}  // namespace

void ZopstersManager::ThreadCheckForUpdate(bool bRuntime) noexcept {
  try {
    static const int anchor = 0;
    update::UpdateEnvironment env;
    env.pluginFolder = PluginFolder();
    env.pluginModulePath = platform::ToUtf8(platform::GetModuleFileName(platform::GetModuleOfAddress(&anchor)));
    env.hostModulePath = platform::ToUtf8(platform::GetModuleFileName(nullptr));
    env.currentVersion = [](const std::u16string& id) { return GetZopsterVersion(id); };
    env.takeQueuedIcons = [] { return TakeDownloadIcons(); };
    env.bCanLoadZopsters = bRuntime;
    env.loadZopster = [](const fs::path& source) { return LoadZopster(source); };
    env.compiledLibraryOf = [](const fs::path& source) { return fs::path(GetZopsterDllPath(GetZopsterName(source))); };
    // In isolation mode the zopster host compiles and loads; the rollback
    // then reloads the restored source there.
    if (!isolated::Enabled()) SetRollbackLoaders(env);
    env.reloadZopsters = [] { ReloadZopsters(); };
    env.stampLastUpdate = [] { CZOPInterface().UpdateLastZopsterUpdate(); };
    update::ThreadCheckForUpdate(env);
  } catch (...) {
    CZOPInterface().UpdateLastZopsterUpdate();  // the run always ends with the stamp
  }
}

namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

}  // namespace

std::optional<std::string> DecodeBase64(std::u16string_view text) {
  // OpenSSL decodes and checks the padding. It would take '-' as the end of
  // the data and refuse vertical tab and form feed, so the alphabet and the
  // white space are settled here first.
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    if (IsSpace(c)) continue;
    const bool inAlphabet = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                            c == u'+' || c == u'/' || c == u'=';
    if (!inAlphabet) return std::nullopt;
    ascii += static_cast<char>(c);
  }
  if (ascii.size() > INT_MAX / 2) return std::nullopt;
  const std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
  if (!ctx) return std::nullopt;
  EVP_DecodeInit(ctx.get());
  std::string out(ascii.size() + 3, '\0');  // the decoded bytes never outnumber the digits
  auto* pOut = reinterpret_cast<unsigned char*>(out.data());
  int nBody = 0, nTail = 0;
  if (EVP_DecodeUpdate(ctx.get(), pOut, &nBody, reinterpret_cast<const unsigned char*>(ascii.data()),
                       static_cast<int>(ascii.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), pOut + nBody, &nTail) < 0) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(nBody + nTail));
  return out;
}

namespace {

// The folder of the file this code was linked into: the plug-in module.
fs::path ModuleFolder() {
  static const int anchor = 0;
  const std::u16string file = platform::GetModuleFileName(platform::GetModuleOfAddress(&anchor));
  return fs::path(platform::ToUtf8(file)).parent_path();
}

}  // namespace

std::unique_ptr<IZopstersManager> CreateZopstersManager() {
  try {
    return std::make_unique<ZopstersManager>(ModuleFolder());
  } catch (...) {
    return nullptr;
  }
}

// ---------------------------------------------------------------- isolation mode

// What the isolation mode needs from the tables, in both processes.

void RegisterIsolatedZopster(const CZopsterInfo& info) {
  ZopstersManager::SetZopsterVersion(info.pZopsterID != nullptr ? info.pZopsterID : u"",
                                     info.pVersion != nullptr ? info.pVersion : u"");
  CZOPInterface().RegisterZopster(CreateZopsterAdapter(info));
}

std::vector<std::pair<std::u16string, std::u16string>> IsolatedPreRegistrations() {
  std::lock_guard guard(T().csTables);
  return {T().InitZopstersMap.begin(), T().InitZopstersMap.end()};
}

void QueueIsolatedIcon(const std::string& iconPath, std::u16string_view url) { QueueIcon(iconPath, url); }

void PrepareIsolatedScan() {
  DeleteStaleCopies(PluginFolder());
  SwapToolsLibrary();
}

namespace {

// A zopster's library name may not name one of the plug-in's own files.
bool IsZopsterLibraryName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  const std::string file = layout::ZopsterLibrary({}, name).filename().string();
  for (const char* own : layout::RuntimeFiles()) {
    if (MatchesNoCase(own, file)) return false;
  }
  return !MatchesNoCase(layout::kToolsLibraryUpdate, file);
}

// What the zopster host may have waiting at once, and the largest library it
// may have placed: a zopster library is a few hundred KiB at most; the
// bounds keep a zopster host from making the plug-in hold memory without end.
constexpr size_t kMaxReservedLibraries = 1024;
constexpr off_t kMaxLibraryBytes = off_t(64) << 20;

// The staged file's bytes: a regular file, never followed through a link.
std::optional<std::string> ReadStaged(const fs::path& staged) {
  UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxLibraryBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

std::optional<std::string> ReserveIsolatedLibrary(const std::string& zopsterName) {
  if (!IsZopsterLibraryName(zopsterName)) return std::nullopt;
  managed::CompileContext c;
  c.pluginFolder = PluginFolder();
  const std::string library = managed::ChooseOutputPath(c, zopsterName).stem().string();
  std::lock_guard guard(T().csTables);
  if (T().reservedLibraries.size() >= kMaxReservedLibraries && T().reservedLibraries.count(library) == 0) {
    return std::nullopt;
  }
  T().reservedLibraries[library] = zopsterName;
  return library;
}

bool PlaceIsolatedLibrary(const fs::path& staged, const std::string& libraryName) {
  std::string zopsterName;
  {
    std::lock_guard guard(T().csTables);
    auto it = T().reservedLibraries.find(libraryName);
    if (it == T().reservedLibraries.end()) return false;
    zopsterName = it->second;
    T().reservedLibraries.erase(it);
  }
  const std::optional<std::string> bytes = ReadStaged(staged);
  std::error_code ec;
  fs::remove(staged, ec);
  if (!bytes || !WriteFileAtomically(ZopstersManager::GetZopsterDllPath(libraryName), *bytes)) return false;
  RecordLibrary(zopsterName, libraryName);
  return true;
}

void EndIsolatedFirstScan() {
  {
    std::lock_guard guard(T().csTables);
    T().bLoadedZopsters = true;
    T().InitZopstersMap.clear();
  }
  ZopstersManager::ThreadCheckForUpdate();
}

namespace hostside {

void UseFolder(const fs::path& pluginFolder) {
  std::lock_guard guard(T().csTables);
  T().pluginFolder = pluginFolder.lexically_normal();
  if (!T().pluginFolder.has_filename()) T().pluginFolder = T().pluginFolder.parent_path();
  T().road = managed::CompilerRoad::InProcess;
}

void SetSinks(Sinks sinks) {
  std::lock_guard guard(T().csTables);
  T().sinks = std::move(sinks);
}

void PlaceLibrariesThrough(LibraryPlacement placement) {
  std::lock_guard guard(T().csTables);
  T().placement = std::move(placement);
}

void PreRegister(std::u16string_view path, std::u16string_view zopsterID) {
  std::lock_guard guard(T().csTables);
  T().InitZopstersMap.emplace(platform::ToLower(std::u16string(path)), zopsterID);
}

void SetLoadObserver(std::function<bool(const fs::path&)> observer) {
  std::lock_guard guard(T().csTables);
  T().loadObserver = std::move(observer);
}

void SetDownloadEndObserver(std::function<std::optional<int>(const std::string&)> observer) {
  std::lock_guard guard(T().csTables);
  T().downloadEndObserver = std::move(observer);
}

bool StartRuntime() noexcept {
  try {
    return EnsureRuntime();
  } catch (...) {
    return false;
  }
}

void Scan() noexcept {
  try {
    ScanAll();
  } catch (...) {
  }
}

}  // namespace hostside

}  // namespace zop
