#include "zophost/session.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "boundary/guid.h"
#include "platform/registry.h"
#include "zophost/files.h"
#include "zophost/run_guard.h"
#include "platform/text.h"
#include "support/plugin_layout.h"
#include "zophost/settings_store.h"

namespace zop::zophost {
namespace {

namespace fs = std::filesystem;

// A zopster loaded explicitly after the scan: the manager only records such a
// load while its scan runs, so its adapter appearing means the scan is over.
constexpr char16_t kSentinelID[] = u"2E0F0570-5CA0-4E00-8000-00000000F1A6";
constexpr char kSentinelSource[] = R"(using System;
namespace ZopsterNamespace
{
    public class scanend
    {
        public string GetZopsterID() { return "2E0F0570-5CA0-4E00-8000-00000000F1A6"; }
        public string GetName() { return "scan end"; }
        public string GetVersion() { return "1.0"; }
        public string GetRegEx() { return "^$"; }
        public string GetTOSLink() { return ""; }
        public string GetHomepage() { return ""; }
        public string GetPremiumPage() { return ""; }
        public bool IsUseCompatibleView() { return false; }
        public int GetMaxConcurrentFreeDownloads() { return 0; }
        public int GetMaxConcurrentPremiumDownloads() { return 0; }
        public int GetPremiumType() { return 0; }
        public string GetIconBuffer() { return ""; }
        public string GetIconURL() { return ""; }
        public bool IsRelevant(string URL, object a, object b) { return false; }
    }
}
)";

std::string EnvOr(const char* pName, const std::string& strDefault) {
  const char* p = std::getenv(pName);
  return p != nullptr && *p != 0 ? p : strDefault;
}

std::string Home() { return EnvOr("HOME", "/tmp"); }

// The folder zophost runs from. The installed tree and the build tree each
// keep the plug-in's files at a fixed place relative to it, so neither is
// baked in as an absolute path.
fs::path ExecutableFolder() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// The first of the ':'-separated folders, relative to the executable's, that
// holds `probe` (the installed layout is listed first, the build tree's
// second); the first candidate when none does.
std::string BesideExecutable(std::string_view candidates, const char* probe) {
  const fs::path base = ExecutableFolder();
  std::string first;
  while (!candidates.empty()) {
    const size_t n = candidates.find(':');
    const fs::path dir = base / candidates.substr(0, n);
    candidates = n == std::string_view::npos ? std::string_view() : candidates.substr(n + 1);
    std::error_code ec;
    if (fs::exists(dir / probe, ec)) return dir.lexically_normal().string();
    if (first.empty()) first = dir.lexically_normal().string();
  }
  return first;
}

// The host's per-process scratch folder, made when the plug-in first starts
// and removed at exit: the temporary folder the host offers the plug-in. The
// registry store (UseSettingsStore), the configuration, data and
// shared-documents folders are the user's own, so what the plug-in stores
// outlives the run.
struct Scratch {
  std::string strRoot;
  std::string strTemp;
};

const Scratch& ProcessScratch() {
  static const Scratch* const pScratch = [] {
    auto* p = new Scratch;
    std::string strTemplate = (fs::temp_directory_path() / "zophost.XXXXXX").string();
    if (::mkdtemp(strTemplate.data()) == nullptr) {
      // No room for a folder of our own: the plug-in gets the temporary
      // folder itself rather than the run ending here.
      p->strTemp = fs::temp_directory_path().string();
      return p;
    }
    p->strRoot = strTemplate;
    p->strTemp = p->strRoot + "/temp";
    std::error_code ec;
    fs::create_directories(p->strTemp, ec);
    std::atexit([] {
      std::error_code ec;
      if (!ProcessScratch().strRoot.empty()) fs::remove_all(ProcessScratch().strRoot, ec);
    });
    return p;
  }();
  return *pScratch;
}

// Copies when the target is missing or older than the source, through a
// temporary name so a full disk never leaves a short file in place.
bool CopyIfNewer(const fs::path& from, const fs::path& to, std::string& strError) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return true;
  if (fs::exists(to, ec) && fs::last_write_time(to, ec) >= fs::last_write_time(from, ec) &&
      fs::file_size(to, ec) == fs::file_size(from, ec)) {
    return true;
  }
  const fs::path tmp = to.string() + ".zophost-new-" + std::to_string(::getpid());  // runs may deploy at once
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (!ec) return true;
  fs::remove(tmp, ec);
  strError = WriteError(to.string(), errno != 0 ? errno : EIO);
  return false;
}

// The folder exists (created when missing); the message names the folder.
bool MakeFolder(const fs::path& dir, std::string& strError) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && fs::is_directory(dir, ec)) return true;
  strError = "cannot create the folder " + dir.string() + ": " +
             (ec ? ec.message() : std::string("a file of that name is in the way"));
  return false;
}

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

template <void (IZopster::*Get)(char16_t*, int32_t)>
std::string Text(IZopster* p) {
  char16_t sz[2048] = {};
  (p->*Get)(sz, 2048);
  return Utf8(sz);
}

// The adapter's stored metadata; the name comes first, under a deadline
// named by the identifier, so every later call can name the zopster.
ZopsterView View(const std::u16string& id, IZopster* p, int nSeconds) {
  ZopsterView v;
  v.strID = id;
  v.pZopster = p;
  {
    ZopsterCall call(Utf8(id), "GetName", nSeconds);
    v.strName = Text<&IZopster::GetName>(p);
  }
  ZopsterCall call(v.strName, "its metadata", nSeconds);
  v.strVersion = Text<&IZopster::GetVersion>(p);
  v.strRegEx = Text<&IZopster::GetRegEx>(p);
  v.strFile = Text<&IZopster::GetZopsterFilename>(p);
  v.strIcon = Text<&IZopster::GetIconFilename>(p);
  v.strHomepage = Text<&IZopster::GetHomepage>(p);
  v.nMaxFree = p->GetMaxConcurrentFreeDownloads();
  v.nMaxPremium = p->GetMaxConcurrentPremiumDownloads();
  v.nPremiumType = p->GetPremiumType();
  return v;
}

void WriteRegistry(HKEY hRoot, const std::u16string& strKey, const char16_t* pName, uint32_t nValue, bool bKeep) {
  platform::UniqueKey key;
  if (platform::RegCreateKeyEx(hRoot, strKey.c_str(), platform::KEY_ALL_ACCESS, key.put(), nullptr) != 0) return;
  if (bKeep && platform::RegQueryValueEx(key.get(), pName, nullptr, nullptr, nullptr) == 0) return;
  platform::RegSetValueEx(key.get(), pName, platform::REG_DWORD, reinterpret_cast<const uint8_t*>(&nValue),
                          sizeof nValue);
}

void WriteRegistry(HKEY hRoot, const std::u16string& strKey, const char16_t* pName, const std::u16string& strValue) {
  platform::UniqueKey key;
  if (platform::RegCreateKeyEx(hRoot, strKey.c_str(), platform::KEY_ALL_ACCESS, key.put(), nullptr) != 0) return;
  platform::RegSetValueEx(key.get(), pName, platform::REG_SZ, reinterpret_cast<const uint8_t*>(strValue.c_str()),
                          static_cast<uint32_t>((strValue.size() + 1) * sizeof(char16_t)));
}

}  // namespace

std::string ToolPath(const char* pName) { return (ExecutableFolder() / pName).string(); }

bool NamesZopster(const ZopsterView& v, const std::string& strWhich) {
  const std::string strStem = fs::path(v.strFile).stem().string();
  for (const std::string& s : {v.strName, Utf8(v.strID), strStem}) {
    if (!s.empty() && strcasecmp(s.c_str(), strWhich.c_str()) == 0) return true;
  }
  return false;
}

std::string Utf8(const std::u16string& s) { return platform::ToUtf8(s); }
std::u16string Utf16(const std::string& s) { return platform::FromUtf8(s); }

Settings DefaultSettings() {
  Settings s;
  const std::string strData = EnvOr("XDG_DATA_HOME", Home() + "/.local/share");
  const std::string strState = EnvOr("XDG_STATE_HOME", Home() + "/.local/state");
  s.strPluginDir = EnvOr("ZOPHOST_PLUGIN_DIR", strData + "/zophost/plugin");
  s.strRuntimeDir = EnvOr("ZOPHOST_RUNTIME_DIR", BesideExecutable(ZOPHOST_RUNTIME_DIRS, layout::kModuleFile));
  s.strBundledDir = EnvOr("ZOPHOST_BUNDLED_DIR", BesideExecutable(ZOPHOST_BUNDLED_DIRS, "."));
  s.strStateDir = strState + "/zophost";
  std::ifstream in(EnvOr("XDG_CONFIG_HOME", Home() + "/.config") + "/zophost/config");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string k = Trim(line.substr(0, eq)), v = Trim(line.substr(eq + 1));
    if (k == "plugin-dir")
      s.strPluginDir = v;
    else if (k == "output-dir")
      s.strOutputDir = v;
    else if (k == "captcha-cmd")
      s.strCaptchaCmd = v;
    else if (k == "user")
      s.strUser = v;
    else if (k == "password")
      s.strPassword = v;
    else if (k == "timeout")
      s.nTimeoutSeconds = std::atoi(v.c_str());
    else if (k == "isolation" && (v == "on" || v == "off"))
      s.isolate = v == "on";
    else if (k == "isolation")
      std::fprintf(stderr, "zophost: the config's isolation is \"%s\", not on or off: ignored\n", v.c_str());
  }
  return s;
}

Session::Session(Settings settings) : m_settings(std::move(settings)) {}

// What the plug-in stored in the host's registry data outlives the run.
Session::~Session() {
  if (m_pHost) KeepHostValues(*m_pHost);
}

void Session::SetCaptchaHandler(decltype(hostkit::HostScript::captchaHandler) handler) {
  m_script.captchaHandler = std::move(handler);
}

bool Session::Deploy(std::string& strError) {
  std::error_code ec;
  const fs::path dir = m_settings.strPluginDir;
  if (!MakeFolder(layout::ZopstersFolder(dir), strError) || !MakeFolder(m_settings.strStateDir, strError)) return false;
  if (m_settings.strRuntimeDir != m_settings.strPluginDir) {
    for (const char* f : layout::RuntimeFiles()) {
      if (!CopyIfNewer(fs::path(m_settings.strRuntimeDir) / f, dir / f, strError)) return false;
    }
  }
  for (const auto& e : fs::directory_iterator(m_settings.strBundledDir, ec)) {
    if (e.is_regular_file() && !CopyIfNewer(e.path(), layout::ZopstersFolder(dir) / e.path().filename(), strError))
      return false;
  }
  if (!fs::exists(dir / layout::kModuleFile, ec)) {
    strError = "no plug-in module in " + dir.string();
    return false;
  }
  // The scan's end marker is checked on every run, not just created once: a
  // damaged one (a full disk, an old version) would make every scan wait out
  // its time-out.
  m_strSentinel = (fs::path(m_settings.strStateDir) / "ScanEnd.cs").string();
  std::ifstream in(m_strSentinel, std::ios::binary);
  const std::string strHave((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return strHave == kSentinelSource || WriteFileAtomic(m_strSentinel, kSentinelSource, strError);
}

// The host's own trace of the plug-in, kept in the state folder; level and
// destination stay as the user set them in the registry store.
void Session::StartTracer() {
  IPluginLog* pLog = m_pHost->PluginLog();
  if (pLog == nullptr) return;
  INvTracer* pTracer = pLog->GetTracer();
  if (!IsValidInterface(pTracer)) return;
  const std::u16string strBase = u"Software\\Norvane\\ZopHost";
  const std::u16string strKey = strBase + u"\\Tracer";
  WriteRegistry(HKEY_CURRENT_USER, strKey, u"TraceLevel", 3, true);
  WriteRegistry(HKEY_CURRENT_USER, strKey, u"TraceDestination", 2, true);
  WriteRegistry(HKEY_CURRENT_USER, strKey, u"TraceFolder", Utf16(m_settings.strStateDir + "/"));
  pTracer->Initialize(u"zophost-plugin.log", HKEY_CURRENT_USER, strBase.c_str(), 0, m_pHost->Module().Handle(), 0);
}

std::string Session::TracePath() const { return m_settings.strStateDir + "/zophost-plugin.log"; }

bool Session::Start(std::string& strError, bool bWaitForScan) {
  if (!Deploy(strError)) return false;
  m_script.nTraceLevel = 0;
  m_script.strHostTempFolder = ProcessScratch().strTemp;
  m_pHost = std::make_unique<hostkit::Host>(m_script);
  if (!LoadPlugin(strError)) return false;
  WatchExits();  // after the plug-in's own exit handlers: ours run first
  StartTracer();
  if (m_pHost->Plugin()->LoadZopsters() != Z_OK) {
    strError = "the plug-in could not start its load scan";
    return false;
  }
  if (bWaitForScan && !WaitForScan()) {
    strError = "the load scan did not end in time";
    return false;
  }
  return true;
}

// The plug-in takes its isolation mode from the store when it starts.
bool Session::LoadPlugin(std::string& strError) {
  const IsolationForStart isolation(m_settings.isolate);
  const std::string strModule = (fs::path(m_settings.strPluginDir) / layout::kModuleFile).string();
  if (m_pHost->LoadPlugin(strModule) != Z_OK) {
    strError = "cannot load " + strModule + ": " + m_pHost->Module().LastError();
    return false;
  }
  if (m_pHost->InitPlugin() != Z_OK || m_pHost->Plugin() == nullptr) {
    strError = "the plug-in refused to start";
    return false;
  }
  return true;
}

bool Session::WaitForScan() {
  // Zopsters run while they load (their getters): an end of the process
  // meanwhile is theirs.
  ZopsterCall call("being loaded", "the load scan", 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.nTimeoutSeconds);
  const std::u16string strPath = Utf16(m_strSentinel);
  while (std::chrono::steady_clock::now() < deadline) {
    m_pHost->Plugin()->LoadZopster(CGUID(kSentinelID).Get(), strPath.c_str(), u"1.0", 1);
    if (m_pHost->Zopster(kSentinelID) != nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<ZopsterView> Session::Zopsters() const {
  std::vector<ZopsterView> views;
  for (const std::u16string& id : m_pHost->ZopsterIDs()) {
    if (id == kSentinelID) continue;
    IZopster* p = m_pHost->Zopster(id);
    if (p == nullptr || p->IsLoaded() == 0) continue;
    ZopsterView v = View(id, p, m_settings.nCallTimeoutSeconds);
    v.strPatternError = Pattern(v).Error();
    views.push_back(std::move(v));
  }
  return views;
}

const LinkPattern& Session::Pattern(const ZopsterView& v) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_patterns.find(v.strID);
  if (it == m_patterns.end()) it = m_patterns.emplace(v.strID, LinkPattern(v.strRegEx)).first;
  return it->second;
}

std::optional<ZopsterView> Session::Find(const std::string& strUrl, std::vector<std::string>* pDeclined) const {
  for (ZopsterView& v : Zopsters()) {
    if (!Pattern(v).Matches(strUrl)) continue;
    ZopsterCall call(v.strName, "IsRelevant", m_settings.nCallTimeoutSeconds);
    if (v.pZopster->IsRelevant(Utf16(strUrl).c_str()) != 0) return v;
    if (pDeclined != nullptr) pDeclined->push_back(v.strName);
  }
  return std::nullopt;
}

std::string DeclinedNote(const std::vector<std::string>& declined) {
  if (declined.empty()) return {};
  std::string names;
  for (const std::string& n : declined) names += (names.empty() ? "" : ", ") + n;
  return " (" + names + ": the pattern matches, but IsRelevant answered no or failed; see zophost trace)";
}

}  // namespace zop::zophost
