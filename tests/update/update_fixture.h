// What the update tests share: a temporary plug-in folder and registry, the
// server settings pointed at local servers, a recording environment for the
// run, and builders for archives and update documents.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "tests/update/test_server.h"
#include "tests/update/zip_archive.h"
#include "update/update_run.h"

namespace zop::updatetest {

namespace fs = std::filesystem;

struct Offer {
  std::string id, sourceFileName, version, url;
};

// An update document with the offered zopsters and, when toolsVersion is
// set, a tools library.
inline std::string UpdateDocument(const std::vector<Offer>& offers, std::optional<std::string> toolsVersion = {},
                                  const std::string& toolsUrl = {}) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VOzereZuvaderaUpdate>\n";
  if (toolsVersion) {
    xml += "  <RevividAzado><Version>" + *toolsVersion + "</Version><Download>" + toolsUrl +
           "</Download></RevividAzado>\n";
  }
  xml += "  <Zopsters>\n";
  for (const Offer& o : offers) {
    xml += "    <Zopster><ID>" + o.id + "</ID><Name>n</Name><SourceFileName>" + o.sourceFileName +
           "</SourceFileName><Version>" + o.version + "</Version><Download>" + o.url + "</Download></Zopster>\n";
  }
  return xml + "  </Zopsters>\n</VOzereZuvaderaUpdate>\n";
}

// The string values of a key of the current user; nothing when it is missing.
inline std::optional<std::map<std::u16string, std::u16string>> KeyValues(const char16_t* pKey) {
  platform::UniqueKey key;
  if (platform::RegOpenKeyEx(HKEY_CURRENT_USER, pKey, 0, platform::KEY_READ, key.put()) != 0) return std::nullopt;
  std::map<std::u16string, std::u16string> values;
  for (uint32_t i = 0;; ++i) {
    char16_t name[256];
    uint32_t nameLength = 256, type = 0;
    uint8_t data[4096];
    uint32_t dataSize = sizeof data;
    if (platform::RegEnumValue(key.get(), i, name, &nameLength, &type, data, &dataSize) != 0) break;
    std::u16string text(reinterpret_cast<const char16_t*>(data), dataSize / 2);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    values[std::u16string(name, nameLength)] = text;
  }
  return values;
}

inline void SetServer(const char16_t* pValueName, const std::string& base) {
  CRegistryEdit().SetString(HKEY_CURRENT_USER, kServerSettingsKey, pValueName, platform::FromUtf8(base));
}

// A temporary plug-in folder and registry, an HTTP update server and an
// HTTPS secure server, and an environment that records what the run asks of
// the manager. Proxy variables point at a dead port: the client must ignore
// them.
class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    root = fs::temp_directory_path() / ("zop-update-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(root);
    plugin = root / "plugin";
    zopsters = plugin / "Zopsters";
    fs::create_directories(zopsters / "Icons");
    ::setenv("ZOP_REGISTRY_DIR", (root / "registry").c_str(), 1);
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::setenv(name, deadProxy.c_str(), 1);
    }
    SetServer(u"UpdateServer", web.Base());
    SetServer(u"SecureServer", secure.Base());
    WriteFile(plugin / "Microsoft.mshtml.dll", "interop");

    env.pluginFolder = plugin;
    env.pluginModulePath = ZOP_UPDATE_VERSION_FIXTURE;
    env.hostModulePath = "/proc/self/exe";
    env.limits.connectTimeout = std::chrono::seconds(2);
    env.limits.stallTimeout = std::chrono::seconds(1);
    env.limits.totalTimeout = std::chrono::seconds(8);
    env.limits.nMaxBodyBytes = 1 << 20;
    env.limits.caFile = secure.CertificateFile();
    env.currentVersion = [this](const std::u16string& id) -> std::optional<std::u16string> {
      std::lock_guard guard(lock);
      auto it = versions.find(id);
      if (it == versions.end()) return std::nullopt;
      return it->second;
    };
    env.takeQueuedIcons = [this] {
      std::lock_guard guard(lock);
      ++nIconQueueTaken;
      return std::exchange(icons, {});
    };
    // A source holding "broken" does not compile; a library holding "broken"
    // stands for a compiled broken source.
    env.loadZopster = [this](const fs::path& p) {
      std::lock_guard guard(lock);
      loaded.push_back(p.filename().string());
      const bool bLoads = ReadFile(p).find("broken") == std::string::npos;
      if (bLoads) registered[p.filename().string()] = ReadFile(p);
      return bLoads;
    };
    env.compiledLibraryOf = [this](const fs::path& source) { return plugin / (source.stem().string() + ".dll"); };
    env.trace = [this](const std::u16string& line) {
      std::lock_guard guard(lock);
      traces.push_back(platform::ToUtf8(line));
    };
    env.reloadZopsters = [this] { ++nReloads; };
    env.stampLastUpdate = [this] { ++nStamps; };
  }

  void TearDown() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
    std::error_code ec;
    if (std::getenv("ZOP_KEEP_SANDBOX") == nullptr) fs::remove_all(root, ec);
  }

  void ServeDocument(const std::string& xml) {
    web.Serve("/xml/Zopsters.aspx", Reply{200, xml, "text/xml; charset=utf-8"});
  }
  void Run() { update::ThreadCheckForUpdate(env); }

  // Trace lines holding the text.
  int TracesWith(const std::string& text) {
    std::lock_guard guard(lock);
    return static_cast<int>(std::count_if(traces.begin(), traces.end(),
                                          [&](const std::string& t) { return t.find(text) != std::string::npos; }));
  }

  // Every regular file below the folder, relative, sorted.
  static std::vector<std::string> FilesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  TestServer web;
  TestServer secure{TestServer::Kind::Https};
  fs::path root, plugin, zopsters;
  update::UpdateEnvironment env;

  std::mutex lock;
  std::map<std::u16string, std::u16string> versions;  // the manager's version table
  std::map<std::string, std::u16string> icons;        // the manager's icon queue
  std::vector<std::string> loaded;                    // file names given to loadZopster
  std::map<std::string, std::string> registered;      // source name -> the source text the host last got
  std::vector<std::string> traces;
  int nIconQueueTaken = 0;
  std::atomic<int> nReloads{0};
  std::atomic<int> nStamps{0};
};

}  // namespace zop::updatetest
