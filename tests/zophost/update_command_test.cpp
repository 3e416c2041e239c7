// `zophost update` and the registry store zophost shares with `zophost reg`:
// each case gives zophost a home of its own (no registry variable unless the
// case sets one), points the update server at a local one with
// `zophost reg set`, and checks what the command printed, its exit status,
// what the plug-in fetched and where its values were kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/zopster_source.h"
#include "tests/update/test_server.h"
#include "tests/zophost/command_run.h"

namespace {

namespace fs = std::filesystem;
using zop::updatetest::Reply;
using zop::updatetest::TestServer;
using zop::zophosttest::Quote;
using zop::zophosttest::RunCommand;
using zop::zophosttest::RunResult;

constexpr char kServerKey[] = R"(HKCU\Software\Norvane\Zopdesk\Zopsters)";
constexpr char kZopsterID[] = "0D0D0D0D-1111-4222-8333-444455556666";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A user's home: zophost finds its store, plug-in folder and trace through
// HOME alone, or through the variables a case adds.
class UserHome {
 public:
  explicit UserHome(std::string strEnvironment = {}) : m_strEnvironment(std::move(strEnvironment)) {
    static int nSerial = 0;
    m_path =
        fs::temp_directory_path() / ("zophost-update-" + std::to_string(::getpid()) + "-" + std::to_string(++nSerial));
    fs::remove_all(m_path);
    fs::create_directories(m_path);
  }
  ~UserHome() {
    std::error_code ec;
    if (std::getenv("ZOP_KEEP_SANDBOX") == nullptr) fs::remove_all(m_path, ec);
  }
  const fs::path& Path() const { return m_path; }

  RunResult Zophost(const std::vector<std::string>& args) const {
    std::string cmd =
        "env -u ZOP_REGISTRY_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME=" + Quote(m_path.string()) +
        " " + Expand(m_strEnvironment) + " " + ZOPHOST_BIN;
    for (const std::string& a : args) cmd += " " + Quote(a);
    return RunCommand(cmd);
  }

  void PointUpdateServerAt(const std::string& strBase) const {
    for (const char* pName : {"UpdateServer", "SecureServer"}) {
      const RunResult set = Zophost({"reg", "set", kServerKey, pName, "string", strBase});
      ASSERT_EQ(set.nExit, 0) << set.strOutput;
    }
  }

 private:
  // "{home}" in the environment stands for the home folder.
  std::string Expand(std::string s) const {
    for (auto at = s.find("{home}"); at != std::string::npos; at = s.find("{home}")) s.replace(at, 6, m_path.string());
    return s;
  }

  fs::path m_path;
  std::string m_strEnvironment;
};

// The update sample at a version; `relevant` is IsRelevant's body, so a case
// can break the source.
std::string SampleSource(const std::string& strVersion, const std::string& strRelevant = "return true;") {
  return zop::testing::ZopsterSource("updzopster", kZopsterID,
                                     "        public string GetVersion() { return \"" + strVersion +
                                         "\"; }\n"
                                         "        public bool IsRelevant(string URL, object a, object b) { " +
                                         strRelevant + " }",
                                     {"GetVersion", "IsRelevant"});
}

// A feed offering the sample at a version, and two site lists.
void ServeFeed(TestServer& server, const std::string& strVersion, const std::string& strSource) {
  server.Serve("/xml/UnsupportedZopsters.aspx", Reply{200, "one.example\ntwo.example\n"});
  server.Serve("/xml/UrlParsers.aspx", Reply{200, "parser.example\n"});
  server.Serve("/z/Upd.Zopster.cs", Reply{200, strSource});
  server.Serve("/xml/Zopsters.aspx",
               Reply{200, "<VOzereZuvaderaUpdate><Zopsters><Zopster><ID>" + std::string(kZopsterID) +
                              "</ID><SourceFileName>Upd.Zopster.cs</SourceFileName><Version>" + strVersion +
                              "</Version><Download>" + server.Base() +
                              "/z/Upd.Zopster.cs</Download></Zopster>"
                              "</Zopsters></VOzereZuvaderaUpdate>"});
}

void ExpectPrinted(const RunResult& run, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_NE(run.strOutput.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << run.strOutput;
  }
}

// A first run installs the offered zopster and the site lists, a second one
// the newer version; each asks the server twice (the scan's run and the check
// it asked for), and the stamp the plug-in hands the host is in the store
// `zophost reg` reads.
TEST(ZophostUpdate, ShowsWhatEachRunChanged) {
  UserHome home;
  TestServer server;
  home.PointUpdateServerAt(server.Base());
  ServeFeed(server, "1.0.0.2", SampleSource("1.0.0.2"));

  const RunResult first = home.Zophost({"update"});
  EXPECT_EQ(first.nExit, 0) << first.strOutput;
  ExpectPrinted(first, {"zopster added: Upd.Zopster.cs 1.0.0.2\n", "site list Unsupported: 0 -> 2 entries\n",
                        "site list UrlParsers: 0 -> 1 entries\n", "update run done: "});
  EXPECT_EQ(server.Hits("/xml/Zopsters.aspx"), 2);

  ServeFeed(server, "1.0.0.3", SampleSource("1.0.0.3"));
  const RunResult second = home.Zophost({"update"});
  EXPECT_EQ(second.nExit, 0) << second.strOutput;
  ExpectPrinted(second, {"zopster updated: Upd.Zopster.cs 1.0.0.2 -> 1.0.0.3\n"});
  EXPECT_EQ(second.strOutput.find("site list U"), std::string::npos) << "unchanged lists are not reported";

  const RunResult stamp = home.Zophost({"reg", "get", R"(HKCU\Software\Norvane\ZopHost)", "LastZopsterUpdate"});
  EXPECT_EQ(stamp.nExit, 0) << stamp.strOutput;
  ExpectPrinted(stamp, {"\"LastZopsterUpdate\"\tREG_QWORD\tqword:"});
}

struct FailureCase {
  const char* pName;
  // Serves the feed (and may run zophost first); returns extra arguments.
  std::function<std::vector<std::string>(TestServer&, const UserHome&)> prepare;
  int nExit;
  std::string strPrinted;
};

class ZophostUpdateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ZophostUpdateFailure, GivesAMessageAndAFailureStatus) {
  UserHome home;
  TestServer server;
  home.PointUpdateServerAt(server.Base());
  std::vector<std::string> args = GetParam().prepare(server, home);
  args.push_back("update");
  const RunResult run = home.Zophost(args);
  EXPECT_EQ(run.nExit, GetParam().nExit) << run.strOutput;
  ExpectPrinted(run, {GetParam().strPrinted});
  EXPECT_EQ(run.strOutput.find("update run done"), std::string::npos) << run.strOutput;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZophostUpdateFailure,
    ::testing::Values(
        FailureCase{"NoServer",
                    [](TestServer&, const UserHome& home) {
                      home.PointUpdateServerAt("http://127.0.0.1:" + std::to_string(zop::updatetest::ClosedPort()));
                      return std::vector<std::string>{};
                    },
                    1, "update failed: update document not fetched from http://127.0.0.1:"},
        FailureCase{"DocumentMissing", [](TestServer&, const UserHome&) { return std::vector<std::string>{}; }, 1,
                    "update failed: update document not fetched"},
        FailureCase{"NewVersionDoesNotCompile",
                    [](TestServer& server, const UserHome& home) {
                      ServeFeed(server, "1.0.0.2", SampleSource("1.0.0.2"));
                      EXPECT_EQ(home.Zophost({"update"}).nExit, 0);
                      ServeFeed(server, "1.0.0.3", SampleSource("1.0.0.3", "retur true;"));
                      return std::vector<std::string>{};
                    },
                    1,
                    "update failed: update of " + std::string(kZopsterID) +
                        " to version 1.0.0.3 failed to load; the previous version is back\n"},
        FailureCase{
            "NoEndInTime",
            [](TestServer& server, const UserHome&) {
              server.Serve("/xml/UnsupportedZopsters.aspx", Reply{200, "", "text/plain", Reply::Mode::NeverAnswer});
              return std::vector<std::string>{"--timeout", "3"};
            },
            6, "update: the run did not end within 3 s"}),
    [](const auto& info) { return std::string(info.param.pName); });

// zophost and `zophost reg` use one persistent store: the user's own folder
// out of the box, the one ZOP_REGISTRY_DIR names when it is set. A server
// address set with `zophost reg` is what the plug-in fetches from, and the
// stamp it hands the host lands in the same folder.
struct StoreCase {
  const char* pName;
  std::string strEnvironment;
  std::string strStore;             // below the home folder
  std::vector<std::string> unused;  // store folders that must not appear
};

class ZophostStore : public ::testing::TestWithParam<StoreCase> {};

TEST_P(ZophostStore, IsSharedWithRegAndOutlivesTheRun) {
  const StoreCase& c = GetParam();
  UserHome home(c.strEnvironment);
  TestServer server;
  server.Serve("/xml/Zopsters.aspx", Reply{200, "<VOzereZuvaderaUpdate></VOzereZuvaderaUpdate>"});
  home.PointUpdateServerAt(server.Base());

  const RunResult run = home.Zophost({"list"});
  EXPECT_EQ(run.nExit, 0) << run.strOutput;
  EXPECT_GE(server.Hits("/xml/Zopsters.aspx"), 1) << "the plug-in did not read the server address";
  const fs::path store = home.Path() / c.strStore;
  EXPECT_NE(ReadText(store / "HKCU/Software/Norvane/Zopdesk/Zopsters/.values").find("UpdateServer"), std::string::npos);
  EXPECT_NE(ReadText(store / "HKCU/Software/Norvane/ZopHost/.values").find("LastZopsterUpdate"), std::string::npos);
  for (const std::string& other : c.unused) EXPECT_FALSE(fs::exists(home.Path() / other)) << other;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZophostStore,
                         ::testing::Values(StoreCase{"Default", "", ".config/zophost/registry", {}},
                                           StoreCase{"ConfigHome",
                                                     "XDG_CONFIG_HOME={home}/cfg",
                                                     "cfg/zophost/registry",
                                                     {".config/zophost/registry"}},
                                           StoreCase{"RegistryDirWins",
                                                     "ZOP_REGISTRY_DIR={home}/reg XDG_CONFIG_HOME={home}/cfg",
                                                     "reg",
                                                     {"cfg/zophost/registry", ".config/zophost/registry"}}),
                         [](const auto& info) { return std::string(info.param.pName); });

}  // namespace
