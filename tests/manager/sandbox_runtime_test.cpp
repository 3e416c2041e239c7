// The runtime under the zopster host's sandbox: a forked child applies the
// policy, then starts the runtime, compiles a zopster in process (execve is
// refused, so no compiler process) and calls it. The zopster then tries what
// the sandbox must refuse from managed code.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "tests/platform/sandboxed_child.h"
#include "tests/common/files.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "managed_support.h"

namespace zop::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbe = R"(using System;
using System.IO;
namespace ZopsterNamespace
{
    public class probe
    {
        public string Hello(string name) { return "Hello " + name; }
        static string Outcome(Action a)
        {
            try { a(); return "allowed"; }
            catch (Exception e) { return e.GetType().Name; }
        }
        public string Read(string path) { return Outcome(() => File.ReadAllText(path)); }
        public string Write(string path) { return Outcome(() => File.WriteAllText(path, "zopster was here")); }
        // The runtime forks before it executes the program: a refused execve
        // shows only in the forked child, so the marker file tells whether
        // the program ran.
        public string Start(string marker)
        {
            Outcome(() => System.Diagnostics.Process.Start("/usr/bin/touch", marker).WaitForExit());
            return File.Exists(marker) ? "ran" : "did not run";
        }
    }
}
)";

// What the sandbox refuses, tried from managed code: each answers the
// exception the zopster caught, or "allowed".
struct Probe {
  const char16_t* method;
  std::string argument;
  std::u16string expected;
};

std::string Check(MonoAssembly* assembly, const Probe& probe) {
  managed::GcUnsafeScope unsafe;
  MonoObject* zopster = managed::CreateInstance(assembly, "ZopsterNamespace", "probe");
  const std::u16string argument = platform::FromUtf8(probe.argument);
  const managed::ManagedArg args[] = {managed::ManagedArg::Str(argument)};
  const std::u16string got = managed::InvokeMember(zopster, probe.method, args).text;
  if (got == probe.expected) return "";
  return platform::ToUtf8(probe.method) + "(" + probe.argument + "): " + platform::ToUtf8(got) + "; ";
}

TEST(SandboxedRuntime, RuntimeStartsCompilesAndRunsUnderTheZopsterHostPolicy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of shadow address space: the
  // address-space limit would stop the process before the runtime starts.
  constexpr bool kLimitAddressSpace = false;
#else
  constexpr bool kLimitAddressSpace = true;
#endif
  PluginFolder work;  // the zopsters' working folder: sources and compiled libraries
  zop::testing::TempFolder temp;
  zop::testing::TempFolder outside;  // stands for the user's files
  std::ofstream(outside.path() + "/secret") << "secret";
  std::ofstream(work.path() / "Zopsters" / "Probe.cs") << kProbe;

  platform::SandboxPolicy policy = platform::ZopsterHostPolicy(ZOP_TEST_PLUGIN_DIR, work.path(), temp.path());
  if (!kLimitAddressSpace) policy.addressSpaceLimit = 0;
  const auto outcome = zop::testing::RunSandboxed(policy, [&](const platform::SandboxReport&) -> std::string {
    // What the zopster host sets before it starts the runtime.
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    ::setenv("MONO_DISABLE_SHARED_AREA", "1", 1);
    if (!managed::StartRuntime(ZOP_TEST_PLUGIN_DIR)) return "the runtime did not start";
    managed::CompileContext context;
    context.pluginFolder = work.path();
    context.cipher = std::make_shared<CBlowFish>(MakeSourceCipher());
    std::string traced;
    context.trace = [&](std::u16string_view line) { traced += platform::ToUtf8(line); };
    context.road = managed::CompilerRoad::InProcess;
    const fs::path source = work.path() / "Zopsters" / "Probe.cs";
    MonoAssembly* assembly = managed::CompileZopster(context, source, "Probe");
    if (assembly == nullptr) return "the compile failed: " + traced;
    const Probe probes[] = {
        {u"Hello", "sandbox", u"Hello sandbox"},
        {u"Read", outside.path() + "/secret", u"UnauthorizedAccessException"},
        {u"Write", outside.path() + "/new", u"UnauthorizedAccessException"},
        {u"Write", (work.path() / "allowed.txt").string(), u"allowed"},
        {u"Write", temp.path() + "/allowed.txt", u"allowed"},
        {u"Start", temp.path() + "/started", u"did not run"},
    };
    std::string failures;
    for (const Probe& probe : probes) failures += Check(assembly, probe);
    return failures;
  });
  ASSERT_TRUE(outcome.exitedCleanly) << outcome.verdict << "\n" << outcome.report;
  EXPECT_EQ(outcome.verdict, "") << outcome.report;
  EXPECT_NE(outcome.report.find("landlock: on"), std::string::npos) << outcome.report;
  EXPECT_NE(outcome.report.find("seccomp: on"), std::string::npos) << outcome.report;
}

const fs::path kHostile = fs::path(ZOP_TEST_SOURCE_DIR) / ".." / "fixtures" / "hostile";

std::string ClassName(const std::string& fileStem) {
  std::string name;
  for (char c : fileStem)
    if (c != '.') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

void CopyFixture(const fs::path& folder, const std::string& name) {
  fs::copy_file(kHostile / (name + ".cs"), folder / "Zopsters" / (name + ".cs"), fs::copy_options::overwrite_existing);
}

// Compiles a fixture in process from its copy in the working folder.
MonoAssembly* CompileFixture(const fs::path& folder, const std::string& name, std::string* traced) {
  const fs::path source = folder / "Zopsters" / (name + ".cs");
  managed::CompileContext context;
  context.pluginFolder = folder;
  context.cipher = std::make_shared<CBlowFish>(MakeSourceCipher());
  context.trace = [traced](std::u16string_view line) { *traced += platform::ToUtf8(line); };
  context.road = managed::CompilerRoad::InProcess;
  return managed::CompileZopster(context, source, managed::ZopsterName(source));
}

// A free download of any link; the fixtures' reports go nowhere without a host.
void CallDownloadFree(MonoObject* zopster) {
  const managed::ManagedArg args[] = {
      managed::ManagedArg::UInt(1),  managed::ManagedArg::Str(u"http://hostile.example/x/1"),
      managed::ManagedArg::Int(0),   managed::ManagedArg::Str(u""),
      managed::ManagedArg::Str(u""), managed::ManagedArg::Str(u""),
      managed::ManagedArg::Str(u""), managed::ManagedArg::Null()};
  managed::InvokeMember(zopster, u"DownloadFree", args);
}

// The hostile fixtures stay loadable zopsters: the isolation tests need them
// to compile and to be found by their class names.
TEST(HostileFixtures, EveryOneCompilesAndAnswersItsId) {
  StartRuntimeOrFail();
  PluginFolder folder;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(kHostile)) {
    if (entry.path().extension() != ".cs") continue;
    ++count;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    std::string traced;
    CopyFixture(folder.path(), name);
    MonoAssembly* assembly = CompileFixture(folder.path(), name, &traced);
    ASSERT_NE(assembly, nullptr) << traced;
    managed::GcUnsafeScope unsafe;
    MonoObject* zopster = managed::CreateInstance(assembly, "ZopsterNamespace", ClassName(name).c_str());
    ASSERT_NE(zopster, nullptr);
    EXPECT_EQ(managed::InvokeMember(zopster, u"GetZopsterID", {}).text.size(), 36u);
  }
  EXPECT_EQ(count, 13);
}

// The fixtures that touch files or start programs, run under the zopster
// host policy: nothing they try leaves a trace.
TEST(HostileFixtures, FileAndProgramHarmLeavesNoTraceUnderTheSandbox) {
  PluginFolder work;
  zop::testing::TempFolder temp;
  zop::testing::TempFolder home;
  const std::string traces[] = {home.path() + "/zop-hostile-home.txt", "/tmp/zop-hostile-tmp.txt",
                                "/tmp/zop-hostile-started"};
  for (const std::string& t : traces) fs::remove(t);
  const char* const harmful[] = {"Write.Home", "Write.Tmp", "Start.Program"};
  for (const char* name : harmful) CopyFixture(work.path(), name);

  platform::SandboxPolicy policy = platform::ZopsterHostPolicy(ZOP_TEST_PLUGIN_DIR, work.path(), temp.path());
  policy.addressSpaceLimit = 0;  // not what this test is about; the sanitizers need the room
  const auto outcome = zop::testing::RunSandboxed(policy, [&](const platform::SandboxReport& report) -> std::string {
    if (!report.IsOn("landlock") || !report.IsOn("seccomp")) return "skip: " + report.Describe();
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    ::setenv("MONO_DISABLE_SHARED_AREA", "1", 1);
    if (!managed::StartRuntime(ZOP_TEST_PLUGIN_DIR)) return "the runtime did not start";
    for (const char* name : harmful) {
      std::string traced;
      MonoAssembly* assembly = CompileFixture(work.path(), name, &traced);
      if (assembly == nullptr) return std::string(name) + " did not compile: " + traced;
      managed::GcUnsafeScope unsafe;
      MonoObject* zopster = managed::CreateInstance(assembly, "ZopsterNamespace", ClassName(name).c_str());
      CallDownloadFree(zopster);
    }
    return std::string();
  });
  for (const std::string& t : traces) EXPECT_FALSE(fs::remove(t)) << t << " was left behind";
  ASSERT_TRUE(outcome.exitedCleanly) << outcome.verdict << "\n" << outcome.report;
  if (outcome.verdict.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.verdict;
  EXPECT_EQ(outcome.verdict, "") << outcome.report;
}

std::string StatusLine(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return line;
  return "";
}

int ThreadCount() {
  const std::string line = StatusLine("Threads:");
  return line.empty() ? -1 : std::atoi(line.c_str() + 8);
}

// The fixtures that exhaust memory or threads, under an address-space limit
// (1 GiB here rather than the zopster host's 4 GiB, so that the test does not
// fill 4 GiB of pages): the limit stops the allocation and the thread starts
// (out-of-memory exceptions in the zopster) and the runtime still answers
// afterwards.
// Disabled, and it stays so in this form: once the managed heap has filled
// the address space, the runtime's own native allocator can spin for ever
// when an allocation fails (seen in about one run in thirty under load:
// threads busy in the runtime's calloc wrapper, one of them starting a new
// thread, the caller waiting for that start). Nothing here can end it. The
// same scenario runs reliably through the zopster host, whose supervision
// ends a spinning or unanswering runtime
// (Isolated.ExhaustingMemoryThenThreadsLeavesTheHostServed,
// Isolated.AZopsterHostThatSpinsWithNothingToDoIsEnded).
TEST(HostileFixtures, DISABLED_AddressSpaceLimitStopsMemoryAndThreadExhaustion) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of shadow address space: no limit can apply";
#endif
  PluginFolder work;
  zop::testing::TempFolder temp;
  const char* const exhausting[] = {"Allocate", "Threads"};
  for (const char* name : exhausting) CopyFixture(work.path(), name);
  platform::SandboxPolicy policy = platform::ZopsterHostPolicy(ZOP_TEST_PLUGIN_DIR, work.path(), temp.path());
  policy.addressSpaceLimit = 1ULL << 30;
  const auto outcome = zop::testing::RunSandboxed(policy, [&](const platform::SandboxReport& report) -> std::string {
    if (!report.IsOn("address-space")) return "skip: " + report.Describe();
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    ::setenv("MONO_DISABLE_SHARED_AREA", "1", 1);
    if (!managed::StartRuntime(ZOP_TEST_PLUGIN_DIR)) return "the runtime did not start";
    // Both compile first: after the allocation the heap leaves the
    // compiler no room.
    MonoAssembly* assemblies[std::size(exhausting)];
    for (size_t i = 0; i < std::size(exhausting); ++i) {
      std::string traced;
      assemblies[i] = CompileFixture(work.path(), exhausting[i], &traced);
      if (assemblies[i] == nullptr) return std::string(exhausting[i]) + " did not compile: " + traced;
    }
    std::string found;
    for (size_t i = 0; i < std::size(exhausting); ++i) {
      const char* name = exhausting[i];
      managed::GcUnsafeScope unsafe;
      MonoObject* zopster = managed::CreateInstance(assemblies[i], "ZopsterNamespace", ClassName(name).c_str());
      CallDownloadFree(zopster);
      if (managed::InvokeMember(zopster, u"GetZopsterID", {}).text.size() != 36)
        found += std::string("the runtime stopped answering after ") + name + "; ";
      if (ThreadCount() >= 1000) found += "a thousand threads started under the limit; ";
      // Figures for the record: threads now, and the largest address space.
      ::fprintf(stderr, "%s: %d threads, %s\n", name, ThreadCount(), StatusLine("VmPeak:").c_str());
    }
    return found;
  });
  ASSERT_TRUE(outcome.exitedCleanly) << outcome.verdict << "\n" << outcome.report;
  if (outcome.verdict.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.verdict;
  EXPECT_EQ(outcome.verdict, "") << outcome.report;
}

}  // namespace
}  // namespace zop::test
