#include "update/update_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/text.h"
#include "platform/version_info.h"
#include "support/plugin_layout.h"
#include "support/server_settings.h"
#include "support/tracer.h"
#include "update/site_lists.h"
#include "update/update_document.h"
#include "update/version_number.h"

namespace zop::update {

namespace fs = std::filesystem;

namespace {

using layout::kInteropLibrary;
using layout::kToolsLibrary;
constexpr const char* kToolsUpdate = layout::kToolsLibraryUpdate;
constexpr char kInteropArchive[] = "Microsoft.mshtml.zip";

// The document's zopsters to install: distinct URLs in first-seen order, and
// the number of selected entries (one per entry, not per URL).
struct Selection {
  std::vector<std::u16string> urls;
  int nCount = 0;
};

class Run {
 public:
  explicit Run(const UpdateEnvironment& env)
      : m_env(env), m_client(env.limits), m_zopsters(layout::ZopstersFolder(env.pluginFolder)) {}

  void Steps() {
    UpdateUnsupportedList(m_env.limits);
    UpdateUrlParsersList(m_env.limits);
    if (!IsMshtmlInstalled(m_env) && InstallInteropLibrary()) return;  // zopsters wait for the next run

    const std::optional<std::u16string> pluginVersion = FileVersionOf(m_env.pluginModulePath);
    if (!pluginVersion) return;
    // A host program without a version record still gets its updates.
    const std::u16string hostVersion = HostVersionText(FileVersionOf(m_env.hostModulePath).value_or(u"0.0.0.0"));

    std::optional<ZopstersUpdate> document;
    Selection selection;
    try {
      document = FetchDocument(*pluginVersion, hostVersion);
      if (document) Select(*document, selection);
    } catch (...) {
      // What was selected before the failure is still installed.
    }
    FetchQueuedIcons();
    if (document && selection.nCount > 0) InstallAndReload(*document, selection);
  }

 private:
  // True when the library was installed; false sends the run on as if it had
  // been present all along.
  bool InstallInteropLibrary() {
    const fs::path archive = m_env.pluginFolder / kInteropArchive;
    const std::u16string url = ServerBase(Server::Secure) + u"/plugins/ZOP/Microsoft.mshtml.zip";
    if (!m_client.DownloadFile(url, archive)) return false;
    const ExtractResult extracted = ExtractAll(archive, m_env.pluginFolder, m_env.extractLimits);
    std::error_code ec;
    fs::remove(archive, ec);
    if (extracted != ExtractResult::Ok) return false;
    if (m_env.reloadZopsters) m_env.reloadZopsters();
    return true;
  }

  std::optional<ZopstersUpdate> FetchDocument(const std::u16string& pluginVersion, const std::u16string& hostVersion) {
    const std::u16string url =
        ServerBase(Server::Update) + u"/xml/Zopsters.aspx?ver=" + pluginVersion + u"&ZopVer=" + hostVersion;
    const std::optional<std::u16string> body = m_client.DownloadString(url);
    if (!body) return std::nullopt;
    return ParseUpdateDocument(*body);
  }

  void Select(ZopstersUpdate& document, Selection& selection) {
    if (document.RevividAzadoItem && !UpdateTools(*document.RevividAzadoItem)) return;
    if (!document.ZopsterItems) return;
    for (ZopsterUpdateInfo& item : *document.ZopsterItems) {
      if (!item.ZopsterID) return;
      const std::optional<std::u16string> current =
          m_env.currentVersion ? m_env.currentVersion(platform::ToUpper(*item.ZopsterID)) : std::nullopt;
      if (current && !current->empty()) {
        // A version that does not parse ends the selection here.
        const std::optional<double> offered = VersionToDouble(item.Version.value_or(u""));
        const std::optional<double> loaded = VersionToDouble(*current);
        if (!offered || !loaded) return;
        if (!(*offered > *loaded)) continue;
      }
      if (item.URL && std::find(selection.urls.begin(), selection.urls.end(), *item.URL) == selection.urls.end()) {
        selection.urls.push_back(*item.URL);
      }
      ++selection.nCount;
      item.bUpdated = true;
    }
  }

  // False on a failure, which ends the selection before its first entry.
  bool UpdateTools(const RevividAzadoUpdateInfo& tools) {
    const fs::path library = m_env.pluginFolder / kToolsLibrary;
    const std::u16string current = FileVersionOf(library).value_or(u"0.0.0.0");
    if (!tools.Version || tools.Version->empty()) return true;
    const std::optional<double> offered = VersionToDouble(*tools.Version);
    const std::optional<double> installed = VersionToDouble(current);
    if (!offered || !installed) return false;
    if (!(*offered > *installed)) return true;  // an equal version is not newer
    if (!tools.URL) return false;
    const fs::path target = IsReplaceableNow(library) ? library : m_env.pluginFolder / kToolsUpdate;
    return m_client.DownloadFile(*tools.URL, target);
  }

  // Whether the tools library can be written now: it opens for writing and
  // no process holds it loaded (loaders keep a shared lock on it). A file the
  // test had to create is removed again, so a failed download never leaves
  // an empty library behind.
  static bool IsReplaceableNow(const fs::path& library) {
    bool bCreated = false;
    UniqueFd fd;
    fd.reset(::open(library.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      fd.reset(::open(library.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      bCreated = static_cast<bool>(fd);
    }
    if (!fd) return false;
    const bool bFree = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    fd.reset();
    if (bCreated) ::unlink(library.c_str());
    return bFree;
  }

  // Runs whatever happened before; the queue is emptied first, so an icon
  // queued while these downloads run waits for the next run.
  void FetchQueuedIcons() {
    try {
      if (!m_env.takeQueuedIcons) return;
      for (const auto& [path, url] : m_env.takeQueuedIcons()) {
        m_client.DownloadFile(url, path);  // a failed icon is skipped
      }
    } catch (...) {
    }
  }

  void InstallAndReload(const ZopstersUpdate& document, const Selection& selection) {
    std::error_code ec;
    fs::create_directories(m_zopsters, ec);
    if (ec) return;
    for (const std::u16string& url : selection.urls) Install(url);
    for (const ZopsterUpdateInfo& item : *document.ZopsterItems) {
      if (item.bUpdated) Reload(item);
    }
  }

  void Install(const std::u16string& url) {
    const std::optional<std::string> name = LocalFileName(url);
    if (!name) return;
    const fs::path local = m_zopsters / *name;
    if (!m_client.DownloadFile(url, local)) return;
    const size_t zip = url.find(u".zip");
    if (zip == std::u16string::npos || zip == 0) return;  // a source file stays as stored
    ExtractAll(local, m_zopsters, m_env.extractLimits);
    std::error_code ec;
    fs::remove(local, ec);  // unpacked or unusable, the archive has served
  }

  // The source is touched so that loading finds it newer than its compiled
  // library and compiles it again. A source that a failed download left at
  // its older state is still reloaded.
  void Reload(const ZopsterUpdateInfo& item) {
    if (!item.SourceFileName || !IsPlainFileName(*item.SourceFileName)) return;
    const fs::path source = m_zopsters / platform::ToUtf8(*item.SourceFileName);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return;
    fs::last_write_time(source, fs::file_time_type::clock::now(), ec);  // a failure is ignored
    if (m_env.loadZopster) m_env.loadZopster(source);
  }

  const UpdateEnvironment& m_env;
  WebClient m_client;
  fs::path m_zopsters;
};

}  // namespace

std::recursive_mutex& UpdateLock() {
  // Never destroyed: runs may still be going when the module's statics end.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

bool IsMshtmlInstalled(const UpdateEnvironment& env) {
  std::error_code ec;
  if (!env.programFilesFolder.empty() &&
      fs::exists(layout::SystemInteropLibrary(env.programFilesFolder), ec)) {
    return true;
  }
  return fs::exists(env.pluginFolder / kInteropLibrary, ec);
}

std::optional<std::u16string> FileVersionOf(const fs::path& file) {
  platform::VersionRecord record;
  if (!platform::ReadVersionRecord(platform::FromUtf8(file.string()), record)) return std::nullopt;
  const auto it = record.strings.find(u"FileVersion");
  if (it == record.strings.end()) return std::nullopt;
  return it->second;
}

std::u16string HostVersionText(std::u16string_view fileVersion) {
  std::u16string text;
  for (char16_t c : fileVersion) {
    if (c == u',') text += u'.';
    else if (c != u' ') text += c;
  }
  return text;
}

std::optional<std::string> LocalFileName(std::u16string_view url) {
  const size_t slash = url.find_last_of(u"/\\");
  const std::u16string_view name = slash == std::u16string_view::npos ? url : url.substr(slash + 1);
  if (name.empty() || name == u"." || name == u"..") return std::nullopt;
  return platform::ToUtf8(name);
}

bool IsPlainFileName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"/\\") == std::u16string_view::npos &&
         name.find(u'\0') == std::u16string_view::npos;
}

void ThreadCheckForUpdate(const UpdateEnvironment& env) noexcept {
  std::unique_lock<std::recursive_mutex> guard(UpdateLock(), std::defer_lock);
  try {
    guard.lock();
    Run(env).Steps();
  } catch (...) {
  }
  try {
    if (env.stampLastUpdate) env.stampLastUpdate();  // however the run ended
  } catch (...) {
  }
}

}  // namespace zop::update
