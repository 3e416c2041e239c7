// The update run inside the real plug-in module, driven by the test host:
// a newer zopster offered by a local update server reaches the host with its
// new behaviour, and a tools library in use waits for the next scan.
#include <fcntl.h>
#include <sys/file.h>

#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "support/tracer.h"
#include "tests/integration_manager/e2e_support.h"
#include "tests/update/test_server.h"
#include "tests/update/zip_archive.h"
#include "zop/IZopster.h"

namespace zop::updatetest {
namespace {

using e2e::PluginFolder;
using e2e::ZopsterSource;
using std::chrono::seconds;
using testhost::TestHost;

constexpr char16_t kID[] = u"0D0D0D0D-1111-4222-8333-444455556666";

// The zopster at a version, serving links that contain `word`.
std::string Source(const std::string& version, const std::string& word) {
  return ZopsterSource("updzopster", platform::ToUtf8(kID),
                       "        public string GetVersion() { return \"" + version +
                           "\"; }\n"
                           "        public bool IsRelevant(string URL, object a, object b) { return URL.Contains(\"" +
                           word + "\"); }",
                       {"GetVersion", "IsRelevant"});
}

std::string Document(const std::string& zopsters, const std::string& tools = {}) {
  return "<VOzereZuvaderaUpdate>" + tools + "<Zopsters>" + zopsters + "</Zopsters></VOzereZuvaderaUpdate>";
}

std::string Offer(const std::string& version, const std::string& url) {
  return "<Zopster><ID>" + platform::ToUtf8(kID) + "</ID><SourceFileName>Upd.Zopster.cs</SourceFileName><Version>" +
         version + "</Version><Download>" + url + "</Download></Zopster>";
}

// The current user's server settings in the host's sandbox registry.
void PointServersAt(const TestServer& server) {
  testhost::ProcessSandbox();
  for (const char16_t* name : {u"UpdateServer", u"SecureServer"}) {
    CRegistryEdit().SetString(HKEY_CURRENT_USER, kServerSettingsKey, name, platform::FromUtf8(server.Base()));
  }
}

std::u16string Version(IZopster* z) { return e2e::GetText(z, &IZopster::GetVersion); }

// Every scan ends with an update run, and every run with the stamp. Waiting
// for the stamp (rather than loading a zopster from this thread) keeps this
// thread out of the managed runtime while the scan runs.
bool ScanAndWaitForItsRun(TestHost& host, size_t nStamps) {
  return host.Plugin()->LoadZopsters() == 0 && host.GetJournal().WaitFor("SetInt64", nStamps, seconds(240));
}

TEST(UpdateEndToEnd, ANewerZopsterReachesTheHostWithItsNewBehaviour) {
  TestServer server;
  PointServersAt(server);
  PluginFolder folder;
  const auto source = folder.AddSource("Upd.Zopster.cs", Source("1.0.0.1", "old.example"));
  // The scan's own run finds nothing newer.
  server.Serve("/xml/Zopsters.aspx", Reply{200, Document(Offer("1.0.0.1", server.Base() + "/z/Upd.zip"))});
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(e2e::StartPlugin(host, folder));
  ASSERT_TRUE(ScanAndWaitForItsRun(host, 1));
  IZopster* zopster = host.Zopster(kID);
  ASSERT_NE(zopster, nullptr);
  EXPECT_EQ(Version(zopster), u"1.0.0.1");
  EXPECT_EQ(server.Hits("/z/Upd.zip"), 0);

  server.Serve("/z/Upd.zip", Reply{200, MakeZip({{"Upd.Zopster.cs", Source("1.0.0.2", "new.example")}})});
  server.Serve("/xml/Zopsters.aspx", Reply{200, Document(Offer("1.0.0.2", server.Base() + "/z/Upd.zip"))});
  EXPECT_EQ(host.Plugin()->CheckForUpdate(), 0);
  ASSERT_TRUE(host.GetJournal().WaitFor("SetInt64", 2, seconds(240)));

  EXPECT_EQ(server.Hits("/z/Upd.zip"), 1);
  EXPECT_FALSE(std::filesystem::exists(folder.Zopsters() / "Upd.zip"));
  EXPECT_EQ(e2e::ReadFile(source), Source("1.0.0.2", "new.example"));
  zopster = host.Zopster(kID);
  ASSERT_NE(zopster, nullptr);
  EXPECT_EQ(Version(zopster), u"1.0.0.2");
  EXPECT_EQ(zopster->IsRelevant(u"http://new.example/f"), 1);
  EXPECT_EQ(zopster->IsRelevant(u"http://old.example/f"), 0);
  const auto stamps = host.GetJournal().Calls("SetInt64");
  EXPECT_EQ(stamps.back().Text(0), u"LastZopsterUpdate");
  EXPECT_GT(stamps.back().Number(1), 1700000000);
}

TEST(UpdateEndToEnd, ACheckDuringAScanWaitsItsTurn) {
  TestServer server;
  PointServersAt(server);
  PluginFolder folder;
  folder.AddSource("Upd.Zopster.cs", Source("1.0.0.1", "old.example"));
  server.Serve("/xml/Zopsters.aspx", Reply{200, Document(Offer("1.0.0.1", server.Base() + "/z/Upd.zip"))});
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(e2e::StartPlugin(host, folder));
  // The check starts while the scan compiles; it runs once the scan's own
  // run is over.
  ASSERT_EQ(host.Plugin()->LoadZopsters(), 0);
  ASSERT_EQ(host.Plugin()->CheckForUpdate(), 0);
  ASSERT_TRUE(host.GetJournal().WaitFor("SetInt64", 2, seconds(240)));
  EXPECT_EQ(server.Hits("/xml/Zopsters.aspx"), 2);
  ASSERT_NE(host.Zopster(kID), nullptr);
  EXPECT_EQ(Version(host.Zopster(kID)), u"1.0.0.1");
}

TEST(UpdateEndToEnd, AToolsLibraryInUseWaitsAndIsSwappedInAtTheNextScan) {
  TestServer server;
  PointServersAt(server);
  PluginFolder folder;
  const auto tools = folder.path() / "RevividAzado.dll";
  const auto waiting = folder.path() / "RevividAzado_Update.dll";
  // The same library offered under a higher version, so zopsters still compile.
  server.Serve("/tools/RevividAzado.dll", Reply{200, e2e::ReadFile(tools)});
  server.Serve("/xml/Zopsters.aspx",
               Reply{200, Document("", "<RevividAzado><Version>9.0.0.0</Version><Download>" + server.Base() +
                                           "/tools/RevividAzado.dll</Download></RevividAzado>")});
  const auto original = std::filesystem::last_write_time(tools);
  UniqueFd loader;  // another process has the library loaded
  loader.reset(::open(tools.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(loader.get(), LOCK_SH), 0);

  TestHost host;
  ASSERT_NO_FATAL_FAILURE(e2e::StartPlugin(host, folder));
  ASSERT_TRUE(ScanAndWaitForItsRun(host, 1));
  EXPECT_EQ(e2e::ReadFile(waiting), e2e::ReadFile(tools));
  EXPECT_EQ(std::filesystem::last_write_time(tools), original);

  loader.reset();
  server.Serve("/xml/Zopsters.aspx", Reply{200, Document("")});
  ASSERT_TRUE(ScanAndWaitForItsRun(host, 2));
  EXPECT_FALSE(std::filesystem::exists(waiting));
  EXPECT_GT(std::filesystem::last_write_time(tools), original);
}

// An update that does not compile, and one whose zopster throws from a
// required getter: each is rolled back, and the host keeps (gets again) the
// zopster it had, with its old behaviour.
TEST(UpdateEndToEnd, BrokenUpdatesAreRolledBackAndTheHostKeepsThePreviousZopster) {
  TestServer server;
  PointServersAt(server);
  PluginFolder folder;
  const std::string previous = Source("1.0.0.1", "old.example");
  const auto source = folder.AddSource("Upd.Zopster.cs", previous);
  server.Serve("/xml/Zopsters.aspx", Reply{200, Document(Offer("1.0.0.1", server.Base() + "/z/Upd.zip"))});
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(e2e::StartPlugin(host, folder));
  ASSERT_TRUE(ScanAndWaitForItsRun(host, 1));
  ASSERT_NE(host.Zopster(kID), nullptr);

  const std::string throwing = ZopsterSource("updzopster", platform::ToUtf8(kID),
                                             "        public string GetVersion() { return \"1.0.0.3\"; }\n"
                                             "        public int GetPremiumType() { throw new Exception(\"broken\"); }",
                                             {"GetVersion", "GetPremiumType"});
  const struct {
    const char* what;
    std::string version, text;
  } kCases[] = {
      {"does not compile", "1.0.0.2", Source("1.0.0.2", "new.example") + "this is not C#"},
      {"throws from a required getter", "1.0.0.3", throwing},
  };
  size_t nStamps = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t nAdded = host.GetJournal().Calls("AddZopster").size();
    server.Serve("/z/Upd.zip", Reply{200, MakeZip({{"Upd.Zopster.cs", c.text}})});
    server.Serve("/xml/Zopsters.aspx", Reply{200, Document(Offer(c.version, server.Base() + "/z/Upd.zip"))});
    EXPECT_EQ(host.Plugin()->CheckForUpdate(), 0);
    ASSERT_TRUE(host.GetJournal().WaitFor("SetInt64", ++nStamps, seconds(240)));
    EXPECT_EQ(zop::testing::ReadFile(source), previous);
    // The previous zopster registered once more, after the failed load.
    EXPECT_EQ(host.GetJournal().Calls("AddZopster").size(), nAdded + 1);
    IZopster* zopster = host.Zopster(kID);
    ASSERT_NE(zopster, nullptr);
    EXPECT_EQ(Version(zopster), u"1.0.0.1");
    EXPECT_EQ(zopster->IsRelevant(u"http://old.example/f"), 1);
  }
}

// No lock is faked here: the zopster needs the tools library while it loads,
// so the runtime has it loaded, and the plug-in holds it in use from then on.
// A newer tools library then waits beside it, through the next scan too.
TEST(UpdateEndToEnd, AToolsLibraryTheZopstersUseIsInUse) {
  TestServer server;
  PointServersAt(server);
  PluginFolder folder;
  const auto tools = folder.path() / "RevividAzado.dll";
  const auto waiting = folder.path() / "RevividAzado_Update.dll";
  folder.AddSource(
      "Upd.Zopster.cs",
      ZopsterSource("updzopster", platform::ToUtf8(kID),
                    "        public string GetName() { return RevividAzado.Host.IsAvailable ? \"with host\""
                    " : \"without host\"; }",
                    {"GetName"}));
  server.Serve("/tools/RevividAzado.dll", Reply{200, e2e::ReadFile(tools)});
  server.Serve("/xml/Zopsters.aspx", Reply{200, Document("")});
  const auto original = std::filesystem::last_write_time(tools);

  TestHost host;
  ASSERT_NO_FATAL_FAILURE(e2e::StartPlugin(host, folder));
  ASSERT_TRUE(ScanAndWaitForItsRun(host, 1));
  ASSERT_NE(host.Zopster(kID), nullptr);
  EXPECT_EQ(e2e::GetText(host.Zopster(kID), &IZopster::GetName), u"with host");
  {
    UniqueFd probe;
    probe.reset(::open(tools.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(probe);
    EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << "the loaded tools library is not held";
  }

  server.Serve("/xml/Zopsters.aspx",
               Reply{200, Document("", "<RevividAzado><Version>9.0.0.0</Version><Download>" + server.Base() +
                                           "/tools/RevividAzado.dll</Download></RevividAzado>")});
  ASSERT_EQ(host.Plugin()->CheckForUpdate(), 0);
  ASSERT_TRUE(host.GetJournal().WaitFor("SetInt64", 2, seconds(240)));
  EXPECT_EQ(server.Hits("/tools/RevividAzado.dll"), 1);
  EXPECT_EQ(e2e::ReadFile(waiting), e2e::ReadFile(tools));
  EXPECT_EQ(std::filesystem::last_write_time(tools), original);

  server.Serve("/xml/Zopsters.aspx", Reply{200, Document("")});
  ASSERT_TRUE(ScanAndWaitForItsRun(host, 3));
  EXPECT_TRUE(std::filesystem::exists(waiting)) << "still in use: the swap waits";
  EXPECT_EQ(std::filesystem::last_write_time(tools), original);
  EXPECT_EQ(e2e::GetText(host.Zopster(kID), &IZopster::GetName), u"with host");
}

// The update run behaves the same whether zopsters run in the host's process
// or in the zopster host.
class UpdateInMode : public ::testing::TestWithParam<e2e::Mode> {
 protected:
  void SetUp() override { e2e::UseMode(GetParam()); }
};

// The update check of a zopster the host registered from its cache (nothing
// loaded) compares the offer with the version the host pre-registered before
// the first scan; a pre-registration after the scan changes nothing.
TEST_P(UpdateInMode, PreRegisteredVersionsDecideTheUpdateOfCachedZopsters) {
  constexpr char16_t kOldID[] = u"0D0D0D0D-1111-4222-8333-000000000002";
  TestServer server;
  PointServersAt(server);
  PluginFolder folder;
  const auto current = folder.AddSource("Upd.Zopster.cs", "never compiled: cached");
  const auto old = folder.AddSource("Old.Zopster.cs", "never compiled: cached");
  // Sources older than their libraries, the tools library older still; a
  // downloaded source is newer than all of them.
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const char* name : {"Upd.Zopster", "Old.Zopster"}) {
    const auto library = folder.path() / (std::string(name) + ".dll");
    e2e::WriteFile(library, "not loaded in the cached case");
    std::filesystem::last_write_time(library, now - seconds(30));
    std::filesystem::last_write_time(folder.Zopsters() / (std::string(name) + ".cs"), now - seconds(60));
    e2e::WriteFile(folder.Zopsters() / "Icons" / (std::string(name) + ".ico"), "icon");
  }
  std::filesystem::last_write_time(folder.path() / "RevividAzado.dll", now - seconds(90));
  const std::string newOld =
      ZopsterSource("oldzopster", platform::ToUtf8(kOldID),
                    "        public string GetVersion() { return \"1.0.0.2\"; }", {"GetVersion"});
  server.Serve("/z/Old.zip", Reply{200, MakeZip({{"Old.Zopster.cs", newOld}})});
  server.Serve("/z/Upd.zip", Reply{200, MakeZip({{"Upd.Zopster.cs", Source("1.0.0.2", "new.example")}})});
  const std::string offers = Offer("1.0.0.2", server.Base() + "/z/Upd.zip") + "<Zopster><ID>" +
                             platform::ToUtf8(kOldID) +
                             "</ID><SourceFileName>Old.Zopster.cs</SourceFileName>"
                             "<Version>1.0.0.2</Version><Download>" +
                             server.Base() + "/z/Old.zip</Download></Zopster>";
  server.Serve("/xml/Zopsters.aspx", Reply{200, Document(offers)});

  TestHost host;
  ASSERT_NO_FATAL_FAILURE(e2e::StartPlugin(host, folder));
  ASSERT_EQ(e2e::PreRegister(host, kID, current, u"1.0.0.2", 0), Z_OK);
  ASSERT_EQ(e2e::PreRegister(host, kOldID, old, u"1.0.0.1", 0), Z_OK);
  ASSERT_TRUE(ScanAndWaitForItsRun(host, 1));
  EXPECT_EQ(server.Hits("/z/Upd.zip"), 0) << "the pre-registered version is current";
  EXPECT_EQ(server.Hits("/z/Old.zip"), 1) << "the pre-registered version is older";
  EXPECT_EQ(e2e::ReadFile(old), newOld);
  ASSERT_NE(host.Zopster(kOldID), nullptr);
  EXPECT_EQ(Version(host.Zopster(kOldID)), u"1.0.0.2");
  EXPECT_EQ(host.Zopster(kOldID)->IsLoaded(), 1);

  // Recorded after the scan, this older version would make the offer newer.
  ASSERT_EQ(e2e::PreRegister(host, kID, current, u"0.0.0.1", 0), Z_OK);
  ASSERT_EQ(host.Plugin()->CheckForUpdate(), 0);
  ASSERT_TRUE(host.GetJournal().WaitFor("SetInt64", 2, seconds(240)));
  EXPECT_EQ(server.Hits("/z/Upd.zip"), 0);
  EXPECT_EQ(server.Hits("/z/Old.zip"), 1);
  EXPECT_EQ(host.Zopster(kID)->IsLoaded(), 0);
}

// A zopster without icon bytes names the icon's address: the scan queues it
// and its update run fetches it into the icons folder. A fetched icon is not
// queued again by the next scan.
TEST_P(UpdateInMode, QueuedIconsAreFetchedByTheScansRun) {
  TestServer server;
  PointServersAt(server);
  PluginFolder folder;
  const std::string icon = std::string("\0\0\1\0icon bytes", 14);
  server.Serve("/icons/named.ico", Reply{200, icon});
  server.Serve("/favicon.ico", Reply{200, "favicon bytes"});
  server.Serve("/xml/Zopsters.aspx", Reply{200, Document("")});
  folder.AddSource("Named.Icon.cs",
                   ZopsterSource("namedicon", "1C0C0000-0000-4000-8000-000000000001",
                                 "        public string GetIconURL() { return \"" + server.Base() +
                                     "/icons/named.ico\"; }",
                                 {"GetIconURL"}));
  // "default": the site's favicon, under the zopster's homepage.
  folder.AddSource("Default.Icon.cs",
                   ZopsterSource("defaulticon", "1C0C0000-0000-4000-8000-000000000002",
                                 "        public string GetIconURL() { return \"default\"; }\n"
                                 "        public string GetHomepage() { return \"" +
                                     server.Base() + "\"; }",
                                 {"GetIconURL", "GetHomepage"}));
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(e2e::StartPlugin(host, folder));
  ASSERT_TRUE(ScanAndWaitForItsRun(host, 1));
  EXPECT_EQ(e2e::ReadFile(folder.Icon("Named.Icon")), icon);
  EXPECT_EQ(e2e::ReadFile(folder.Icon("Default.Icon")), "favicon bytes");
  EXPECT_EQ(server.Hits("/icons/named.ico"), 1);

  ASSERT_TRUE(ScanAndWaitForItsRun(host, 2));
  EXPECT_EQ(server.Hits("/icons/named.ico"), 1);
  EXPECT_EQ(server.Hits("/favicon.ico"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateInMode, ::testing::Values(e2e::Mode::InProcess, e2e::Mode::Isolated),
                         e2e::ModeName);

}  // namespace
}  // namespace zop::updatetest
