// The zopster manager: the process-wide tables of loaded zopsters, the folder
// layout of the plug-in, the load scan and the host's pre-registration, and
// the entry points the adapters call into zopsters through.
//
// The tables live for the whole process (zopster objects and their assemblies
// are never unloaded) and are guarded by one lock that is never held while a
// zopster, the compiler or the host is called. The manager object itself is a
// thin handle the module object owns; threads it starts use only the tables.
// Nothing here throws.
// See docs/architecture.md
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manager/zopsters_manager.h"
#include "zop/types.h"

namespace zop {

class ZopstersManager : public IZopstersManager {
 public:
  // pluginFolder: the folder holding the plug-in module (the manager's layout
  // is derived from it). Creates the icons folder with its parents.
  explicit ZopstersManager(const std::filesystem::path& pluginFolder);
  ~ZopstersManager() override;
  ZopstersManager(const ZopstersManager&) = delete;
  ZopstersManager& operator=(const ZopstersManager&) = delete;

  // The host's requests (through the plug-in object).
  bool LoadZopster(const std::u16string& strZopsterID, const std::u16string& strPath, const std::u16string& strVersion,
                   bool bLoad) override;
  bool LoadZopsters() override;
  bool CheckForUpdate() override;

  // Loads (compiles when needed), instantiates and registers one zopster.
  static bool LoadZopster(const std::filesystem::path& CSharpPath) noexcept;
  // The same from a given library file (the zopster's own or a copy), without
  // compiling: a rolled-back update returns to the library it replaced.
  static bool LoadZopsterFromLibrary(const std::filesystem::path& CSharpPath,
                                     const std::filesystem::path& library) noexcept;
  // Loads every source of the zopsters folder again, replacing entries per
  // identifier.
  static void ReloadZopsters() noexcept;
  // The body of the load thread.
  static void ThreadLoadZopsters() noexcept;

  // Folder layout; every folder ends with "/".
  static std::string GetAddonFolder();
  static std::string GetZopstersBinFolder();
  static std::string GetZopstersFolder();
  static std::string GetIconsFolder();
  static std::string GetZopsterDllPath(std::string_view ZopsterName);
  static std::string GetRevividAzadoPath();
  static std::string GetRevividAzadoTempPath();
  static std::string GetDereverOrazorPath();
  static std::string GetIconPath(const std::filesystem::path& CSharpPath);
  // Source file name without its last extension, case unchanged.
  static std::string GetZopsterName(const std::filesystem::path& CSharpPath);
  // "ZopsterNamespace." omitted: the class name proper, lower-cased, dots removed.
  static std::string GetZopsterClassName(const std::filesystem::path& CSharpPath);
  static std::u16string GetFaviconURL(std::u16string_view Homepage);

  // Calls into a loaded zopster, by identifier; an identifier that is not
  // loaded answers false (or empty text) and calls nothing.
  static bool IsRelevant(std::u16string_view ZopsterID, std::u16string_view URL) noexcept;
  static bool IsUseInVerify(std::u16string_view ZopsterID) noexcept;
  static bool IsUseInTrigger(std::u16string_view ZopsterID) noexcept;
  static bool IsSkipLinksInSite(std::u16string_view ZopsterID) noexcept;
  static std::u16string GetAccountInfo(std::u16string_view ZopsterID, std::u16string_view Username,
                                       std::u16string_view Password) noexcept;
  static bool LogoutAccount(std::u16string_view ZopsterID, std::u16string_view sUsername, std::u16string_view sPassword,
                            std::u16string_view AccExtraDataNode) noexcept;
  // Threaded calls: true once the zopster's own thread has started.
  static bool RequestFileInformation(std::u16string_view ZopsterID, std::u16string_view URL,
                                     std::u16string_view RequestID, std::u16string_view CallerID,
                                     std::u16string_view Ref) noexcept;
  static bool DownloadFree(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL,
                           int32_t FileIndex, std::u16string_view ZopsterData, std::u16string_view Referrer,
                           std::u16string_view CallerID, std::u16string_view MoreData) noexcept;
  static bool DownloadPremium(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL,
                              std::u16string_view Username, std::u16string_view Password, int32_t FileIndex,
                              std::u16string_view ZopsterData, std::u16string_view Referrer,
                              std::u16string_view CallerID, std::u16string_view MoreData,
                              std::u16string_view AccountExtraData) noexcept;
  static bool Download(std::u16string_view ZopsterID, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
                       std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                       std::u16string_view MoreData, std::u16string_view AccountInfoXml) noexcept;

  // Requests served by a helper process started for each one
  // (callbacks/helper_launcher.h). The synchronous call fills *pResult with
  // the helper's answer and answers Z_OK, or Z_FAIL with the empty text when
  // the helper did not start, was not ready, did not answer in time or
  // failed, so the host can tell that from an empty answer. The asynchronous
  // one hands the request over on a thread of its own that lives as long as
  // the helper, and answers Z_OK; for a download (nDownloadID given) that
  // thread reports DownloadError once when the helper ends without an
  // outcome.
  static ZRESULT InvokeInHelperProcess(std::u16string_view CSharpPath, std::u16string_view FuncName,
                                       std::u16string_view XmlParams, std::u16string* pResult, bool bUseCompatibleView,
                                       bool bAsync, std::optional<uint32_t> nDownloadID = std::nullopt) noexcept;

  // Table reads for the update run and for tests.
  static void SetZopsterVersion(const std::u16string& ZopsterID, const std::u16string& Version);
  static std::optional<std::u16string> GetZopsterVersion(const std::u16string& ZopsterID);
  static std::map<std::string, std::u16string> DownloadIcons();
  static std::optional<std::string> GetDllCopyName(const std::string& ZopsterName);
  static bool IsZopsterLoaded(std::u16string_view ZopsterID);
  static bool HasLoadedZopsters();

  // The update run (update/): one complete run on the calling thread, and
  // the icon queue taken whole for it.
  // bRuntime false: the managed runtime could not start; the run does what
  // needs no runtime (site lists, icons) and stamps.
  static void ThreadCheckForUpdate(bool bRuntime = true) noexcept;
  static std::map<std::string, std::u16string> TakeDownloadIcons();
};

// Strict Base64 (white space ignored, padding required); nullopt when invalid.
std::optional<std::string> DecodeBase64(std::u16string_view text);

}  // namespace zop
