// The library a helper runs while the host edits and rescans its zopsters:
// always the newest successful compile, and held in use while the helper has
// it loaded, as the plug-in holds the libraries it loads.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>

#include "tests/integration_helpers/oop_support.h"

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
