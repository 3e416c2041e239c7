// A plug-in folder of a test's own: the built plug-in folder's runtime files
// (support/plugin_layout.h) copied into a new temporary folder with an empty
// zopsters folder, removed afterwards unless ZOP_KEEP_SANDBOX is set.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/plugin_layout.h"

namespace zop::testing {

class PluginFolderCopy {
 public:
  explicit PluginFolderCopy(std::string_view prefix = "zop-plugin") {
    namespace fs = std::filesystem;
    m_path = fs::temp_directory_path() /
             (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial()));
    fs::remove_all(m_path);
    fs::create_directories(layout::ZopstersFolder(m_path));
    for (const char* f : layout::RuntimeFiles()) fs::copy_file(fs::path(ZOP_TEST_PLUGIN_DIR) / f, m_path / f);
  }
  ~PluginFolderCopy() {
    std::error_code ec;
    if (std::getenv("ZOP_KEEP_SANDBOX") == nullptr) std::filesystem::remove_all(m_path, ec);
  }
  PluginFolderCopy(const PluginFolderCopy&) = delete;
  PluginFolderCopy& operator=(const PluginFolderCopy&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path Module() const { return m_path / layout::kModuleFile; }
  std::filesystem::path Zopsters() const { return layout::ZopstersFolder(m_path); }
  std::filesystem::path Icon(std::string_view zopsterName) const { return layout::IconPath(m_path, zopsterName); }

 private:
  static int& Serial() {
    static int serial = 0;
    return serial;
  }
  std::filesystem::path m_path;
};

}  // namespace zop::testing
