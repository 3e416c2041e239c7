// What tests share for files: a temporary folder removed with its contents
// afterwards, a registry store rooted inside one, a runtime folder of the
// test's own for sockets and events, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace zop::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zop-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Points the registry store at a fresh folder for the test's duration.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_temp.path().empty());
    m_root = m_temp.path() + "/registry";
    ::setenv("ZOP_REGISTRY_DIR", m_root.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZOP_REGISTRY_DIR"); }

  TempFolder m_temp;
  std::string m_root;
};

// A runtime folder of the test's own for sockets and events: a private
// temporary folder named in ZOP_IPC_DIR while it lives.
class IpcFolder {
 public:
  IpcFolder() { ::setenv("ZOP_IPC_DIR", m_folder.path().c_str(), 1); }
  const std::string& Path() const { return m_folder.path(); }

 private:
  TempFolder m_folder;
};

// Writes the bytes as the whole file, making its folder first.
inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zop::testing

namespace zop::test {
using testing::IpcFolder;
}  // namespace zop::test
