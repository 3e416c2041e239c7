// Whole update runs against local servers, with the manager's side recorded:
// what is selected, fetched, unpacked, stored and loaded again, and that the
// run always ends with the stamp.
#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

#include "support/tracer.h"
#include "tests/update/update_fixture.h"
#include "update/site_lists.h"

namespace zop::updatetest {
namespace {

using Clock = std::chrono::steady_clock;

// Identifiers already in capitals, so the upper-cased offer matches a table key written the same
// way.
constexpr char kA[] = "AAAAAAAA-0000-4000-8000-000000000001";
constexpr char kB[] = "BBBBBBBB-0000-4000-8000-000000000002";
constexpr char kC[] = "CCCCCCCC-0000-4000-8000-000000000003";
constexpr char kD[] = "DDDDDDDD-0000-4000-8000-000000000004";
constexpr char kE[] = "EEEEEEEE-0000-4000-8000-000000000005";
constexpr char kF[] = "FFFFFFFF-0000-4000-8000-000000000006";

// At builds an absolute URL on the HTTP server. Loaded seeds the version table that
// env.currentVersion reads during a run.
class UpdateRun : public UpdateFixture {
 protected:
  std::string At(const std::string& path) const { return web.Base() + path; }
  void Loaded(const char* id, const char16_t* version) { versions[platform::FromUtf8(id)] = version; }
};

TEST_F(UpdateRun, SelectsNewerAndUnknownZopstersFetchesEachUrlOnceAndReloads) {
  Loaded(kA, u"1.0.0.10");
  Loaded(kB, u"1.9.9.9");
  Loaded(kC, u"");
  // The offered identifier is upper-cased and then compared exactly: a table
  // key in other letters is no match.
  Loaded("eeeeeeee-0000-4000-8000-000000000005", u"1.0");
  WriteFile(zopsters / "A.cs", "A as loaded");
  WriteFile(zopsters / "C.cs", "C as loaded");
  // Moving C's time back an hour lets the later check see a touch as a newer time, even where file
  // times are coarse.
  const auto past = fs::last_write_time(zopsters / "C.cs") - std::chrono::hours(1);
  fs::last_write_time(zopsters / "C.cs", past);
  web.Serve("/z/B.zip", Reply{200, MakeZip({{"B.cs", "B 2.0"}, {"B.readme", "notes"}})});
  web.Serve("/z/D.cs", Reply{200, "D new"});
  web.Serve("/z/shared.zip", Reply{200, MakeZip({{"E.cs", "E"}, {"F.cs", "F"}})});
  // C's download fails: its older source is reloaded all the same.
  ServeDocument(UpdateDocument({
      {kA, "A.cs", "1.0.0.9", At("/z/A.cs")},  // part 4: 9 is below 10
      {kB, "B.cs", "2.0.0.0", At("/z/B.zip")},
      {kC, "C.cs", "0.1", At("/z/C-missing.cs")},
      {kD, "D.cs", "1.0", At("/z/D.cs")},
      {"eeeeeeee-0000-4000-8000-000000000005", "E.cs", "1.0", At("/z/shared.zip")},
      {kF, "F.cs", "1.0", At("/z/shared.zip")},
  }));
  Run();

  EXPECT_EQ(web.Hits("/z/A.cs"), 0);
  // B's archive is fetched once, and both of its entries are unpacked.
  EXPECT_EQ(web.Hits("/z/B.zip"), 1);
  // E and F name the same archive; one fetch serves both sources.
  EXPECT_EQ(web.Hits("/z/shared.zip"), 1);
  // The order follows the document. C is loaded although its download fails, because its existing
  // source is still there.
  EXPECT_EQ(loaded, (std::vector<std::string>{"B.cs", "C.cs", "D.cs", "E.cs", "F.cs"}));
  EXPECT_GT(fs::last_write_time(zopsters / "C.cs"), past);  // touched so that it compiles again
  EXPECT_EQ(FilesBelow(zopsters),
            (std::vector<std::string>{"A.cs", "B.cs", "B.readme", "C.cs", "D.cs", "E.cs", "F.cs"}));
  EXPECT_EQ(ReadFile(zopsters / "B.cs"), "B 2.0");
  EXPECT_EQ(ReadFile(zopsters / "A.cs"), "A as loaded");
  EXPECT_EQ(nStamps, 1);
}

// The run asks for the unsupported list, then the URL parsers, then the document. The document
// request carries ver with the plug-in module's version and ZopVer with the host module's version.
TEST_F(UpdateRun, AsksWithThePluginAndHostVersionsAndNeverFetchesTheInteropLibraryWhenPresent) {
  ServeDocument(UpdateDocument({}));
  Run();
  const std::vector<std::string> targets = web.Targets();
  EXPECT_EQ(targets, (std::vector<std::string>{"/xml/UnsupportedZopsters.aspx", "/xml/UrlParsers.aspx",
                                               "/xml/Zopsters.aspx?ver=1.0.1.3&ZopVer=10.0.5.1"}));
  // SetUp writes Microsoft.mshtml.dll, so the secure server gets no request at all.
  EXPECT_TRUE(secure.Targets().empty());
  // The icon queue is taken once per run, even when nothing is offered.
  EXPECT_EQ(nIconQueueTaken, 1);
  EXPECT_EQ(nStamps, 1);
}

// The current library is a copy of ZOP_UPDATE_VERSION_FIXTURE. Newer offers and a missing library
// lead to a fetch; equal, older and empty versions do not.
TEST_F(UpdateRun, ToolsLibraryVersionsAndTargets) {
  const fs::path library = plugin / "RevividAzado.dll";
  const fs::path waiting = plugin / "RevividAzado_Update.dll";
  enum class Current { Missing, Free, InUse };
  const struct {
    const char* what;
    Current current;  // the current library carries version 1.0.1.3
    std::optional<std::string> offered;
    const char* expectedTarget;  // null: nothing fetched
    bool bZopstersExamined;
  } kCases[] = {
      {"newer, library free", Current::Free, "1.0.1.4", "RevividAzado.dll", true},
      {"newer, library in use", Current::InUse, "1.0.1.4", "RevividAzado_Update.dll", true},
      {"library missing", Current::Missing, "0.0.0.1", "RevividAzado.dll", true},
      {"equal version", Current::Free, "1.0.1.3", nullptr, true},
      {"older version", Current::Free, "1.0.1.2", nullptr, true},
      {"empty version", Current::Free, "", nullptr, true},
      {"version that does not parse", Current::Free, "v2", nullptr, false},
      {"download fails", Current::Missing, "9.0.0.0", nullptr, false},
  };
  // Fixture state lasts across iterations, so each case first removes the library, the waiting
  // copy and New.cs.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove(library);
    fs::remove(waiting);
    fs::remove(zopsters / "New.cs");
    if (c.current != Current::Missing) fs::copy_file(ZOP_UPDATE_VERSION_FIXTURE, library);
    // The lock is released when holder closes at the end of each iteration.
    UniqueFd holder;  // a process that has the library loaded keeps a shared lock on it
    if (c.current == Current::InUse) {
      holder.reset(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
      // A shared lock marks the library as in use, so the new tools go to RevividAzado_Update.dll
      // instead.
      ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
    }
    // Only this case serves 404 for the tools library.
    const bool bBroken = std::string(c.what) == "download fails";
    web.Serve("/tools/RevividAzado.dll", Reply{bBroken ? 404 : 200, "new tools"});
    web.Serve("/z/New.cs", Reply{200, "new zopster"});
    ServeDocument(UpdateDocument({{kA, "New.cs", "1.0", At("/z/New.cs")}}, c.offered, At("/tools/RevividAzado.dll")));
    loaded.clear();
    Run();

    // An empty version is skipped and the run goes on. An unparseable version or a failed tools
    // download ends the run before any zopster is examined.
    if (c.expectedTarget != nullptr) {
      EXPECT_EQ(ReadFile(plugin / c.expectedTarget), "new tools");
    } else {
      EXPECT_FALSE(fs::exists(waiting));
      EXPECT_EQ(fs::exists(library), c.current != Current::Missing);  // no empty file left by the write test
    }
    if (c.current == Current::InUse) {
      // While the library is in use, the file itself is never overwritten.
      EXPECT_NE(ReadFile(library), "new tools");
    }
    EXPECT_EQ(loaded, c.bZopstersExamined ? std::vector<std::string>{"New.cs"} : std::vector<std::string>{});
  }
}

// The three bodies are a document with a different root element, broken HTML and an empty body.
// None of them is treated as the update, yet each run still drains the icon queue.
TEST_F(UpdateRun, ADocumentThatIsNotTheUpdateStillFetchesQueuedIcons) {
  // Queue keys are target paths and values are URLs; B's URL is not served.
  icons[(zopsters / "Icons" / "A.ico").string()] = platform::FromUtf8(At("/icons/a.ico"));
  icons[(zopsters / "Icons" / "B.ico").string()] = platform::FromUtf8(At("/icons/missing.ico"));
  web.Serve("/icons/a.ico", Reply{200, "icon bytes"});
  web.Serve("/z/A.cs", Reply{200, "A"});
  for (const std::string& body : {std::string("<Update><Zopsters><Zopster><ID>x</ID><Download>" + At("/z/A.cs") +
                                              "</Download>"
                                              "<SourceFileName>A.cs</SourceFileName></Zopster></Zopsters></Update>"),
                                  std::string("<html>maintenance</html"), std::string()}) {
    ServeDocument(body);
    Run();
  }
  EXPECT_EQ(ReadFile(zopsters / "Icons" / "A.ico"), "icon bytes");
  // A failed icon download leaves no file behind.
  EXPECT_FALSE(fs::exists(zopsters / "Icons" / "B.ico"));
  EXPECT_TRUE(icons.empty());
  // One take per run, for three runs.
  EXPECT_EQ(nIconQueueTaken, 3);
  EXPECT_EQ(web.Hits("/z/A.cs"), 0);
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(nStamps, 3);
}

// The interop archive comes from the secure server and is unpacked, then the archive is deleted.
// Zopsters reload once, and the run ends without asking for the update document, yet it still
// stamps.
TEST_F(UpdateRun, MissingInteropLibraryIsInstalledThenZopstersReloadAndTheRunEnds) {
  fs::remove(plugin / "Microsoft.mshtml.dll");
  secure.Serve("/plugins/ZOP/Microsoft.mshtml.zip", Reply{200, MakeZip({{"Microsoft.mshtml.dll", "interop v7"}})});
  ServeDocument(UpdateDocument({{kA, "A.cs", "1.0", At("/z/A.cs")}}));
  Run();
  EXPECT_EQ(ReadFile(plugin / "Microsoft.mshtml.dll"), "interop v7");
  EXPECT_FALSE(fs::exists(plugin / "Microsoft.mshtml.zip"));
  EXPECT_EQ(nReloads, 1);
  EXPECT_EQ(web.Hits("/xml/Zopsters.aspx"), 0);
  EXPECT_EQ(nStamps, 1);

  // The system's copy counts as installed.
  fs::remove(plugin / "Microsoft.mshtml.dll");
  // IsMshtmlInstalled also accepts a copy under programFilesFolder, in Microsoft.NET/Primary
  // Interop Assemblies.
  env.programFilesFolder = root / "ProgramFiles";
  WriteFile(env.programFilesFolder / "Microsoft.NET" / "Primary Interop Assemblies" / "Microsoft.mshtml.dll", "sys");
  EXPECT_TRUE(update::IsMshtmlInstalled(env));
}

// Each failure, whether not served, cut short or an entry climbing out, leaves no archive and lets
// the run go on to fetch and load A.cs.
TEST_F(UpdateRun, AFailedInteropInstallGoesOnWithTheZopsterUpdate) {
  fs::remove(plugin / "Microsoft.mshtml.dll");
  const struct {
    const char* what;
    Reply reply;
  } kCases[] = {
      {"not served", Reply{404, ""}},
      {"truncated archive", Reply{200, MakeZip({{"Microsoft.mshtml.dll", std::string(4000, 'i')}}).substr(0, 100)}},
      {"archive that climbs out", Reply{200, MakeZip({{"../escaped.dll", "x"}})}},
  };
  web.Serve("/z/A.cs", Reply{200, "A"});
  ServeDocument(UpdateDocument({{kA, "A.cs", "1.0", At("/z/A.cs")}}));
  for (const auto& c : kCases) {
    secure.Serve("/plugins/ZOP/Microsoft.mshtml.zip", c.reply);
    loaded.clear();
    Run();
    EXPECT_EQ(loaded, std::vector<std::string>{"A.cs"}) << c.what;
    EXPECT_FALSE(fs::exists(plugin / "Microsoft.mshtml.zip")) << c.what;
  }
  // "../escaped.dll" unpacked relative to the plug-in folder would land at root/escaped.dll.
  EXPECT_FALSE(fs::exists(root / "escaped.dll"));
  // Reload follows only a successful install, and no case here succeeds.
  EXPECT_EQ(nReloads, 0);
  EXPECT_EQ(nStamps, 3);
}

// Bytes that do not compress, so that a cut archive is really cut.
std::string Noise(size_t n) {
  std::string bytes(n, '\0');
  // A xorshift step needs a nonzero seed, since zero maps to zero forever.
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Every case must end within the time bound and add exactly one stamp. Nothing may be loaded, and
// outside.cs must keep its text and time. The root may hold only its three entries.
TEST_F(UpdateRun, BadServersAndBadFilesEndTheRunWithTheStampAndNothingOutside) {
  WriteFile(root / "outside.cs", "outside");
  const auto outsideTime = fs::last_write_time(root / "outside.cs");
  const std::vector<std::string> rootEntries = {"outside.cs", "plugin", "registry"};
  const struct {
    const char* what;
    Reply document;  // an empty body: the document offering `offer`
    Reply file;
    Offer offer;
    std::vector<std::string> zopstersAfter;
  } kCases[] = {
      {"zip-slip archive",
       Reply{},
       Reply{200, MakeZip({{"ok.cs", "ok"}, {"../../outside.cs", "pwned"}})},
       {kA, "ok.cs", "1.0", At("/z/evil.zip")},
       {}},
      {"truncated zip",
       Reply{},
       Reply{200, MakeZip({{"ok.cs", Noise(3000)}}).substr(0, 1500)},
       {kA, "ok.cs", "1.0", At("/z/cut.zip")},
       {}},
      {"endless body",
       Reply{},
       Reply{200, "", "text/plain", Reply::Mode::EndlessBody},
       {kA, "ok.cs", "1.0", At("/z/endless.cs")},
       {}},
      {"file never answered",
       Reply{},
       Reply{200, "", "text/plain", Reply::Mode::NeverAnswer},
       {kA, "ok.cs", "1.0", At("/z/silent.cs")},
       {}},
      {"source name leaving the folder",
       Reply{},
       Reply{200, "x"},
       {kA, "../../outside.cs", "1.0", At("/z/x.cs")},
       {"x.cs"}},
      {"URL naming the parent", Reply{}, Reply{200, "x"}, {kA, "ok.cs", "1.0", At("/z/..")}, {}},
      {"update document never answered",
       Reply{200, "", "text/plain", Reply::Mode::NeverAnswer},
       Reply{},
       {kA, "ok.cs", "1.0", At("/z/x.cs")},
       {}},
      {"endless update document",
       Reply{200, "", "text/plain", Reply::Mode::EndlessBody},
       Reply{},
       {kA, "ok.cs", "1.0", At("/z/x.cs")},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Removing the Zopsters folder keeps files from the previous case out of this case's count.
    fs::remove_all(zopsters);
    // Stripping the base leaves the server path, so At("/z/evil.zip") gives "/z/evil.zip".
    const std::string path = c.offer.url.substr(web.Base().size());
    web.Serve(path, c.file);
    Reply document = c.document;
    // An empty body in Body mode means the document is built from the offer. The never-answered
    // and endless document cases keep their modes.
    if (document.body.empty() && document.mode == Reply::Mode::Body) document.body = UpdateDocument({c.offer});
    web.Serve("/xml/Zopsters.aspx", document);
    const int stamps = nStamps;
    loaded.clear();
    const auto start = Clock::now();
    Run();
    // 20 seconds sits above the 8-second total limit set in SetUp, so only a hang fails this
    // check.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(nStamps, stamps + 1);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(ReadFile(root / "outside.cs"), "outside");
    EXPECT_EQ(fs::last_write_time(root / "outside.cs"), outsideTime);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(root)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, rootEntries);
    // A source name that leaves the folder is stored under the URL's file name, x.cs, and is still
    // not loaded.
    EXPECT_EQ(fs::exists(zopsters) ? FilesBelow(zopsters) : std::vector<std::string>{}, c.zopstersAfter);
    // The extra file is the Microsoft.mshtml.dll written in SetUp.
    EXPECT_EQ(FilesBelow(plugin).size(), c.zopstersAfter.size() + 1);  // and the interop library
  }
}

// Both servers point at a closed port, and the interop library is missing, so the install is tried
// too.
TEST_F(UpdateRun, UnreachableServersStillStamp) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  SetServer(u"UpdateServer", dead);
  SetServer(u"SecureServer", dead);
  fs::remove(plugin / "Microsoft.mshtml.dll");
  Run();
  EXPECT_EQ(nStamps, 1);
  EXPECT_EQ(nIconQueueTaken, 1);
  // A failed list fetch creates no registry key.
  EXPECT_EQ(KeyValues(update::kUnsupportedListKey), std::nullopt);
}

// Without a readable plug-in version, no document is requested and the icon queue is left alone,
// but the run still stamps.
TEST_F(UpdateRun, WithoutThePluginsOwnVersionTheRunEndsButStamps) {
  env.pluginModulePath = root / "no-such-module.so";
  ServeDocument(UpdateDocument({{kA, "A.cs", "1.0", At("/z/A.cs")}}));
  Run();
  EXPECT_EQ(web.Hits("/xml/Zopsters.aspx"), 0);
  EXPECT_EQ(nIconQueueTaken, 0);
  EXPECT_EQ(nStamps, 1);
}

TEST_F(UpdateRun, RunsWaitForEachOtherAndForTheLoadScan) {
  ServeDocument(UpdateDocument({}));
  // Holding UpdateLock stands in for a load scan.
  std::unique_lock scan(update::UpdateLock());  // a load scan in progress
  std::thread run([this] { Run(); });
  // The pause lets the run thread reach the lock. The checks only show that nothing happened
  // within that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(nStamps, 0);
  EXPECT_TRUE(web.Targets().empty());
  scan.unlock();
  run.join();
  // Once the lock is released, the run finishes and stamps once.
  EXPECT_EQ(nStamps, 1);
}

}  // namespace
}  // namespace zop::updatetest
