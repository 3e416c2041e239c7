// The plug-in's side of the isolation mode: starts the zopster host (a
// process of its own, sandboxed), supervises it and carries every zopster
// call to it and every zopster report back to the host's interfaces.
//
// Every call has a deadline. A zopster host that misses one is killed; one
// that ends for any reason is started again (with back-off) and loads the
// zopsters again; calls in flight answer failure and every download it was
// serving gets DownloadError naming the cause. A zopster under suspicion
// each time the zopster host ended, a set number of times, is quarantined
// until its source changes. Reports reach the host in the order the zopster
// host sent them. Nothing here throws.
// See docs/isolation.md
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/message.h"
#include "isolation/settings.h"

namespace zop::isolation {

// A zopster the zopster host loaded: the registration record's fields.
struct Registration {
  std::u16string id, name, version, regEx, path, tosLink, homepage, premiumPage, iconPath;
  int32_t nMaxFree = 0, nMaxPremium = 0, nPremiumType = 0;
  bool bUseCompatibleView = false;
  // A pre-registered zopster whose compiled library is current: only the
  // identifier and the path are known, nothing was loaded.
  bool bCached = false;
};

struct SupervisorEnvironment {
  std::filesystem::path pluginFolder;
  std::filesystem::path program;  // the zopster host's executable
  Settings settings;
  // A zopster the zopster host loaded, once per identifier and metadata (a
  // restarted zopster host loading the same again is not registered again).
  std::function<void(const Registration&)> onRegister;
  // A pre-registered zopster whose source did not load.
  std::function<void(const std::u16string& zopsterID)> onRemove;
  // The host's pre-registrations (lower-cased source path, identifier),
  // asked for each scan until the first one is over.
  std::function<std::vector<std::pair<std::u16string, std::u16string>>()> preRegistrations;
  // An icon the zopster host queued for the update run.
  std::function<void(const std::string& iconPath, std::u16string_view url)> onIcon;
  // The zopster host may not write the plug-in folder: before each scan the
  // plug-in does there what the scan would, and it names and places the
  // libraries the zopster host compiles (staged: the file in the zopster
  // host's temp folder).
  std::function<void()> beforeScan;
  std::function<std::optional<std::string>(const std::string& zopsterName)> reserveLibrary;
  std::function<bool(const std::filesystem::path& staged, const std::string& libraryName)> placeLibrary;
  // The first complete scan is over.
  std::function<void()> onFirstScan;
  // One line for the plug-in's trace.
  std::function<void(std::u16string_view)> trace;
};

class Supervisor;

// The running supervisor, or null when the isolation mode is off.
std::shared_ptr<Supervisor> Current() noexcept;
// Starts the supervisor (once; later calls return the running one).
std::shared_ptr<Supervisor> Start(SupervisorEnvironment env) noexcept;
// Ends the zopster host and the supervision; the module unloads after it.
void Stop() noexcept;

class Supervisor {
 public:
  explicit Supervisor(SupervisorEnvironment env);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  bool Launch();
  void Shutdown();

  // The zopster's answer, or nullopt when it did not come in time or the
  // zopster host ended.
  std::optional<bool> CallBool(std::string_view operation, std::u16string_view zopsterID,
                               std::vector<std::pair<std::string, std::u16string>> params, int nTimeoutMs = 0);
  std::optional<std::u16string> CallText(std::string_view operation, std::u16string_view zopsterID,
                                         std::vector<std::pair<std::string, std::u16string>> params,
                                         int nTimeoutMs = 0);
  // A download handed to the zopster host: from now until the zopster's final
  // report it is the zopster host's, and its end ends the download.
  bool StartDownload(std::string_view operation, std::u16string_view zopsterID, uint32_t nDownloadID,
                     std::vector<std::pair<std::string, std::u16string>> params);
  // Loads one source (after the first scan; replayed after every restart).
  bool Load(const std::filesystem::path& source);
  // Loads every source of the zopsters folder again.
  bool Rescan();

  // For tests and benchmarks: the zopster host's process id (0 while none
  // runs) and how many times it was started.
  int Pid() const;
  int Starts() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace zop::isolation
