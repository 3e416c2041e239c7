#include "zophost/update_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/version_info.h"
#include "support/plugin_layout.h"
#include "update/site_lists.h"
#include "zophost/download.h"
#include "zophost/settings_store.h"

namespace zop::zophost {
namespace {

namespace fs = std::filesystem;

// What an update run can change, as the host can see it.
struct UpdateState {
  struct ZopsterFile {
    std::string strVersion;  // empty when unknown
    uintmax_t nSize = 0;
    int64_t nModified = 0;
  };
  std::map<std::string, ZopsterFile> zopsters;  // source file name -> file
  std::string strTools;                         // tools library version, empty when absent
  std::string strToolsWaiting;                  // a newer one waiting for the next scan
  size_t nUnsupported = 0, nUrlParsers = 0;     // values in the two site lists
};

// Every update run ends with this stamp in the host's registry data, however
// it went; the plug-in gives no other sign that a run is over.
constexpr char kRunEnd[] = "SetInt64";
// Every run traces under this tag.
constexpr char kRunTag[] = "[ZopstersManager::ThreadCheckForUpdate] ";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool IsZopsterSource(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".cs" || ext == ".ecs";
}

// The version a plain C# source returns from GetVersion; enciphered sources
// cannot be read here.
std::string SourceVersion(const fs::path& path) {
  if (path.extension() != ".cs") return {};
  static const std::regex kGetVersion(R"re(GetVersion\s*\(\s*\)\s*\{\s*return\s*"([^"]*)")re");
  const std::string text = ReadText(path);
  std::smatch m;
  return std::regex_search(text, m, kGetVersion) ? m[1].str() : std::string();
}

// Where this run's lines begin in the trace file: the tracer starts a new
// file when it keeps a backup, or appends to the old one.
struct TraceMark {
  ino_t nInode = 0;
  off_t nSize = 0;
};

TraceMark MarkTrace(const std::string& strPath) {
  struct stat st {};
  if (::stat(strPath.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size};
}

std::string TraceSince(const std::string& strPath, const TraceMark& mark) {
  const std::string text = ReadText(strPath);
  const TraceMark now = MarkTrace(strPath);
  if (now.nInode != mark.nInode || static_cast<size_t>(mark.nSize) > text.size()) return text;
  return text.substr(static_cast<size_t>(mark.nSize));
}

std::string FileVersion(const fs::path& path) {
  platform::VersionRecord record;
  std::error_code ec;
  if (!fs::exists(path, ec) || !platform::ReadVersionRecord(platform::FromUtf8(path.string()), record)) return {};
  const auto& v = record.fileVersion;
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

size_t ValueCount(const char16_t* pKey) {
  platform::UniqueKey key;
  if (platform::RegOpenKeyEx(HKEY_CURRENT_USER, pKey, 0, platform::KEY_READ, key.put()) != 0) return 0;
  size_t n = 0;
  for (;;) {
    char16_t name[1024];
    uint32_t nName = 1024;
    if (platform::RegEnumValue(key.get(), static_cast<uint32_t>(n), name, &nName, nullptr, nullptr, nullptr) != 0) {
      return n;
    }
    ++n;
  }
}

std::string OrUnknown(const std::string& s) { return s.empty() ? "?" : s; }

void DescribeList(const char* pName, size_t nBefore, size_t nAfter, std::vector<std::string>& lines) {
  if (nBefore != nAfter) {
    lines.push_back(std::string("site list ") + pName + ": " + std::to_string(nBefore) + " -> " +
                    std::to_string(nAfter) + " entries");
  }
}

// The state on disk and in the registry store; versions of loaded zopsters
// come from the plug-in, others from a plain source's GetVersion.
UpdateState SnapshotUpdateState(const std::string& strPluginDir, const std::vector<ZopsterView>& loaded) {
  UpdateState state;
  std::map<std::string, std::string> loadedVersions;
  for (const ZopsterView& v : loaded) loadedVersions[fs::path(v.strFile).filename().string()] = v.strVersion;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(layout::ZopstersFolder(strPluginDir), ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file(ec) || name.empty() || name[0] == '.' || !IsZopsterSource(e.path())) continue;
    UpdateState::ZopsterFile& file = state.zopsters[name];
    file.nSize = e.file_size(ec);
    file.nModified = e.last_write_time(ec).time_since_epoch().count();
    const auto it = loadedVersions.find(name);
    file.strVersion = it != loadedVersions.end() ? it->second : SourceVersion(e.path());
  }
  state.strTools = FileVersion(fs::path(strPluginDir) / layout::kToolsLibrary);
  state.strToolsWaiting = FileVersion(fs::path(strPluginDir) / layout::kToolsLibraryUpdate);
  state.nUnsupported = ValueCount(update::kUnsupportedListKey);
  state.nUrlParsers = ValueCount(update::kUrlParsersListKey);
  return state;
}

// The changes between two states as lines to print; empty when nothing changed.
std::vector<std::string> DescribeUpdate(const UpdateState& before, const UpdateState& after) {
  std::vector<std::string> lines;
  for (const auto& [name, file] : after.zopsters) {
    const auto it = before.zopsters.find(name);
    if (it == before.zopsters.end()) {
      lines.push_back("zopster added: " + name + " " + OrUnknown(file.strVersion));
    } else if (it->second.nSize != file.nSize || it->second.nModified != file.nModified) {
      lines.push_back("zopster updated: " + name + " " + OrUnknown(it->second.strVersion) + " -> " +
                      OrUnknown(file.strVersion));
    }
  }
  for (const auto& [name, file] : before.zopsters) {
    if (after.zopsters.count(name) == 0) lines.push_back("zopster removed: " + name);
  }
  if (before.strTools != after.strTools) {
    lines.push_back("tools library: " + OrUnknown(before.strTools) + " -> " + OrUnknown(after.strTools));
  }
  if (before.strToolsWaiting != after.strToolsWaiting && !after.strToolsWaiting.empty()) {
    lines.push_back("tools library " + after.strToolsWaiting + " waits for the next load (" +
                    layout::kToolsLibraryUpdate + ")");
  }
  DescribeList("Unsupported", before.nUnsupported, after.nUnsupported, lines);
  DescribeList("UrlParsers", before.nUrlParsers, after.nUrlParsers, lines);
  return lines;
}

// The update trace lines that report a failure, from a trace text.
std::vector<std::string> UpdateFailures(const std::string& strTrace) {
  std::vector<std::string> failures;
  std::istringstream in(strTrace);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto at = line.find(kRunTag);
    if (at == std::string::npos) continue;
    std::string text = line.substr(at + sizeof kRunTag - 1);
    const bool bFailure = text.rfind("___Error", 0) == 0 || text.find("update document not") != std::string::npos;
    if (text.rfind("___", 0) == 0 && text.find(' ') != std::string::npos) text.erase(0, text.find(' ') + 1);
    // The scan's run and the check's run may fail alike: one line each.
    if (bFailure && std::find(failures.begin(), failures.end(), text) == failures.end()) failures.push_back(text);
  }
  return failures;
}

}  // namespace

int RunUpdate(Session& session) {
  std::string strError;
  if (!session.Deploy(strError)) {
    std::fprintf(stderr, "zophost: %s\n", strError.c_str());
    return kExitFailure;
  }
  const std::string strPluginDir = session.GetSettings().strPluginDir;
  const UpdateState before = SnapshotUpdateState(strPluginDir, {});
  const TraceMark traceStart = MarkTrace(session.TracePath());
  if (!session.Start(strError)) {
    std::fprintf(stderr, "zophost: %s\n", strError.c_str());
    return kExitFailure;
  }
  // The load scan ends with a run of its own; the check asked for here waits
  // for it (one run at a time) and stamps after it: the second stamp.
  const auto nStamps = session.Host().GetJournal().Count(kRunEnd);
  session.Host().Plugin()->CheckForUpdate();
  const auto timeout = std::chrono::seconds(session.GetSettings().nTimeoutSeconds);
  if (!session.Host().GetJournal().WaitFor(kRunEnd, std::max<size_t>(nStamps + 1, 2), timeout)) {
    std::printf("update: the run did not end within %d s (zophost trace)\n", session.GetSettings().nTimeoutSeconds);
    return kExitTimeout;
  }
  KeepHostValues(session.Host());
  const UpdateState after = SnapshotUpdateState(strPluginDir, session.Zopsters());
  const std::vector<std::string> failures = UpdateFailures(TraceSince(session.TracePath(), traceStart));
  const std::vector<std::string> changes = DescribeUpdate(before, after);
  for (const std::string& line : changes) std::printf("%s\n", line.c_str());
  if (!failures.empty()) {
    for (const std::string& f : failures) std::printf("update failed: %s\n", f.c_str());
    return kExitFailure;
  }
  if (changes.empty()) std::printf("no changes\n");
  std::printf("update run done: %zu zopster(s), tools library %s, site lists %zu/%zu entries\n", after.zopsters.size(),
              OrUnknown(after.strTools).c_str(), after.nUnsupported, after.nUrlParsers);
  return kExitOk;
}

}  // namespace zop::zophost
