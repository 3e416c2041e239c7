// A temporary folder for one test, removed with its contents afterwards,
// and a registry store rooted inside it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

}  // namespace zop::testing
