/*
 * Tests CConfigPath, which builds per-product folders under shell folders and creates them. SetUp
 * points the common-documents and local-appdata folders, and ALLUSERSPROFILE, into a temporary
 * folder. TearDown clears those and any OS version override, so each test sets its version through
 * SetVersion. The cases cover choosing a folder by version, caching, failure codes, the LocalLow
 * folder, nested creation and path splitting.
 */
#include "support/config_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/system.h"
#include "platform/text.h"
#include "tests/common/files.h"

namespace zop {
namespace {

using namespace platform;
namespace fs = std::filesystem;

class ConfigPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_temp.path().empty());
    m_shared = m_temp.path() + "/Public/Documents";
    m_profile = m_temp.path() + "/All Users";
    m_local = m_temp.path() + "/AppData/Local";
    fs::create_directories(m_shared);
    fs::create_directories(m_local);
    SetFolderOverride(CSIDL_COMMON_DOCUMENTS, U16(m_shared));
    SetFolderOverride(CSIDL_LOCAL_APPDATA, U16(m_local));
    ::setenv("ALLUSERSPROFILE", m_profile.c_str(), 1);
  }
  void TearDown() override {
    SetVersionInfoOverride(std::nullopt);
    SetFolderOverride(CSIDL_COMMON_DOCUMENTS, std::nullopt);
    SetFolderOverride(CSIDL_LOCAL_APPDATA, std::nullopt);
    ::unsetenv("ALLUSERSPROFILE");
  }
  // nPlatform defaults to 2, so most cases vary only the major and minor numbers.
  static void SetVersion(uint32_t nMajor, uint32_t nMinor, uint32_t nPlatform = 2) {
    SetVersionInfoOverride(OsVersionInfo{nMajor, nMinor, 0, nPlatform});
  }
  // Keeps only the permission bits; a failed stat gives 0, so a missing folder fails a mode check
  // instead of stopping the test.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  testing::TempFolder m_temp;
  std::string m_shared, m_profile, m_local;
};

TEST_F(ConfigPathTest, CommonFolderFollowsTheSystemVersion) {
  struct Case {
    const char* pName;
    uint32_t nMajor, nMinor, nPlatform;
    bool bShellFolder;
  };
  // Major 6, or platform id 10, selects the common-documents folder; everything else, 5.1 and 10.0
  // here, builds on ALLUSERSPROFILE plus Application Data.
  const Case cases[] = {
      {"6.1 takes the shell folder", 6, 1, 2, true},
      {"6.0 too", 6, 0, 2, true},
      {"5.1 takes the all-users profile", 5, 1, 2, false},
      {"newer majors take the all-users profile", 10, 0, 2, false},
      {"platform id 10 takes the shell folder", 5, 0, 10, true},
  };
  for (const auto& c : cases) {
    SetVersion(c.nMajor, c.nMinor, c.nPlatform);
    // Clears what the previous case made, so each folder and its mode come from this call.
    fs::remove_all(m_shared + "/Norvane");
    fs::remove_all(m_profile);
    CConfigPath config;
    std::u16string path;
    ASSERT_EQ(config.GetPath(path, u"Prod", CSIDL_COMMON_DOCUMENTS), Z_OK) << c.pName;
    const std::string expected =
        c.bShellFolder ? m_shared + "/Norvane/Prod/" : m_profile + "/Application Data/Norvane/Prod/";
    EXPECT_EQ(ToUtf8(path), expected) << c.pName;
    EXPECT_TRUE(fs::is_directory(expected)) << c.pName;
    // Every level made here is private to the user.
    EXPECT_EQ(ModeOf(expected), 0700u) << c.pName;
    // For ".../Norvane/Prod/" the first parent_path only drops the trailing slash, giving
    // ".../Norvane/Prod", and the second gives ".../Norvane".
    EXPECT_EQ(ModeOf(fs::path(expected).parent_path().parent_path().string()), 0700u) << c.pName;
  }
}

TEST_F(ConfigPathTest, PathIsCachedAfterTheFirstCall) {
  CConfigPath config;
  std::u16string first, second;
  ASSERT_EQ(config.GetPath(first, u"Prod", CSIDL_COMMON_DOCUMENTS), Z_OK);
  // Changing both the folder and the product still yields the first path, so the result is kept
  // from the first successful call.
  SetFolderOverride(CSIDL_COMMON_DOCUMENTS, U16(m_temp.path() + "/elsewhere"));
  ASSERT_EQ(config.GetPath(second, u"Other", CSIDL_COMMON_DOCUMENTS), Z_OK);
  EXPECT_EQ(first, second);
}

TEST_F(ConfigPathTest, FailuresAreReportedAsFailures) {
  CConfigPath config;
  std::u16string path = u"untouched";
  // An empty product name is refused, and path keeps its old value.
  EXPECT_EQ(config.GetPath(path, u"", CSIDL_COMMON_DOCUMENTS), Z_INVALIDARG);
  EXPECT_EQ(config.GetCommonPath(u"", CSIDL_COMMON_DOCUMENTS), Z_INVALIDARG);
  EXPECT_EQ(path, u"untouched");

  // No all-users profile on an old system: a failure, never success.
  SetVersion(5, 1);
  ::unsetenv("ALLUSERSPROFILE");
  EXPECT_NE(config.GetCommonPath(u"Prod", CSIDL_COMMON_DOCUMENTS), Z_OK);
  ::setenv("ALLUSERSPROFILE", "", 1);
  // An empty ALLUSERSPROFILE fails just like a missing one.
  EXPECT_NE(config.GetPath(path, u"Prod", CSIDL_COMMON_DOCUMENTS), Z_OK);
  EXPECT_EQ(path, u"untouched");

  // A file where a folder should be.
  SetVersion(6, 1);
  std::ofstream(m_shared + "/Norvane") << "x";
  // The file blocks making the Norvane folder, and the status mapped from system error 183 comes
  // back instead of success.
  EXPECT_EQ(config.GetCommonPath(u"Prod", CSIDL_COMMON_DOCUMENTS), StatusFromSystemError(183));
}

TEST_F(ConfigPathTest, LowFolder) {
  SetVersion(5, 1);
  std::u16string path;
  EXPECT_EQ(CConfigPath().GetLowPath(path, u"Prod"), Z_FAIL);
  // m_local + "Low" is ".../AppData/LocalLow", the folder GetLowPath would use; on 5.1 it is not
  // created.
  EXPECT_FALSE(fs::exists(m_local + "Low"));

  SetVersion(6, 1);
  ASSERT_EQ(CConfigPath().GetLowPath(path, u""), Z_OK);
  // LocalLow sits beside the local-appdata folder; an empty product gives the Norvane folder
  // alone.
  EXPECT_EQ(ToUtf8(path), m_temp.path() + "/AppData/LocalLow/Norvane/");
  EXPECT_TRUE(fs::is_directory(ToUtf8(path)));
  EXPECT_EQ(ModeOf(ToUtf8(path)), 0700u);
  ASSERT_EQ(CConfigPath().GetLowPath(path, u"Prod"), Z_OK);
  EXPECT_EQ(ToUtf8(path), m_temp.path() + "/AppData/LocalLow/Norvane/Prod/");

  // With an empty local-appdata folder there is nothing to derive LocalLow from, so the call
  // fails.
  SetFolderOverride(CSIDL_LOCAL_APPDATA, u"");
  EXPECT_EQ(CConfigPath().GetLowPath(path, u"Prod"), Z_FAIL);
}

TEST_F(ConfigPathTest, CreateFolderPath) {
  CConfigPath config;
  EXPECT_EQ(config.CreateFolderPath(u""), Z_INVALIDARG);
  EXPECT_EQ(config.CreateFolderPath(u"relative/path/"), Z_INVALIDARG);
  // The doubled slash must count as one separator.
  const std::string deep = m_temp.path() + "/a//b/c";
  EXPECT_EQ(config.CreateFolderPath(U16(deep)), Z_OK);
  EXPECT_TRUE(fs::is_directory(m_temp.path() + "/a/b/c"));
  EXPECT_EQ(config.CreateFolderPath(U16(deep + "/")), Z_OK);  // existing levels are fine
  ::chmod((m_temp.path() + "/a").c_str(), 0500);
  if (::geteuid() != 0) {
    EXPECT_EQ(config.CreateFolderPath(U16(m_temp.path() + "/a/new")), StatusFromSystemError(5));
  }
  ::chmod((m_temp.path() + "/a").c_str(), 0700);
}

TEST_F(ConfigPathTest, NextPathElement) {
  // Each case is input, first element and remainder. Either kind of separator ends the element,
  // and a leading one gives an empty element. Input with no separator comes back whole, with
  // nothing left over.
  const std::tuple<std::u16string, std::u16string, std::u16string> cases[] = {
      {u"C:\\Users\\x", u"C:", u"Users\\x"},
      {u"/home/x", u"", u"home/x"},
      {u"last", u"last", u""},
      {u"a/", u"a", u""},
      {u"", u"", u""},
  };
  for (const auto& [input, element, rest] : cases) {
    std::u16string remaining = input, got;
    EXPECT_EQ(CConfigPath::GetNextPathElement(remaining, got), element);
    EXPECT_EQ(got, element);
    EXPECT_EQ(remaining, rest);
  }
}

}  // namespace
}  // namespace zop
