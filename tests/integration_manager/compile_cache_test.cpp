// The compiled-library cache seen across host runs: each run is a child
// process that starts the module from the same plug-in folder, as a host
// started again would, and records what the host received.
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"

namespace zop::e2e {
namespace {

constexpr char16_t kSecondID[] = u"B0000000-0000-4000-8000-000000000002";

struct PreRegistration {
  const char16_t* pID;
  fs::path source;
};

// One line per registration: "Add <id> loaded=<n> free=<n> relevant=<n>", or
// "Remove <id>"; the trace follows in a file of its own.
void RecordRun(TestHost& host, const PluginFolder& folder) {
  std::ofstream out(folder.path() / "run.txt", std::ios::binary);
  for (const auto& call : host.GetJournal().Calls()) {
    if (call.strName == "AddZopster" && call.Text(1) != kSentinelID) {
      IZopster* z = static_cast<IZopster*>(const_cast<void*>(call.Pointer(0)));
      out << "Add " << platform::ToUtf8(call.Text(1)) << " loaded=" << z->IsLoaded()
          << " free=" << z->GetMaxConcurrentFreeDownloads() << " relevant=" << z->IsRelevant(u"http://x/") << "\n";
    } else if (call.strName == "RemoveZopster") {
      out << "Remove " << platform::ToUtf8(call.Text(0)) << "\n";
    }
  }
  std::ofstream(folder.path() / "trace.txt", std::ios::binary) << host.ReadTrace();
}

// Runs one host session in a child process; the lines it recorded.
std::vector<std::string> RunHost(const PluginFolder& folder, const std::vector<PreRegistration>& preRegistrations) {
  const pid_t child = ::fork();
  if (child == 0) {
    int status = 1;
    {
      TestHost host;
      StartPlugin(host, folder);
      if (!::testing::Test::HasFatalFailure()) {
        for (const auto& p : preRegistrations) PreRegister(host, p.pID, p.source, u"1.0", 0);
        if (LoadZopstersAndWait(host, folder)) {
          RecordRun(host, folder);
          status = 0;
        }
      }
      ::_exit(status);  // no teardown: the host keeps its plug-in to the end
    }
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host run failed, status " << status;
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(folder.path() / "run.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(folder.path() / "run.txt");
  return lines;
}

fs::file_time_type WriteTime(const fs::path& p) { return fs::last_write_time(p); }

// Makes a file newer than every library written so far (each run takes far
// longer than the clock's resolution).
void Touch(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now()); }

std::string Added(const char16_t* pID, int loaded) {
  return "Add " + platform::ToUtf8(pID) + (loaded ? " loaded=1 free=" : " loaded=0 free=") +
         (loaded ? std::string(pID == kGoodID ? "2" : "1") + " relevant=" + (pID == kGoodID ? "0" : "1")
                 : "-1 relevant=0");
}

TEST(CompileCache, LibrariesServeUntilTheSourceOrTheToolsChange) {
  PluginFolder folder;
  const fs::path good = folder.AddFixture("Good.Zopster.cs");
  const fs::path second = folder.AddSource("Second.cs", ZopsterSource("second", platform::ToUtf8(kSecondID)));
  const fs::path goodDll = folder.path() / "Good.Zopster.dll";
  const fs::path secondDll = folder.path() / "Second.dll";
  const fs::path tools = folder.path() / "RevividAzado.dll";

  // First run: no libraries yet, both are compiled.
  std::vector<std::string> lines = RunHost(folder, {});
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{Added(kGoodID, 1), Added(kSecondID, 1)}));
  ASSERT_TRUE(fs::exists(goodDll) && fs::exists(secondDll));
  const auto goodTime = WriteTime(goodDll), secondTime = WriteTime(secondDll);

  // Current libraries are loaded, not compiled again.
  lines = RunHost(folder, {});
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{Added(kGoodID, 1), Added(kSecondID, 1)}));
  EXPECT_EQ(WriteTime(goodDll), goodTime);
  EXPECT_EQ(WriteTime(secondDll), secondTime);

  // Known to the host, current and with its icon: only the short
  // registration, nothing loaded. Without an icon the load is full.
  lines = RunHost(folder, {{kGoodID, good}, {kSecondID, second}});
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{Added(kGoodID, 0), Added(kSecondID, 1)}));

  // A touched source is compiled again; the other library stays.
  Touch(good);
  RunHost(folder, {});
  EXPECT_NE(WriteTime(goodDll), goodTime);
  EXPECT_EQ(WriteTime(secondDll), secondTime);

  // A waiting tools library replaces the current one, which makes it newer
  // than every library: all are compiled again. Copies left by earlier
  // redirected compiles are removed; other files stay.
  const auto goodTime2 = WriteTime(goodDll);
  fs::copy_file(tools, folder.path() / "RevividAzado_Update.dll");
  Touch(folder.path() / "RevividAzado_Update.dll");
  for (const char* f : {"Good.Zopster_Copy1.dll", "other_COPY12.DLL", "Keep_Copy.txt"})
    WriteFile(folder.path() / f, "x");
  lines = RunHost(folder, {});
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_FALSE(fs::exists(folder.path() / "RevividAzado_Update.dll"));
  EXPECT_TRUE(fs::exists(tools));
  EXPECT_NE(WriteTime(goodDll), goodTime2);
  EXPECT_NE(WriteTime(secondDll), secondTime);
  EXPECT_FALSE(fs::exists(folder.path() / "Good.Zopster_Copy1.dll"));
  EXPECT_FALSE(fs::exists(folder.path() / "other_COPY12.DLL"));
  EXPECT_TRUE(fs::exists(folder.path() / "Keep_Copy.txt"));
}

TEST(CompileCache, ACompileErrorOfAKnownZopsterRemovesItAndIsTraced) {
  PluginFolder folder;
  const fs::path broken =
      folder.AddSource("Broken.cs",
                       "namespace ZopsterNamespace {\n  public class broken {\n    int x = \"text\";\n"
                       "    void F() { undefined(); }\n  }\n}\n");
  EXPECT_EQ(RunHost(folder, {{kSecondID, broken}}), std::vector<std::string>{"Remove " + platform::ToUtf8(kSecondID)});
  const std::string trace = ReadFile(folder.path() / "trace.txt");
  // One line, the entries in the compiler's order.
  const std::string expected =
      "Errors compiling Broken: Line number 4, Error Number: CS0103, 'The name `undefined' does not exist in the "
      "current context;\r\n\r\nLine number 3, Error Number: CS0029, 'Cannot implicitly convert type `string' to "
      "`int';\r\n\r\n";
  EXPECT_NE(trace.find(expected), std::string::npos) << trace;
  // Unknown to the host, the same failure tells the host nothing.
  EXPECT_TRUE(RunHost(folder, {}).empty());
}

// Stale sources are compiled ahead, several at a time, but the host hears of
// them in the folder's listing order, a failed compile in its place.
TEST(CompileCache, CompilesAheadKeepTheListingOrder) {
  PluginFolder folder;
  for (int i = 0; i < 8; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "C0000000-0000-4000-8000-0000000000%02d", i);
    // Sizes differ so that compiles finish out of order.
    std::string extra;
    for (int m = 0; m < (i % 3) * 60; ++m)
      extra += "        public int M" + std::to_string(m) + "() { return " + std::to_string(m) + "; }\n";
    folder.AddSource("Order" + std::to_string(i) + ".cs", ZopsterSource("order" + std::to_string(i), id, extra));
  }
  const fs::path broken =
      folder.AddSource("Order8.cs", "namespace ZopsterNamespace { public class order8 { int x = \"text\"; } }\n");
  const char16_t kBrokenID[] = u"C0000000-0000-4000-8000-000000000008";

  std::vector<std::string> expected;
  for (const auto& entry : fs::directory_iterator(folder.Zopsters())) {
    const std::string stem = entry.path().stem().string();
    if (stem == "Order8") {
      expected.push_back("Remove " + platform::ToUtf8(kBrokenID));
    } else {
      char line[80];
      std::snprintf(line, sizeof line, "Add C0000000-0000-4000-8000-0000000000%02d loaded=1 free=1 relevant=1",
                    std::stoi(stem.substr(5)));
      expected.push_back(line);
    }
  }
  EXPECT_EQ(RunHost(folder, {{kBrokenID, broken}}), expected);
  const std::string trace = ReadFile(folder.path() / "trace.txt");
  EXPECT_NE(trace.find("Errors compiling Order8: "), std::string::npos) << trace;
}

}  // namespace
}  // namespace zop::e2e
