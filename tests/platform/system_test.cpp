/*
 * Checks the system layer against the host: the reported OS version and its override, folder paths
 * built from environment variables or set by override, UTF-8 environment values read back as
 * UTF-16, thread ids that match kernel ids across threads and fork, the local clock, and module
 * and symbol lookup through dlopen handles. ScopedEnv gives each test or case its own environment
 * and puts it back afterwards. The version and folder overrides are process-wide, so each test
 * that sets one clears it again before it ends.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/system.h"
#include "platform/text.h"

// Exported with C linkage and default visibility so the main program has an unmangled symbol that
// GetProcAddress(nullptr, ...) and GetModuleOfAddress can find; only its address is compared.
extern "C" __attribute__((visibility("default"))) int zop_test_main_program_function() { return 7; }

namespace zop::platform {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Saves the current value, or nullopt when the variable is unset, before changing it; a null
  // pValue unsets the variable instead of setting it.
  void Set(const char* pName, const char* pValue) {
    const char* pOld = ::getenv(pName);
    m_saved.emplace_back(pName, pOld ? std::optional<std::string>(pOld) : std::nullopt);
    if (pValue)
      ::setenv(pName, pValue, 1);
    else
      ::unsetenv(pName);
  }
  // Restores in reverse order, so a name set twice ends at its oldest value: HOME "/a", then Set
  // "/b" and Set "/c", saves "/a" and "/b"; the reverse pass writes "/b" and then "/a".
  ~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(System, VersionDefaultsToSixOneAndCanBeOverridden) {
  const OsVersionInfo v = GetVersionInfo();
  EXPECT_EQ(v.nMajor, 6u);
  EXPECT_EQ(v.nMinor, 1u);
  EXPECT_EQ(v.nPlatformId, 2u);
  // The override replaces every field; setting it back to nullopt is what gives the next test the
  // default 6.1 again.
  SetVersionInfoOverride(OsVersionInfo{5, 1, 2600, 2});
  EXPECT_EQ(GetVersionInfo().nMajor, 5u);
  SetVersionInfoOverride(std::nullopt);
  EXPECT_EQ(GetVersionInfo().nMajor, 6u);
}

TEST(System, ShellFoldersFollowTheEnvironment) {
  struct Case {
    const char* pName;
    const char* pHome;
    const char* pDataHome;
    const char* pConfigHome;
    const char* pShared;
    int nFolder;
    std::u16string expected;
  };
  // A trailing slash is dropped ("/xdg/data/" gives "/xdg/data"), a relative XDG_DATA_HOME falls
  // back to HOME/.local/share, and the shared-documents default sits under the data home.
  const Case cases[] = {
      {"data home", "/h", "/xdg/data/", nullptr, nullptr, CSIDL_LOCAL_APPDATA, u"/xdg/data"},
      {"relative data home ignored", "/h", "rel", nullptr, nullptr, CSIDL_LOCAL_APPDATA, u"/h/.local/share"},
      {"default data home", "/h", nullptr, nullptr, nullptr, CSIDL_LOCAL_APPDATA, u"/h/.local/share"},
      {"config home", "/h", nullptr, "/cfg", nullptr, CSIDL_APPDATA, u"/cfg"},
      {"default config home", "/h", nullptr, nullptr, nullptr, CSIDL_APPDATA, u"/h/.config"},
      {"shared documents", "/h", nullptr, nullptr, "/srv/shared", CSIDL_COMMON_DOCUMENTS, u"/srv/shared"},
      {"default shared documents", "/h", "/d", nullptr, nullptr, CSIDL_COMMON_DOCUMENTS, u"/d/zop-shared-documents"},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv for each case restores the environment at the end of each iteration, and
    // nullptr entries unset their variable, so no case sees values left by the one before.
    ScopedEnv env;
    env.Set("HOME", c.pHome);
    env.Set("XDG_DATA_HOME", c.pDataHome);
    env.Set("XDG_CONFIG_HOME", c.pConfigHome);
    env.Set("ZOP_SHARED_DOCUMENTS", c.pShared);
    std::u16string path;
    EXPECT_EQ(SHGetFolderPath(c.nFolder, path), Z_OK) << c.pName;
    EXPECT_EQ(path, c.expected) << c.pName;
  }
}

TEST(System, FolderOverridesAndUnknownFolders) {
  std::u16string path;
  SetFolderOverride(CSIDL_LOCAL_APPDATA, u"/override/Local");
  EXPECT_EQ(SHGetFolderPath(CSIDL_LOCAL_APPDATA, path), Z_OK);
  EXPECT_EQ(path, u"/override/Local");
  // An empty override makes the lookup fail instead of falling back to the environment; nullopt
  // then removes the override.
  SetFolderOverride(CSIDL_LOCAL_APPDATA, u"");
  EXPECT_NE(SHGetFolderPath(CSIDL_LOCAL_APPDATA, path), Z_OK);
  SetFolderOverride(CSIDL_LOCAL_APPDATA, std::nullopt);
  EXPECT_NE(SHGetFolderPath(12345, path), Z_OK);
}

TEST(System, EnvironmentVariables) {
  ScopedEnv env;
  // The value holds the UTF-8 bytes of "é", which must come back as one UTF-16 unit; an unset
  // variable reads as an empty string.
  env.Set("ZOP_TEST_VARIABLE", "v\xc3\xa9");
  env.Set("ZOP_TEST_MISSING", nullptr);
  EXPECT_EQ(GetEnvironmentVariable("ZOP_TEST_VARIABLE"), u"v\u00e9");
  EXPECT_EQ(GetEnvironmentVariable("ZOP_TEST_MISSING"), u"");
}

TEST(System, ThreadIdsAreKernelIds) {
  // The main thread's kernel id equals the process id.
  EXPECT_EQ(GetCurrentThreadId(), static_cast<uint32_t>(::getpid()));
  uint32_t nOther = 0;
  std::thread([&] { nOther = GetCurrentThreadId(); }).join();
  EXPECT_NE(nOther, GetCurrentThreadId());
  // A forked child reports its own id, not its parent's.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child sends its id back through the pipe, and the parent blocks in read until those four
  // bytes arrive.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const uint32_t nChild = GetCurrentThreadId();
    ::_exit(::write(fds[1], &nChild, sizeof nChild) == sizeof nChild ? 0 : 1);
  }
  uint32_t nChild = 0;
  ASSERT_EQ(::read(fds[0], &nChild, sizeof nChild), static_cast<ssize_t>(sizeof nChild));
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // The child's id must equal the pid that fork returned to the parent.
  EXPECT_EQ(nChild, static_cast<uint32_t>(pid));
}

TEST(System, LocalTimeCarriesMilliseconds) {
  const LocalTime t = GetLocalTime();
  EXPECT_GE(t.nYear, 2024);
  EXPECT_GE(t.nMonth, 1);
  EXPECT_LE(t.nMonth, 12);
  EXPECT_GE(t.nMilliseconds, 0);
  EXPECT_LE(t.nMilliseconds, 999);
  // Time64 must agree with time() to within two seconds.
  EXPECT_NEAR(static_cast<double>(Time64()), static_cast<double>(::time(nullptr)), 2.0);
}

TEST(System, ModulesAndSymbols) {
  // With a null module the name is the path of the running executable, resolved through
  // /proc/self/exe.
  EXPECT_EQ(ToUtf8(GetModuleFileName(nullptr)), std::filesystem::canonical("/proc/self/exe").string());

  // RTLD_GLOBAL puts the module's symbols into the global scope, which is what makes the
  // dlsym(RTLD_DEFAULT) check below find one that GetProcAddress(nullptr, ...) must still refuse.
  void* hLibrary = ::dlopen(ZOP_TEST_VERSIONED_MODULE, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(hLibrary, nullptr);
  void* pFunction = GetProcAddress(hLibrary, "zop_test_module_function");
  ASSERT_NE(pFunction, nullptr);
  // The symbol is in the global scope, yet not in the main program.
  EXPECT_NE(::dlsym(RTLD_DEFAULT, "zop_test_module_function"), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "zop_test_module_function"), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "zop_test_main_program_function"),
            reinterpret_cast<void*>(&zop_test_main_program_function));
  EXPECT_EQ(GetProcAddress(nullptr, "no_such_symbol_anywhere"), nullptr);
  // Nor does a module's lookup reach the libraries it depends on.
  EXPECT_NE(::dlsym(hLibrary, "getpid"), nullptr);
  // dlsym on a handle also searches the module's dependencies, but GetProcAddress on that handle
  // looks only at the module itself.
  EXPECT_EQ(GetProcAddress(hLibrary, "getpid"), nullptr);

  // Mapping an address back to its module must give the same handle that dlopen returned, and its
  // file name must be the path that was passed to dlopen.
  HMODULE hFound = GetModuleOfAddress(pFunction);
  EXPECT_EQ(hFound, hLibrary);
  EXPECT_EQ(ToUtf8(GetModuleFileName(hFound)), ZOP_TEST_VERSIONED_MODULE);
  HMODULE hMain = GetModuleOfAddress(reinterpret_cast<void*>(&zop_test_main_program_function));
  ASSERT_NE(hMain, nullptr);
  EXPECT_EQ(GetModuleFileName(hMain), GetModuleFileName(nullptr));
  // A null address belongs to no module.
  EXPECT_EQ(GetModuleOfAddress(nullptr), nullptr);
  ::dlclose(hLibrary);
}

}  // namespace
}  // namespace zop::platform
