// What the end-to-end tests share: a plug-in folder of the test's own (the
// built module and managed libraries copied into it), fixture and generated
// zopster sources, and a host run that waits for the load scan to end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "boundary/guid.h"
#include "isolation/settings.h"
#include "platform/text.h"
#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "tests/common/files.h"
#include "tests/common/plugin_folder.h"
#include "tests/common/test_host.h"
#include "tests/common/zopster_source.h"

namespace zop::e2e {

namespace fs = std::filesystem;
using testhost::TestHost;

inline constexpr char16_t kGoodID[] = u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
// Loaded explicitly after the scan (its source lies outside the zopsters
// folder): once the host has its adapter, the scan is over.
inline constexpr char16_t kSentinelID[] = u"5E5E5E5E-0000-4000-8000-000000000001";

using testing::ReadFile;
using testing::WriteFile;
using testing::ZopsterSource;

// The built plug-in folder's runtime files, copied to a folder of this test,
// with the sentinel zopster's source beside them.
class PluginFolder : public testing::PluginFolderCopy {
 public:
  PluginFolder() : PluginFolderCopy("zop-e2e") {
    WriteFile(SentinelPath(), ZopsterSource("sentinel", platform::ToUtf8(kSentinelID)));
  }

  fs::path SentinelPath() const { return path() / "Sentinel.cs"; }

  // Copies a fixture of managed/zopsters into the zopsters folder.
  fs::path AddFixture(const char* fileName) const {
    const fs::path target = Zopsters() / fileName;
    fs::copy_file(fs::path(ZOP_E2E_ZOPSTERS) / fileName, target, fs::copy_options::overwrite_existing);
    return target;
  }
  fs::path AddSource(const std::string& fileName, std::string_view text) const {
    const fs::path target = Zopsters() / fileName;
    WriteFile(target, text);
    return target;
  }
};

inline std::u16string U16Path(const fs::path& p) { return platform::FromUtf8(p.string()); }

// Starts the module from the folder as a host does.
inline void StartPlugin(TestHost& host, const PluginFolder& folder) {
  ASSERT_EQ(host.LoadPlugin(folder.Module().string()), Z_OK) << host.Module().LastError();
  ASSERT_EQ(host.InitPlugin(), Z_OK);
  ASSERT_NE(host.Plugin(), nullptr);
}

inline ZRESULT PreRegister(TestHost& host, const char16_t* pID, const fs::path& source, const char16_t* pVersion,
                           BOOL bLoad) {
  return host.Plugin()->LoadZopster(CGUID(pID).Get(), U16Path(source).c_str(), pVersion, bLoad);
}

// Runs the load scan and waits until it has ended: before the end an explicit
// load is only recorded; after it, the sentinel loads and reaches the host.
inline bool LoadZopstersAndWait(TestHost& host, const PluginFolder& folder,
                                std::chrono::seconds timeout = std::chrono::seconds(240)) {
  if (host.Plugin()->LoadZopsters() != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    PreRegister(host, kSentinelID, folder.SentinelPath(), u"1.0", 1);
    if (host.Zopster(kSentinelID) != nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One text getter of an adapter into a buffer of nSize units.
inline std::u16string GetText(IZopster* z, void (IZopster::*getter)(char16_t*, int32_t), int32_t nSize = 1024) {
  std::u16string buffer(static_cast<size_t>(nSize), u'#');
  (z->*getter)(buffer.data(), nSize);
  return std::u16string(buffer.c_str());
}

// Identifiers of every AddZopster the host received, in order, the
// sentinel's left out.
inline std::vector<std::u16string> AddedIDs(TestHost& host) {
  std::vector<std::u16string> ids;
  for (const auto& call : host.GetJournal().Calls("AddZopster")) {
    if (call.Text(1) != kSentinelID) ids.push_back(call.Text(1));
  }
  return ids;
}

// Where zopsters run; a test that must behave the same in both modes runs
// once with each.
enum class Mode { InProcess, Isolated };

inline void PrintTo(Mode mode, std::ostream* os) { *os << (mode == Mode::Isolated ? "Isolated" : "InProcess"); }
inline std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::Isolated ? "Isolated" : "InProcess";
}

// The isolation mode on (before the module starts), with a 1 GiB address
// space for the zopster host so that a zopster allocating without end is
// stopped soon. The sanitizers reserve terabytes of shadow address space:
// under them there is no limit.
inline void TurnIsolationOn(uint32_t nCallTimeoutMs = 2000) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr uint32_t kAddressSpaceMB = 0;
#else
  constexpr uint32_t kAddressSpaceMB = 1024;
#endif
  testhost::ProcessSandbox();  // the registry the module reads
  for (const auto& [pName, value] : {std::pair{isolation::kIsolateZopsters, 1u},
                                     std::pair{isolation::kCallTimeoutMs, nCallTimeoutMs},
                                     std::pair{isolation::kAddressSpaceMB, kAddressSpaceMB}}) {
    CRegistryEdit().SetDWORD(HKEY_CURRENT_USER, kServerSettingsKey, pName, value);
  }
}

inline void UseMode(Mode mode) {
  if (mode == Mode::Isolated) TurnIsolationOn();
}

}  // namespace zop::e2e
