// zophost against the demo site and small fixture zopsters. Faults: a full
// disk, a name clash with the user's file, two runs saving one file, short
// or wrong bodies, a stale .part, control characters from a site, folders
// left in /tmp, zopsters that hang or end the process, and a state folder
// that is a file. Batches and the rest users expect: links from a file or
// standard input, several at once within the zopster's limit, retries,
// reported links queued, .NET patterns, accounts, JSON. Each row runs
// zophost once (or twice at once) and checks the status, the output and what
// is on disk afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zophost_fixture.h"

namespace {

using namespace zophost_test;

using SetupFn = std::function<void(const Home&, const DemoSite&)>;
using CheckFn = std::function<void(const Home&, const DemoSite&, const std::vector<RunResult>&)>;

struct FaultCase {
  const char* pName;
  std::vector<std::string> siteFlags;
  SetupFn setup;         // before the run; may be empty
  std::string strShell;  // shell commands before zophost (ulimit)
  std::vector<std::string> args;
  int nExit;
  std::vector<std::string> printed = {};     // each must appear ({site} expanded)
  std::vector<std::string> notPrinted = {};  // none may appear
  CheckFn check = {};                        // what is on disk afterwards; may be empty
  int nParallel = 1;                         // runs of the same command at once
  const char* pSignalWhen = nullptr;         // SIGTERM the run once this is printed
};

const fs::path kDemoFile = "zopster-demo.bin";

std::vector<std::string> Get(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"get", "{site}file/demo1", "--captcha-cmd", kSolver};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void Write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Twelve hexadecimal digits made from a name: an identifier per fixture.
std::string HexOf(const std::string& s) {
  char sz[16];
  std::snprintf(sz, sizeof sz, "%012llX",
                static_cast<unsigned long long>(std::hash<std::string>{}(s)&0xFFFFFFFFFFFFull));
  return sz;
}

// A zopster whose IsRelevant and DownloadFree bodies are given; it takes
// links of example.com.
std::string FixtureZopster(const std::string& strClass, const std::string& strRelevant, const std::string& strDownload,
                           const std::string& strPattern = "^http://example\\.com/") {
  return "using System;\nusing RevividAzado;\nnamespace ZopsterNamespace\n{\n    public class " + strClass +
         "\n    {\n"
         "        public string GetZopsterID() { return \"5E7D0C11-2A44-4B7A-9C3E-" +
         HexOf(strClass) +
         "\"; }\n"
         "        public string GetName() { return \"" +
         strClass +
         "\"; }\n"
         "        public string GetVersion() { return \"1.0\"; }\n"
         "        public string GetRegEx() { return @\"" +
         strPattern +
         "\"; }\n"
         "        public string GetTOSLink() { return \"\"; }\n"
         "        public string GetHomepage() { return \"example.com\"; }\n"
         "        public string GetPremiumPage() { return \"\"; }\n"
         "        public bool IsUseCompatibleView() { return false; }\n"
         "        public int GetMaxConcurrentFreeDownloads() { return 1; }\n"
         "        public int GetMaxConcurrentPremiumDownloads() { return 1; }\n"
         "        public int GetPremiumType() { return 0; }\n"
         "        public string GetIconBuffer() { return \"\"; }\n"
         "        public string GetIconURL() { return \"\"; }\n"
         "        public bool IsRelevant(string URL, object a, object b) { " +
         strRelevant +
         " }\n"
         "        public void DownloadFree(uint DownloadID, string URL, int FileIndex, string ZopsterData,\n"
         "            string Referrer, string CallerID, string MoreData, object unused) { " +
         strDownload +
         " }\n"
         "    }\n}\n";
}

// A fixture zopster whose GetName ends the process (4), during the load.
std::string ExitingGetter(const std::string& strClass) {
  std::string s = FixtureZopster(strClass, "return true;", "");
  const std::string strName = "GetName() { return \"" + strClass + "\"; }";
  return s.replace(s.find(strName), strName.size(), "GetName() { Environment.Exit(4); return \"\"; }");
}

SetupFn WriteZopster(std::string strFile, std::string strSource) {
  return [=](const Home& home, const DemoSite&) { Write(home.Out() / strFile, strSource); };
}

// Fixture zopsters are written to the output folder; `try` runs there.
const std::string kInOut = "cd \"$XDG_RUNTIME_DIR/../out\";";

std::vector<std::string> Try(const std::string& strFile, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"try", strFile, "http://example.com/file/x", "--timeout", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The plug-in folder deployed by a first run.
void Deployed(const Home& home, const DemoSite& site) {
  ASSERT_EQ(home.Zophost(site, {"match", site.Root() + "file/demo1"}).nExit, 0);
}

const fs::file_time_type kTestsStarted = fs::file_time_type::clock::now();

// Nothing of the run is left in the temporary or the runtime folder.
void NothingLeft(const Home& home, const DemoSite&, const std::vector<RunResult>& runs) {
  EXPECT_TRUE(fs::is_empty(home.Tmp())) << fs::directory_iterator(home.Tmp())->path();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home.Runtime() / "zophost", ec)) ADD_FAILURE() << "left: " << e.path();
  // The folder an older zophost used; one left by an earlier process of the
  // same id (before these tests began) is not this run's.
  for (const RunResult& r : runs) {
    const fs::path old = "/tmp/zophost-ipc-" + std::to_string(::getuid()) + "-" + std::to_string(r.pid);
    EXPECT_FALSE(fs::exists(old, ec) && fs::last_write_time(old, ec) >= kTestsStarted) << old;
  }
}

void DemoFileSaved(const Home& home, const DemoSite&, const std::vector<RunResult>&) {
  EXPECT_EQ(fs::file_size(home.Out() / kDemoFile), static_cast<uintmax_t>(kDemoSize));
}

// The file failed a check: only the .part is there.
void KeptAsPart(const Home& home, const DemoSite&, const std::vector<RunResult>&) {
  EXPECT_FALSE(fs::exists(home.Out() / kDemoFile));
  EXPECT_TRUE(fs::exists(home.Out() / "zopster-demo.bin.part"));
}

// A .part of the demo file with a record naming this download, or junk.
SetupFn StalePart(std::string strContent, std::string strRecord) {
  return [=](const Home& home, const DemoSite& site) {
    Write(home.Out() / "zopster-demo.bin.part", strContent);
    if (!strRecord.empty()) Write(home.Out() / "zopster-demo.bin.part.meta", Expand(strRecord, site));
  };
}

std::string Record(const std::string& strETag) {
  return "zophost-part 1\nsource={site}file/demo1\nurl={site}dl/demo1/zopster-demo.bin\netag=" + strETag +
         "\nlast-modified=\nend\n";
}

class ZophostRun : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ZophostRun, StatusOutputAndDisk) {
  const FaultCase& c = GetParam();
  DemoSite site(c.siteFlags);
  ASSERT_GT(site.Port(), 0) << "the demo site did not start";
  Home home;
  if (c.setup) c.setup(home, site);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Expand(a, site));
  auto onOutput = [&](const std::string& strOutput, pid_t pid) {
    static thread_local bool bSent = false;
    if (c.pSignalWhen == nullptr || strOutput.find(c.pSignalWhen) == std::string::npos) {
      bSent = false;
      return;
    }
    if (!bSent) ::kill(pid, SIGTERM);
    bSent = true;
  };
  std::vector<RunResult> runs(c.nParallel);
  std::vector<std::thread> threads;
  for (int i = 0; i < c.nParallel; ++i) {
    threads.emplace_back([&, i] { runs[i] = home.Zophost(site, args, c.strShell, onOutput); });
  }
  for (std::thread& t : threads) t.join();
  for (const RunResult& run : runs) {
    EXPECT_EQ(run.nExit, c.nExit) << run.strOutput;
    for (const std::string& s : c.printed) {
      EXPECT_NE(run.strOutput.find(Expand(s, site)), std::string::npos) << s << "\n" << run.strOutput;
    }
    for (const std::string& s : c.notPrinted) {
      EXPECT_EQ(run.strOutput.find(Expand(s, site)), std::string::npos) << s << "\n" << run.strOutput;
    }
  }
  if (c.check) c.check(home, site, runs);
}

const std::string kEvilName = "re\x1b]0;owned\x07port\x1b[2J\x01.bin";

INSTANTIATE_TEST_SUITE_P(
    Faults, ZophostRun,
    ::testing::Values(
        // A full disk while the scan's end marker is written: the run names the
        // file and the disk; the next run, with space again, is not wedged.
        FaultCase{"FullDiskWhileWritingTheScanMarker",
                  {},
                  [](const Home& home, const DemoSite& site) {
                    ASSERT_EQ(home.Zophost(site, {"match", site.Root() + "file/demo1"}).nExit, 0);
                    fs::remove(home.State() / "ScanEnd.cs");
                  },
                  "trap '' XFSZ; ulimit -f 0;",
                  {"match", "{site}file/demo1"},
                  1,
                  {"cannot write", "ScanEnd.cs", "(disk: "},
                  {"did not end in time"},
                  [](const Home& home, const DemoSite& site, const std::vector<RunResult>&) {
                    const RunResult next = home.Zophost(site, {"--timeout", "20", "match", site.Root() + "file/demo1"});
                    EXPECT_EQ(next.nExit, 0) << next.strOutput;
                  }},
        FaultCase{"FullDiskWhileSaving",
                  {},
                  Deployed,
                  "trap '' XFSZ; ulimit -f 100;",
                  Get(),
                  7,
                  {"cannot write", "zopster-demo.bin.part", "(disk: "},
                  {"saved "},
                  [](const Home& home, const DemoSite&, const std::vector<RunResult>&) {
                    EXPECT_FALSE(fs::exists(home.Out() / kDemoFile));
                  }},
        // The user's file of the same name stays; the download gets "name (1).ext".
        FaultCase{"NameClashKeepsTheUsersFile",
                  {},
                  [](const Home& home, const DemoSite&) { Write(home.Out() / kDemoFile, "the user's own file"); },
                  "",
                  Get(),
                  0,
                  {"saved ", "zopster-demo (1).bin"},
                  {},
                  [](const Home& home, const DemoSite&, const std::vector<RunResult>&) {
                    EXPECT_EQ(ReadAll(home.Out() / kDemoFile), "the user's own file");
                    EXPECT_EQ(fs::file_size(home.Out() / "zopster-demo (1).bin"), static_cast<uintmax_t>(kDemoSize));
                  }},
        FaultCase{"OverwriteOnRequest",
                  {},
                  [](const Home& home, const DemoSite&) { Write(home.Out() / kDemoFile, "the user's own file"); },
                  "",
                  Get({"--overwrite"}),
                  0,
                  {"saved "},
                  {"(1)"},
                  DemoFileSaved},
        // Two runs saving the same file at once: each owns its own .part.
        // (The plug-in folder is deployed and scanned once before, so both runs
        // start from the same state and only the saving overlaps.)
        FaultCase{"TwoRunsSaveTheSameFile",
                  {"--rate", "400000"},
                  Deployed,
                  "",
                  Get(),
                  0,
                  {"checksum OK"},
                  {},
                  [](const Home& home, const DemoSite&, const std::vector<RunResult>&) {
                    EXPECT_EQ(fs::file_size(home.Out() / kDemoFile), static_cast<uintmax_t>(kDemoSize));
                    EXPECT_EQ(fs::file_size(home.Out() / "zopster-demo (1).bin"), static_cast<uintmax_t>(kDemoSize));
                    EXPECT_FALSE(fs::exists(home.Out() / "zopster-demo.bin.part"));
                  },
                  2},
        // Shorter than the site said, with and without a checksum to compare.
        FaultCase{"ShortBody",
                  {"--short", "1000"},
                  {},
                  "",
                  Get(),
                  8,
                  {"size mismatch: the site announced 300000 bytes, 1000 arrived", "kept as"},
                  {"saved "},
                  KeptAsPart},
        FaultCase{"ShortBodyWithoutChecksum",
                  {"--short", "1000", "--no-sha"},
                  {},
                  "",
                  Get(),
                  8,
                  {"size mismatch", "kept as"},
                  {"saved "},
                  KeptAsPart},
        FaultCase{"ChecksumMismatch",
                  {"--bad-sha"},
                  {},
                  "",
                  Get(),
                  8,
                  {"checksum MISMATCH", "kept as"},
                  {"saved "},
                  KeptAsPart},
        // A .part that is not provably this download's is not resumed.
        FaultCase{"StalePartOfAnotherFile",
                  {},
                  StalePart(std::string(150000, 'x'), ""),
                  "",
                  Get(),
                  0,
                  {"is not from this download", "checksum OK"},
                  {"resumed at byte"},
                  DemoFileSaved},
        FaultCase{
            "StalePartOfAnotherLink",
            {},
            StalePart(std::string(150000, 'x'),
                      "zophost-part 1\nsource=http://elsewhere.example/f\nurl=x\netag=\"1\"\nlast-modified=\nend\n"),
            "",
            Get(),
            0,
            {"is not from this download", "checksum OK"},
            {"resumed at byte"},
            DemoFileSaved},
        FaultCase{"StalePartOfAnOlderVersion",
                  {},
                  StalePart(std::string(150000, 'x'), Record("\"0123456789abcdef\"")),
                  "",
                  Get(),
                  0,
                  {"the server sent the whole file", "checksum OK"},
                  {"resumed at byte"},
                  DemoFileSaved},
        FaultCase{"DamagedPartRecord",
                  {},
                  StalePart(std::string(150000, 'x'), "zophost-part 1\nsource={site}file/demo1\n"),
                  "",
                  Get(),
                  0,
                  {"is not from this download", "checksum OK"},
                  {"resumed at byte"},
                  DemoFileSaved},
        // Control characters from the site reach neither the name nor the terminal.
        FaultCase{"ControlCharactersInTheFileName",
                  {"--name", kEvilName},
                  {},
                  "",
                  Get(),
                  0,
                  {"saved ", "re_]0;owned_port_[2J_.bin"},
                  {"\x1b", "\x07", "\x01"},
                  [](const Home& home, const DemoSite&, const std::vector<RunResult>&) {
                    EXPECT_TRUE(fs::exists(home.Out() / "re_]0;owned_port_[2J_.bin"));
                  }},
        // Nothing left in the temporary folders: a registry call, a run ended
        // by a signal, and the folder of a run that died earlier.
        FaultCase{"RegistryCallLeavesNothing",
                  {},
                  {},
                  "",
                  {"reg", "create", "HKEY_CURRENT_USER\\Software\\ZopHostTest"},
                  0,
                  {},
                  {},
                  NothingLeft},
        FaultCase{"RunEndedBySignalLeavesNothing",
                  {"--wait", "30"},
                  {},
                  "",
                  Get(),
                  128 + SIGTERM,
                  {"ended by signal 15"},
                  {},
                  NothingLeft,
                  1,
                  "waiting time: 30 s"},
        FaultCase{"StaleRunFolderIsRemoved",
                  {},
                  [](const Home& home, const DemoSite&) {
                    fs::create_directories(home.Runtime() / "zophost" / "run-4194399" / "ipc");
                  },
                  "",
                  {"match", "{site}file/demo1"},
                  0,
                  {},
                  {},
                  NothingLeft},
        // Zopsters that never return or end the process from inside: in
        // zophost's process they end the run; in the zopster host (the
        // default) the run lives and says what failed.
        FaultCase{"EndlessIsRelevantInProcess",
                  {},
                  WriteZopster("loops.cs", FixtureZopster("loops", "while (URL != null) { } return false;", "")),
                  kInOut,
                  Try("loops.cs", {"--no-isolation"}),
                  9,
                  {"zopster loops (in IsRelevant) did not return within 3 s"},
                  {},
                  NothingLeft},
        FaultCase{"ExitInIsRelevantInProcess",
                  {},
                  WriteZopster("exits.cs", FixtureZopster("exits", "Environment.Exit(3); return true;", "")),
                  kInOut,
                  Try("exits.cs", {"--no-isolation"}),
                  10,
                  {"ended from inside zopster exits (in IsRelevant) by Environment.Exit(3)"},
                  {},
                  NothingLeft},
        FaultCase{"ExitInDownloadFreeInProcess",
                  {},
                  WriteZopster("quits.cs", FixtureZopster("quits", "return true;", "Environment.Exit(0);")),
                  kInOut,
                  Try("quits.cs", {"--no-isolation"}),
                  10,
                  {"ended from inside zopster quits (in DownloadFree) by Environment.Exit(0)"},
                  {},
                  NothingLeft},
        FaultCase{"ExitWhileLoadingInProcess",
                  {},
                  WriteZopster("loadexits.cs", ExitingGetter("loadexits")),
                  kInOut,
                  Try("loadexits.cs", {"--no-isolation"}),
                  10,
                  {"ended from inside zopster being loaded (in the load scan)"},
                  {},
                  NothingLeft},
        FaultCase{"ExitWhileLoadingIsolated",
                  {},
                  WriteZopster("loadexits.cs", ExitingGetter("loadexits")),
                  kInOut,
                  Try("loadexits.cs"),
                  3,
                  {"no zopster takes http://example.com/file/x"},
                  {"ended from inside"},
                  NothingLeft},
        FaultCase{"EndlessIsRelevantIsolated",
                  {},
                  WriteZopster("loops.cs", FixtureZopster("loops", "while (URL != null) { } return false;", "")),
                  kInOut,
                  Try("loops.cs"),
                  3,
                  {"no zopster takes http://example.com/file/x (loops: the pattern matches, but IsRelevant answered "
                   "no or failed"},
                  {"did not return within"},
                  NothingLeft},
        FaultCase{"ExitInIsRelevantIsolated",
                  {},
                  WriteZopster("exits.cs", FixtureZopster("exits", "Environment.Exit(3); return true;", "")),
                  kInOut,
                  Try("exits.cs"),
                  3,
                  {"no zopster takes http://example.com/file/x (exits: "},
                  {"ended from inside"},
                  NothingLeft},
        FaultCase{"ExitInDownloadFreeIsolated",
                  {},
                  WriteZopster("quits.cs", FixtureZopster("quits", "return true;", "Environment.Exit(0);")),
                  kInOut,
                  Try("quits.cs"),
                  4,
                  {"error 1: The zopster host failed: the zopster host exited with code 0"},
                  {"ended from inside"},
                  NothingLeft},
        // A state folder that is a file is named as such.
        FaultCase{"StateFolderIsAFile",
                  {},
                  [](const Home& home, const DemoSite&) { Write(home.State(), "not a folder"); },
                  "",
                  {"match", "{site}file/demo1"},
                  1,
                  {"state/zophost"},
                  {"/plugin"}}),
    [](const auto& info) { return std::string(info.param.pName); });

// A fixture zopster installed beside the demo zopster in the plug-in folder.
SetupFn InstallZopster(std::string strClass, std::string strSource) {
  return [=](const Home& home, const DemoSite&) {
    Write(home.Path() / "data" / "zophost" / "plugin" / "Zopsters" / (strClass + ".cs"), strSource);
  };
}

SetupFn LinksFile(std::vector<std::string> links) {
  return [=](const Home& home, const DemoSite& site) {
    std::string s = "# links\n\n";
    for (const std::string& l : links) s += Expand(l, site) + "\n";
    Write(home.Path() / "links.txt", s);
  };
}

SetupFn Accounts(fs::perms mode) {
  return [=](const Home& home, const DemoSite&) {
    Write(home.Config() / "accounts", "[DemoSite]\nuser = demo\npassword = demo\n");
    fs::permissions(home.Config() / "accounts", mode, fs::perm_options::replace);
  };
}

CheckFn Saved(std::vector<std::string> names) {
  return [=](const Home& home, const DemoSite&, const std::vector<RunResult>&) {
    for (const std::string& n : names) EXPECT_TRUE(fs::exists(home.Out() / n)) << n;
  };
}

const std::vector<std::string> kThreeLinks{"{site}file/demo1", "{site}file/demo2", "{site}file/notes"};
const std::string kLinksAsInput = "exec <\"$XDG_RUNTIME_DIR/../links.txt\";";
const std::string kLinksPath = "../links.txt";  // from the output folder
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kWorldReadable = kOwnerOnly | fs::perms::group_read | fs::perms::others_read;

// The folder zopster reports a link of the demo site and ends.
const std::string kFolderZopster =
    FixtureZopster("folder", "return true;",
                   "Host.RequestURL(Environment.GetEnvironmentVariable(\"ZOPDEMO_SITE\") + \"file/demo2\"); "
                   "Host.DownloadError(DownloadID, 1, \"a folder: its links are queued\", 0);");

INSTANTIATE_TEST_SUITE_P(
    Batches, ZophostRun,
    ::testing::Values(
        FaultCase{"LinksFromAFileSeveralAtOnce",
                  {},
                  LinksFile(kThreeLinks),
                  kInOut,
                  {"get", "-a", kLinksPath, "-j", "3", "--captcha-cmd", kSolver},
                  0,
                  {"[1] ", "[3] ", "waiting for Demo file host (2 free download(s) at once)", "3 download(s):"},
                  {},
                  Saved({"zopster-demo.bin", "zopster-demo-2.bin", "notes.txt"})},
        FaultCase{"LinksFromStandardInput",
                  {},
                  LinksFile(kThreeLinks),
                  kLinksAsInput,
                  {"get", "-a", "-", "--captcha-cmd", kSolver},
                  0,
                  {"3 download(s):"},
                  {"[1] "},
                  Saved({"zopster-demo.bin", "zopster-demo-2.bin", "notes.txt"})},
        FaultCase{"RetriedAfterTheTimeTheZopsterAsks",
                  {},
                  {},
                  "",
                  {"get", "{site}file/demo1", "--captcha-cmd", "echo 0000", "--retries", "1"},
                  4,
                  {"retry 1 of 1 in 5 s, as the zopster asks", "Wrong captcha answer (retry in 5 s)"}},
        FaultCase{"ReportedLinksAreQueued",
                  {},
                  InstallZopster("folder", kFolderZopster),
                  "",
                  {"get", "http://example.com/folder/1", "--captcha-cmd", kSolver},
                  4,
                  {"queued {site}file/demo2 (reported by RequestNewURL)", "saved "},
                  {},
                  Saved({"zopster-demo-2.bin"})},
        FaultCase{"JsonResultOfGet",
                  {},
                  {},
                  "",
                  {"get", "{site}file/demo1", "--captcha-cmd", kSolver, "--json"},
                  0,
                  {"\"saved\": true", "\"size\": 300000", "\"zopster\": \"Demo file host\""}},
        FaultCase{"JsonList",
                  {},
                  {},
                  "",
                  {"list", "--json"},
                  0,
                  {"\"name\": \"Demo file host\"", "\"max_free\": 2", "\"pattern_error\": \"\""}},
        FaultCase{"JsonMatch",
                  {},
                  {},
                  "",
                  {"match", "--json", "{site}file/demo1", "http://elsewhere.example/x"},
                  3,
                  {"\"url\": \"http://elsewhere.example/x\", \"zopster\": null", "\"id\": \"D3E05173"}},
        FaultCase{"JsonInfo",
                  {},
                  {},
                  "",
                  {"info", "--json", "{site}file/demo1"},
                  0,
                  {"\"FileName\": \"zopster-demo.bin\"", "\"Size\": \"300000\""}},
        FaultCase{"Version", {}, {}, "", {"--version"}, 0, {"zophost " ZOP_PRODUCT_VERSION "\n"}},
        // Patterns in .NET syntax: named groups and look-behind read as written.
        FaultCase{"DotNetPatternRejectsOtherLinks",
                  {},
                  InstallZopster("dotnet", FixtureZopster("dotnet", "return true;", "",
                                                          "^http://example\\.com/(?<kind>file|folder)/(?<=/)\\w+$")),
                  "",
                  {"match", "http://example.com/file/abc", "http://example.com/other/abc"},
                  3,
                  {"http://example.com/file/abc\tdotnet", "http://example.com/other/abc\t-"}},
        FaultCase{"PatternThatDoesNotCompileTakesNothing",
                  {},
                  InstallZopster("broken", FixtureZopster("broken", "return true;", "", "^http://example\\.com/(open")),
                  "",
                  {"match", "http://example.com/file/abc"},
                  3,
                  {"the pattern of zopster broken does not compile", "http://example.com/file/abc\t-"}},
        // Credentials without a password on the command line.
        FaultCase{
            "AccountsFile", {}, Accounts(kOwnerOnly), "", {"account", "DemoSite"}, 0, {"Valid        1"}, {"warning"}},
        FaultCase{"AccountsFileOthersCanReadIsRefused",
                  {},
                  Accounts(kWorldReadable),
                  "",
                  {"account", "DemoSite"},
                  2,
                  {"other users may read it", "no account for Demo file host"}},
        FaultCase{"AccountFromTheEnvironment",
                  {},
                  {},
                  "ZOPHOST_USER=demo ZOPHOST_PASSWORD=demo",
                  {"get", "{site}file/demo1"},
                  0,
                  {"(premium)", "saved "},
                  {"warning"}},
        FaultCase{"PasswordOnTheCommandLineWarns",
                  {},
                  {},
                  "",
                  {"get", "{site}file/demo1", "--user", "demo", "--password", "demo"},
                  0,
                  {"warning: a password on the command line", "(premium)", "saved "}}),
    [](const auto& info) { return std::string(info.param.pName); });

// Where zopsters run: zophost's choice (command line over config file) over
// an explicit IsolateZopsters value in the registry store, else isolated. A
// zopster that ends the process from IsRelevant tells the modes apart: the
// zopster host ends (no zopster takes the link) or zophost does. What the
// store held is there again afterwards.
struct IsolationCase {
  const char* pName;
  const char* pConfig;           // the config file's text; null: none
  const char* pStored;           // the store's IsolateZopsters; null: none
  std::vector<std::string> extra;
  bool bIsolated;
};

class IsolationChoice : public ::testing::TestWithParam<IsolationCase> {};

const char kZopstersKey[] = "HKCU\\Software\\Norvane\\Zopdesk\\Zopsters";

TEST_P(IsolationChoice, CommandLineThenConfigThenStoreThenOn) {
  const IsolationCase& c = GetParam();
  DemoSite site({});
  ASSERT_GT(site.Port(), 0) << "the demo site did not start";
  Home home;
  WriteZopster("exits.cs", FixtureZopster("exits", "Environment.Exit(3); return true;", ""))(home, site);
  if (c.pConfig != nullptr) Write(home.Config() / "config", c.pConfig);
  if (c.pStored != nullptr) {
    ASSERT_EQ(home.Zophost(site, {"reg", "set", kZopstersKey, "IsolateZopsters", "dword", c.pStored}).nExit, 0);
  }
  const RunResult run = home.Zophost(site, Try("exits.cs", c.extra), kInOut);
  EXPECT_EQ(run.nExit, c.bIsolated ? 3 : 10) << run.strOutput;
  const RunResult stored = home.Zophost(site, {"reg", "get", kZopstersKey, "IsolateZopsters"});
  if (c.pStored == nullptr) {
    EXPECT_NE(stored.nExit, 0) << stored.strOutput;
  } else {
    EXPECT_NE(stored.strOutput.find(std::string("dword:0000000") + c.pStored), std::string::npos) << stored.strOutput;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IsolationChoice,
    ::testing::Values(IsolationCase{"Default", nullptr, nullptr, {}, true},
                      IsolationCase{"NoIsolationOption", nullptr, nullptr, {"--no-isolation"}, false},
                      IsolationCase{"ConfigOff", "isolation = off\n", nullptr, {}, false},
                      IsolationCase{"OptionOverConfig", "isolation = off\n", nullptr, {"--isolation"}, true},
                      IsolationCase{"StoredOff", nullptr, "0", {}, false},
                      IsolationCase{"StoredOn", nullptr, "1", {}, true},
                      IsolationCase{"OptionOverStoredOff", nullptr, "0", {"--isolation"}, true},
                      IsolationCase{"OptionOverStoredOn", nullptr, "1", {"--no-isolation"}, false},
                      IsolationCase{"ConfigOverStored", "isolation = on\n", "0", {}, true},
                      IsolationCase{"UnreadableConfigValueIgnored", "isolation = maybe\n", nullptr, {}, true}),
    [](const auto& info) { return std::string(info.param.pName); });

// Several runs started at once on a fresh plug-in folder all compile the
// demo zopster into the same library; none may take another's half-written
// library for a current one and find no zopster. A few rounds, since one
// round shows the race only now and then.
TEST(ZophostRunsAtOnce, EveryRunOnAFreshPluginFolderFindsTheZopster) {
  DemoSite site({});
  ASSERT_GT(site.Port(), 0) << "the demo site did not start";
  for (int nRound = 0; nRound < 4; ++nRound) {
    Home home;
    std::vector<RunResult> runs(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i) {
      threads.emplace_back([&, i] { runs[i] = home.Zophost(site, {i % 2 == 0 ? "--isolation" : "--no-isolation", "list"}); });
    }
    for (std::thread& t : threads) t.join();
    for (const RunResult& run : runs) {
      EXPECT_EQ(run.nExit, 0) << run.strOutput;
      EXPECT_NE(run.strOutput.find("\n1 zopster(s) in "), std::string::npos) << "round " << nRound << "\n" << run.strOutput;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.Path() / "data" / "zophost" / "plugin", ec)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".compiling-")) << "left: " << e.path();
    }
  }
}

}  // namespace
