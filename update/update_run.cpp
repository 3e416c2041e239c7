#include "update/update_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "platform/text.h"
#include "platform/version_info.h"
#include "support/plugin_layout.h"
#include "support/server_settings.h"
#include "support/tracer.h"
#include "update/site_lists.h"
#include "update/update_document.h"
#include "update/document_checks.h"
#include "update/signature.h"
#include "update/trust_settings.h"
#include "update/verified_fetch.h"
#include "update/version_number.h"
#include "update/zopster_backup.h"

namespace zop::update {

namespace fs = std::filesystem;

namespace {

using layout::kInteropLibrary;
using layout::kToolsLibrary;
constexpr const char* kToolsUpdate = layout::kToolsLibraryUpdate;
constexpr char kInteropArchive[] = "Microsoft.mshtml.zip";
// Hidden folders of a run in the zopsters folder: fetched files waiting for
// their digest check, and the sources and libraries an update replaces.
constexpr char kStagingFolder[] = ".update-staging";
constexpr char kBackupFolder[] = ".update-backup";
constexpr char kPartSuffix[] = ".part";
// Zopster files fetched at once.
constexpr size_t kParallelFetches = 8;
constexpr char16_t kTraceTag[] = u"[ZopstersManager::ThreadCheckForUpdate] ";

// The document's zopsters to install: distinct URLs in first-seen order with
// the digest their first entry gives, and the number of selected entries
// (one per entry, not per URL).
struct Selection {
  std::vector<std::u16string> urls;
  std::vector<std::optional<std::string>> digests;
  int nCount = 0;
};

class Run {
 public:
  Run(const UpdateEnvironment& env, TrustedKeys keys)
      : m_env(env),
        m_client(env.limits),
        m_zopsters(layout::ZopstersFolder(env.pluginFolder)),
        m_keys(std::move(keys)) {}

  void Steps() {
    if (m_keys.Empty()) Trace(u"___Warning no update keys configured: updates are not verified");
    ListFetch lists{m_env.limits, &m_keys, m_env.trace ? m_env.trace : TraceLine(&TraceToTracer)};
    UpdateUnsupportedList(lists);
    UpdateUrlParsersList(lists);
    if (!m_env.bCanLoadZopsters) {
      Trace(u"___Warning the managed runtime is not available: zopsters are not updated in this run");
      FetchQueuedIcons();
      return;
    }
    // A verified run reads the document first: it carries the interop
    // archive's digest.
    const bool bVerified = !m_keys.Empty();
    std::optional<ZopstersUpdate> document;
    if (bVerified) document = TryFetchAcceptedDocument();
    if (!IsMshtmlInstalled(m_env) && InstallInteropLibrary(document ? document->InteropSha256 : std::nullopt)) {
      return;  // zopsters wait for the next run
    }
    if (!bVerified) {
      if (!FileVersionOf(m_env.pluginModulePath)) return;
      document = TryFetchAcceptedDocument();
    }

    Selection selection;
    try {
      if (document) Select(*document, selection);
    } catch (...) {
      // What was selected before the failure is still installed.
    }
    FetchQueuedIcons();
    if (document && selection.nCount > 0) InstallAndReload(*document, selection);
  }

 private:
  static void TraceToTracer(const std::u16string& line) { TraceInfo(u"%s", line.c_str()); }

  void Trace(std::u16string_view text) const {
    const std::u16string line = kTraceTag + std::u16string(text);
    if (m_env.trace)
      m_env.trace(line);
    else
      TraceToTracer(line);
  }

  // A digest the document gives for a file: nothing when it gives none; a
  // digest text that does not read as one matches no file.
  static std::optional<std::string> DigestOf(const std::optional<std::u16string>& text) {
    if (!text) return std::nullopt;
    return NormaliseSha256(*text).value_or("unreadable");
  }

  // With keys configured, a file without a digest is not installed.
  bool DigestRequiredButMissing(const std::optional<std::u16string>& text, std::u16string_view what) const {
    if (m_keys.Empty() || text) return false;
    Trace(u"___Warning " + std::u16string(what) + u" not installed: no Sha256 in the update document");
    return true;
  }

  // The file matches its digest, if one is given; a mismatching file is
  // removed before anything reads it.
  bool MatchesDigest(const fs::path& file, const std::optional<std::string>& digest, std::u16string_view what) const {
    if (!digest) return true;
    if (FileSha256Hex(file.string()) == *digest) return true;
    std::error_code ec;
    fs::remove(file, ec);
    Trace(u"___Error " + std::u16string(what) + u" discarded: Sha256 differs from the update document");
    return false;
  }

  // Fetches into a hidden file beside the target, checks the digest, then
  // moves it into place.
  bool DownloadChecked(const std::u16string& url, const fs::path& target, const std::optional<std::string>& digest,
                       std::u16string_view what) {
    const fs::path staged = target.parent_path() / ("." + target.filename().string() + ".checked" + kPartSuffix);
    if (!m_client.DownloadFile(url, staged)) return false;
    if (!MatchesDigest(staged, digest, what)) return false;
    std::error_code ec;
    fs::rename(staged, target, ec);
    if (ec) fs::remove(staged, ec);
    return !ec;
  }

  // True when the library was installed; false sends the run on as if it had
  // been present all along.
  bool InstallInteropLibrary(const std::optional<std::u16string>& digestText) {
    if (DigestRequiredButMissing(digestText, u"the interop library")) return false;
    const fs::path archive = m_env.pluginFolder / kInteropArchive;
    const std::u16string url = ServerBase(Server::Secure) + u"/plugins/ZOP/Microsoft.mshtml.zip";
    if (!DownloadChecked(url, archive, DigestOf(digestText), u"the interop archive")) return false;
    const ExtractResult extracted = ExtractAll(archive, m_env.pluginFolder, m_env.extractLimits);
    std::error_code ec;
    fs::remove(archive, ec);
    if (extracted != ExtractResult::Ok) return false;
    if (m_env.reloadZopsters) m_env.reloadZopsters();
    return true;
  }

  // The update document when it may be used: fetched, signed by a trusted
  // key (when keys are configured), not expired and not older than the last
  // one accepted. A refusal is traced in one line.
  std::optional<ZopstersUpdate> FetchAcceptedDocument() {
    const std::optional<std::u16string> pluginVersion = FileVersionOf(m_env.pluginModulePath);
    if (!pluginVersion) return std::nullopt;
    // A host program without a version record still gets its updates.
    const std::u16string hostVersion = HostVersionText(FileVersionOf(m_env.hostModulePath).value_or(u"0.0.0.0"));
    const std::u16string url =
        ServerBase(Server::Update) + u"/xml/Zopsters.aspx?ver=" + *pluginVersion + u"&ZopVer=" + hostVersion;
    const FetchedDocument fetched = FetchVerified(m_client, url, m_keys);
    if (fetched.refusal != Refusal::None) {
      Trace(u"___Warning update document not used: " + std::u16string(RefusalText(fetched.refusal)));
      return std::nullopt;
    }
    if (!fetched.body) {
      // The run reports nothing to the host; this line is how a host or a
      // user tells a run that found nothing new from one that reached no server.
      Trace(u"___Warning update document not fetched from " + url);
      return std::nullopt;
    }
    std::optional<ZopstersUpdate> document =
        ParseUpdateDocument(DecodeBody(fetched.body->bytes, fetched.body->contentType));
    if (!document || m_keys.Empty()) return document;
    std::optional<uint64_t> serialToStore;
    const int64_t now = m_env.now ? m_env.now() : static_cast<int64_t>(std::time(nullptr));
    const std::u16string refusal = ReplayRefusal(*document, LastAcceptedSerial(), now, serialToStore);
    if (!refusal.empty()) {
      Trace(u"___Warning update document not used: " + refusal);
      return std::nullopt;
    }
    if (serialToStore) StoreAcceptedSerial(*serialToStore);
    return document;
  }

  // A failure while fetching or reading ends this phase; the icons still
  // follow.
  std::optional<ZopstersUpdate> TryFetchAcceptedDocument() {
    try {
      return FetchAcceptedDocument();
    } catch (...) {
      return std::nullopt;
    }
  }

  void Select(ZopstersUpdate& document, Selection& selection) {
    if (document.RevividAzadoItem && !UpdateTools(*document.RevividAzadoItem)) return;
    if (!document.ZopsterItems) return;
    const uint32_t nCap = MaxEntriesPerRun();
    int nLeft = 0;
    for (ZopsterUpdateInfo& item : *document.ZopsterItems) {
      if (!item.ZopsterID) break;
      const std::optional<std::u16string> current =
          m_env.currentVersion ? m_env.currentVersion(platform::ToUpper(*item.ZopsterID)) : std::nullopt;
      if (current && !current->empty()) {
        // A version that does not parse ends the selection here.
        const std::optional<int> newer = CompareVersions(item.Version.value_or(u""), *current);
        if (!newer) break;
        if (*newer <= 0) continue;
      }
      if (DigestRequiredButMissing(item.Sha256, u"zopster " + *item.ZopsterID)) continue;
      if (static_cast<uint32_t>(selection.nCount) >= nCap) {
        ++nLeft;  // waits for a later run, which finds it still older
        continue;
      }
      if (item.URL && std::find(selection.urls.begin(), selection.urls.end(), *item.URL) == selection.urls.end()) {
        selection.urls.push_back(*item.URL);
        selection.digests.push_back(DigestOf(item.Sha256));
      }
      ++selection.nCount;
      item.bUpdated = true;
    }
    if (nLeft > 0) {
      Trace(u"___Warning the cap of " + platform::FromUtf8(std::to_string(nCap)) + u" entries per run left " +
            platform::FromUtf8(std::to_string(nLeft)) + u" newer zopsters for the next run");
    }
  }

  // False on a failure, which ends the selection before its first entry.
  bool UpdateTools(const RevividAzadoUpdateInfo& tools) {
    const fs::path library = m_env.pluginFolder / kToolsLibrary;
    const std::u16string current = FileVersionOf(library).value_or(u"0.0.0.0");
    if (!tools.Version || tools.Version->empty()) return true;
    const std::optional<int> newer = CompareVersions(*tools.Version, current);
    if (!newer) return false;
    if (*newer <= 0) return true;  // an equal version is not newer
    if (!tools.URL) return false;
    if (DigestRequiredButMissing(tools.Sha256, u"the tools library")) return true;
    const fs::path target = IsReplaceableNow(library) ? library : m_env.pluginFolder / kToolsUpdate;
    return DownloadChecked(*tools.URL, target, DigestOf(tools.Sha256), u"the tools library");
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
    fs::create_directories(m_zopsters / kStagingFolder, ec);
    if (ec) return;
    fs::create_directories(m_zopsters / kBackupFolder, ec);
    if (ec) return;
    for (const ZopsterUpdateInfo& item : *document.ZopsterItems) {
      if (item.bUpdated) KeepBackup(item);
    }
    const std::set<std::u16string> refused = Install(selection);
    for (const ZopsterUpdateInfo& item : *document.ZopsterItems) {
      // An entry whose file failed its digest changes nothing, not even the
      // time of the source it would have replaced.
      if (item.bUpdated && !(item.URL && refused.count(*item.URL))) Reload(item);
    }
    fs::remove_all(m_zopsters / kStagingFolder, ec);
    fs::remove_all(m_zopsters / kBackupFolder, ec);
  }

  // Every URL is fetched into the staging folder (several at once), checked
  // against its digest, and only then stored or unpacked in the zopsters
  // folder. The URLs whose files failed their digest come back.
  std::set<std::u16string> Install(const Selection& selection) {
    std::set<std::u16string> refused;
    std::vector<WebClient::FileJob> jobs;
    std::vector<size_t> urlOfJob;
    std::vector<std::string> names;
    for (size_t i = 0; i < selection.urls.size(); ++i) {
      const std::optional<std::string> name = LocalFileName(selection.urls[i]);
      if (!name) continue;
      jobs.push_back({selection.urls[i], m_zopsters / kStagingFolder / (std::to_string(i) + kPartSuffix)});
      urlOfJob.push_back(i);
      names.push_back(*name);
    }
    const std::vector<bool> fetched = m_client.DownloadFiles(jobs, kParallelFetches);
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (!fetched[j]) continue;
      const std::u16string& url = selection.urls[urlOfJob[j]];
      if (!MatchesDigest(jobs[j].target, selection.digests[urlOfJob[j]], url)) {
        refused.insert(url);
        continue;
      }
      const size_t zip = url.find(u".zip");
      std::error_code ec;
      if (zip == std::u16string::npos || zip == 0) {
        fs::rename(jobs[j].target, m_zopsters / names[j], ec);  // a source file stays as stored
        continue;
      }
      ExtractAll(jobs[j].target, m_zopsters, m_env.extractLimits);
      fs::remove(jobs[j].target, ec);  // unpacked or unusable, the archive has served
    }
    return refused;
  }

  std::optional<fs::path> SourceOf(const ZopsterUpdateInfo& item) const {
    if (!item.SourceFileName || !IsPlainFileName(*item.SourceFileName)) return std::nullopt;
    return m_zopsters / platform::ToUtf8(*item.SourceFileName);
  }

  // The source and library as they are before the install, to come back if
  // the update does not load.
  void KeepBackup(const ZopsterUpdateInfo& item) {
    const std::optional<fs::path> source = SourceOf(item);
    if (!source || m_backups.count(source->filename().string())) return;
    const fs::path folder = m_zopsters / kBackupFolder / std::to_string(m_backups.size());
    if (auto backup = SaveZopster(m_env, *source, folder)) m_backups.emplace(source->filename().string(), *backup);
  }

  // The source is touched so that loading finds it newer than its compiled
  // library and compiles it again. A source that a failed download left at
  // its older state is still reloaded. An update that does not load is
  // rolled back: the previous source and library come back (with their
  // times, so the library counts as current) and the previous zopster is
  // loaded again from the library it ran from.
  void Reload(const ZopsterUpdateInfo& item) {
    const std::optional<fs::path> source = SourceOf(item);
    std::error_code ec;
    if (!source || !fs::is_regular_file(*source, ec)) return;
    fs::last_write_time(*source, fs::file_time_type::clock::now(), ec);  // a failure is ignored
    if (!m_env.loadZopster || m_env.loadZopster(*source)) return;
    const std::u16string version = item.Version.value_or(u"");
    const auto it = m_backups.find(source->filename().string());
    if (it == m_backups.end()) {
      Trace(u"___Error update of " + item.ZopsterID.value_or(u"") + u" to version " + version +
            u" failed to load; no previous version to restore");
      return;
    }
    const bool bRestored = RestoreZopster(m_env, it->second);
    Trace(u"___Error update of " + item.ZopsterID.value_or(u"") + u" to version " + version +
          (bRestored ? u" failed to load; the previous version is back" : u" failed to load; restoring it failed too"));
  }

  const UpdateEnvironment& m_env;
  WebClient m_client;
  fs::path m_zopsters;
  TrustedKeys m_keys;
  std::map<std::string, ZopsterBackup> m_backups;  // by source file name
};

}  // namespace

std::recursive_mutex& UpdateLock() {
  // Never destroyed: runs may still be going when the module's statics end.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

bool IsMshtmlInstalled(const UpdateEnvironment& env) {
  std::error_code ec;
  if (!env.programFilesFolder.empty() && fs::exists(layout::SystemInteropLibrary(env.programFilesFolder), ec)) {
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
    if (c == u',')
      text += u'.';
    else if (c != u' ')
      text += c;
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

void RemoveLeftovers(const fs::path& pluginFolder) {
  const fs::path zopsters = layout::ZopstersFolder(pluginFolder);
  std::error_code ec;
  fs::remove_all(zopsters / kStagingFolder, ec);
  fs::remove_all(zopsters / kBackupFolder, ec);
  for (const fs::path& folder : {pluginFolder, zopsters, layout::IconsFolder(pluginFolder)}) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") && name.ends_with(kPartSuffix) && it->is_regular_file(ec)) fs::remove(it->path(), ec);
    }
    ec.clear();
  }
}

void ThreadCheckForUpdate(const UpdateEnvironment& env) noexcept {
  std::unique_lock<std::recursive_mutex> guard(UpdateLock(), std::defer_lock);
  try {
    guard.lock();
    RemoveLeftovers(env.pluginFolder);
    Run(env, LoadTrustedKeys(env.pluginFolder)).Steps();
  } catch (...) {
  }
  try {
    if (env.stampLastUpdate) env.stampLastUpdate();  // however the run ended
  } catch (...) {
  }
}

}  // namespace zop::update
