// The library a helper runs while the host edits and rescans its zopsters:
// always the newest successful compile, and held in use while the helper has
// it loaded, as the plug-in holds the libraries it loads.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>

#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "tests/integration_helpers/oop_support.h"
#include "tests/update/test_server.h"

namespace zop::oop {
namespace {

using std::chrono::seconds;

// The fixture with its marker and version replaced.
std::string Edited(const std::string& marker, const std::string& version) {
  std::string text = std::regex_replace(FixtureText("Remote.Zopster.cs"), std::regex("first"), marker);
  return std::regex_replace(text, std::regex("GetVersion\\(\\) \\{ return \"1.0\""),
                            "GetVersion() { return \"" + version + "\"");
}

// Processes other than this one holding a shared flock on the file, from the
// kernel's lock table.
std::set<pid_t> SharedLockHolders(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::set<pid_t> holders;
  std::istringstream locks(ReadFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string n, kind, advisory, mode, device;
    pid_t pid = 0;
    fields >> n >> kind >> advisory >> mode >> pid >> device;
    if (kind == "FLOCK" && mode == "READ" && (device + " ").find(inode) != std::string::npos && pid != ::getpid()) {
      holders.insert(pid);
    }
  }
  return holders;
}

class HelperCopies : public HelperTest {
 protected:
  // Every scan ends with an update run, and every run with the stamp. The
  // host released the adapter the fixture kept when the scan replaced it.
  bool RescanAndWait() {
    ++nScans;
    const bool done = host.Plugin()->LoadZopsters() == 0 && host.GetJournal().WaitFor("SetInt64", nScans, seconds(240));
    zopster = host.Zopster(kRemoteID);
    return done && zopster != nullptr;
  }
  size_t nScans = 1;  // the fixture's scan
};

// Each rescan compiles the edited source into a copy no earlier compile of
// this process used; the host and the helper run the newest one. A broken
// edit leaves both on the last good compile.
TEST_F(HelperCopies, HelperAndHostFollowEveryRescan) {
  ASSERT_TRUE(host.GetJournal().WaitFor("SetInt64", 1, seconds(240)));
  std::set<std::string> libraries = {"Remote.Zopster.dll"};
  for (int n = 2; n <= 4; ++n) {
    const std::string version = "1.0.0." + std::to_string(n);
    WriteFile(source, Edited("gen" + std::to_string(n), version));
    ASSERT_TRUE(RescanAndWait());
    IZopster* latest = host.Zopster(kRemoteID);
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(GetText(latest, &IZopster::GetVersion), platform::FromUtf8(version));
    const std::u16string answer = AccountInfo(u"whoami");
    EXPECT_EQ(Element(answer, u"Marker"), platform::FromUtf8("gen" + std::to_string(n)));
    const std::string library = fs::path(platform::ToUtf8(Element(answer, u"Library"))).filename().string();
    EXPECT_TRUE(libraries.insert(library).second) << library << " was used before";
    EXPECT_TRUE(fs::exists(folder.path() / library));
  }

  WriteFile(source, Edited("gen5", "1.0.0.5") + "\nbroken");
  ASSERT_TRUE(RescanAndWait());
  EXPECT_EQ(Element(AccountInfo(u"whoami"), u"Marker"), u"gen4");
  EXPECT_EQ(GetText(host.Zopster(kRemoteID), &IZopster::GetVersion), u"1.0.0.4");
  EXPECT_EQ(host.Zopster(kRemoteID)->IsRelevant(u"http://remote.example/x"), 1);
  EXPECT_FALSE(TraceHasLaunchFailure());
}

// The zopster's copies in the plug-in folder with their debug information,
// by name.
std::set<std::string> CopiesIn(const fs::path& folder) {
  std::set<std::string> copies;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Remote.Zopster_Copy")) copies.insert(name);
  }
  return copies;
}

// The host has the zopster's own library loaded, so an update compiles into
// a copy. An update after that which does not load (it does not compile, or
// its zopster throws from a required getter) is rolled back to the library
// the zopster ran from: the host gets that zopster again, the helper keeps
// running that library, the failed build leaves no copy behind, and the own
// library is not written.
TEST_F(HelperCopies, AFailedUpdateReturnsToTheCopyTheZopsterRanFrom) {
  ASSERT_TRUE(host.GetJournal().WaitFor("SetInt64", nScans, seconds(240)));
  updatetest::TestServer server;
  for (const char16_t* name : {u"UpdateServer", u"SecureServer"}) {
    CRegistryEdit().SetString(HKEY_CURRENT_USER, kServerSettingsKey, name, platform::FromUtf8(server.Base()));
  }
  auto update = [&](const std::string& version, const std::string& text) {
    server.Serve("/z/Remote.Zopster.cs", updatetest::Reply{200, text});
    server.Serve("/xml/Zopsters.aspx",
                 updatetest::Reply{200, "<VOzereZuvaderaUpdate><Zopsters><Zopster><ID>" + platform::ToUtf8(kRemoteID) +
                                            "</ID><SourceFileName>Remote.Zopster.cs</SourceFileName><Version>" +
                                            version + "</Version><Download>" + server.Base() +
                                            "/z/Remote.Zopster.cs</Download></Zopster></Zopsters></VOzereZuvaderaUpdate>"});
    const bool bDone = host.Plugin()->CheckForUpdate() == 0 && host.GetJournal().WaitFor("SetInt64", ++nScans, seconds(240));
    zopster = host.Zopster(kRemoteID);
    return bDone && zopster != nullptr;
  };
  auto libraryOfHelper = [&] {
    return fs::path(platform::ToUtf8(Element(AccountInfo(u"whoami"), u"Library"))).filename().string();
  };

  const std::string good = Edited("gen2", "1.0.0.2");
  ASSERT_TRUE(update("1.0.0.2", good));
  EXPECT_EQ(GetText(zopster, &IZopster::GetVersion), u"1.0.0.2");
  EXPECT_EQ(Element(AccountInfo(u"whoami"), u"Marker"), u"gen2");
  ASSERT_EQ(libraryOfHelper(), "Remote.Zopster_Copy1.dll");
  const fs::path own = folder.path() / "Remote.Zopster.dll";
  // The host maps the own library: not even its bytes may be written again
  // (the change time tells).
  auto changed = [&own] {
    struct stat st {};
    return ::stat(own.c_str(), &st) == 0 ? std::pair{st.st_ctim.tv_sec, st.st_ctim.tv_nsec} : std::pair{0L, 0L};
  };
  const std::string ownBytes = ReadFile(own);
  const auto ownChanged = changed();

  const struct {
    const char* what;
    std::string text;
  } kCases[] = {
      {"does not compile", Edited("gen3", "1.0.0.3") + "\nbroken"},
      {"throws from a required getter",
       std::regex_replace(Edited("gen3", "1.0.0.3"), std::regex("GetPremiumType\\(\\) \\{ return 0; \\}"),
                          "GetPremiumType() { throw new Exception(\"broken\"); }")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t nAdded = host.GetJournal().Calls("AddZopster").size();
    ASSERT_TRUE(update("1.0.0.3", c.text));
    EXPECT_EQ(ReadFile(source), good);
    EXPECT_EQ(host.GetJournal().Calls("AddZopster").size(), nAdded + 1) << "the previous zopster registered again";
    EXPECT_EQ(GetText(zopster, &IZopster::GetVersion), u"1.0.0.2");
    EXPECT_EQ(Element(AccountInfo(u"whoami"), u"Marker"), u"gen2");
    EXPECT_EQ(libraryOfHelper(), "Remote.Zopster_Copy1.dll");
    EXPECT_EQ(CopiesIn(folder.path()),
              (std::set<std::string>{"Remote.Zopster_Copy1.dll", "Remote.Zopster_Copy1.dll.mdb"}));
    EXPECT_EQ(ReadFile(own), ownBytes);
    EXPECT_EQ(changed(), ownChanged);
  }

  // The rollback left nothing that a later scan would take for current: the
  // scan compiles the restored source and runs it.
  ASSERT_TRUE(RescanAndWait());
  EXPECT_EQ(GetText(zopster, &IZopster::GetVersion), u"1.0.0.2");
  EXPECT_EQ(Element(AccountInfo(u"whoami"), u"Marker"), u"gen2");
  EXPECT_FALSE(TraceHasLaunchFailure());
}

// While a helper runs a request, it holds the zopster library and the tools
// library the zopster uses with a shared lock: a compile or an update
// elsewhere sees both in use.
TEST_F(HelperCopies, TheHelperHoldsItsLibrariesInUse) {
  const fs::path library = folder.path() / "Remote.Zopster.dll";
  const fs::path tools = folder.path() / "RevividAzado.dll";
  ASSERT_TRUE(SharedLockHolders(library).empty());
  auto call = std::async(std::launch::async, [this] { return AccountInfo(u"sleep:4"); });
  const auto deadline = std::chrono::steady_clock::now() + seconds(3);
  std::set<pid_t> libraryHolders, toolsHolders;
  while (std::chrono::steady_clock::now() < deadline && (libraryHolders.empty() || toolsHolders.empty())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    libraryHolders = SharedLockHolders(library);
    toolsHolders = SharedLockHolders(tools);
  }
  EXPECT_EQ(libraryHolders.size(), 1u);
  EXPECT_EQ(toolsHolders, libraryHolders);
  EXPECT_EQ(call.get(), u"slept");
}

}  // namespace
}  // namespace zop::oop
