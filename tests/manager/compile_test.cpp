/*
 * Tests how zopster sources become loaded assemblies: compiling plain and enciphered sources,
 * turning compiler messages into trace lines, choosing an output library path when earlier
 * libraries are still loaded, and deciding between compiling, loading and the cached case. The
 * fixture gives every test a fresh plugin folder and a CompileContext whose callbacks write into
 * the fixture's own containers, so each test reads traced lines, recorded library names and
 * pre-registered sources directly. It also runs the same compile over every compiler road, drives
 * the compiler pool from several threads, and checks that the assembly resolver finds a library in
 * the plugin folder.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "platform/text.h"
#include "tests/manager/managed_support.h"

namespace zop::test {
namespace {

namespace fs = std::filesystem;
using managed::AssemblyOutcome;
using managed::CompileContext;
using managed::Diagnostic;

// Compiles without errors; Title goes through the tools library and LoadAssembly lets a test ask
// the runtime to resolve an assembly by name.
constexpr const char* kGood = R"(using System;
namespace ZopsterNamespace
{
    public class hostname
    {
        public string GetZopsterID() { return "0A1B2C3D-0000-4000-8000-00000000AB01"; }
        public string Title(string html) { return RevividAzado.Text.Match(html, "<title>(.*?)</title>"); }
        public string LoadAssembly(string name) { return System.Reflection.Assembly.Load(name).GetName().Name; }
    }
}
)";

constexpr const char* kTwoErrors = R"(namespace ZopsterNamespace {
    public class bad {
        public void A() { int x = "text"; }
        public void B() { undefined(); }
    }
}
)";

// The unused local gives a warning and no error.
constexpr const char* kWarningOnly = R"(namespace ZopsterNamespace {
    public class warned {
        public int A() { int unused = 3; return 1; }
    }
}
)";

class Compile : public ::testing::Test {
 protected:
  // The runtime is started before the context is filled in, and each callback captures this, so
  // the containers below see everything a compile reports.
  void SetUp() override {
    StartRuntimeOrFail();
    context.pluginFolder = folder.path();
    context.cipher = std::make_shared<CBlowFish>(MakeSourceCipher());
    context.trace = [this](std::u16string_view line) { traced.emplace_back(line); };
    context.recordLibrary = [this](const std::string& name, const std::string& library) { copies[name] = library; };
    context.isPreRegistered = [this](const fs::path& p) { return preRegistered.count(p) > 0; };
  }

  // Writes the text byte for byte under the folder's Zopsters directory, replacing any earlier
  // file of that name, and returns the path.
  fs::path Source(const std::string& fileName, std::string_view text) {
    const fs::path p = folder.path() / "Zopsters" / fileName;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // The raw object pointer is created and used only inside the unsafe scope, and just the returned
  // text leaves it.
  std::u16string CallOn(MonoAssembly* assembly, const char* klass, std::u16string_view method,
                        std::vector<managed::ManagedArg> args = {}) {
    managed::GcUnsafeScope unsafe;
    MonoObject* zopster = managed::CreateInstance(assembly, "ZopsterNamespace", klass);
    return managed::InvokeMember(zopster, method, args).text;
  }

  PluginFolder folder;
  CompileContext context;
  std::vector<std::u16string> traced;
  std::map<std::string, std::string> copies;
  std::set<fs::path> preRegistered;
};

// ZopsterName keeps the dots of "Host.Name.cs" and drops the extension, so the library is
// Host.Name.dll and the recorded name equals the zopster name.
TEST_F(Compile, GoodZopsterCompilesLoadsAndReachesTheToolsLibrary) {
  const fs::path source = Source("Host.Name.cs", kGood);
  MonoAssembly* assembly = managed::CompileZopster(context, source, managed::ZopsterName(source));
  ASSERT_NE(assembly, nullptr);
  EXPECT_TRUE(fs::exists(folder.path() / "Host.Name.dll"));
  EXPECT_EQ(CallOn(assembly, "hostname", u"GetZopsterID"), u"0A1B2C3D-0000-4000-8000-00000000AB01");
  EXPECT_EQ(CallOn(assembly, "hostname", u"Title", {managed::ManagedArg::Str(u"<title>Files</title>")}), u"Files");
  EXPECT_TRUE(traced.empty());
  EXPECT_EQ(copies["Host.Name"], "Host.Name");
}

// Each error becomes "Line number N, Error Number: CODE, 'message;" followed by two CRLFs, all
// joined into one line after "Errors compiling <name>: ".
TEST_F(Compile, ErrorsBecomeOneTraceLineInCompilerOrder) {
  const fs::path source = Source("Bad.cs", kTwoErrors);
  EXPECT_EQ(managed::CompileZopster(context, source, "Bad"), nullptr);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(
      platform::ToUtf8(traced[0]),
      "Errors compiling Bad: "
      "Line number 3, Error Number: CS0029, 'Cannot implicitly convert type `string' to `int';\r\n\r\n"
      "Line number 4, Error Number: CS0103, 'The name `undefined' does not exist in the current context;\r\n\r\n");
}

// Warnings alone do not fail a compile: the zopster gets its assembly and
// nothing is traced.
TEST_F(Compile, WarningsOnlyYieldTheAssembly) {
  const fs::path source = Source("Warned.cs", kWarningOnly);
  MonoAssembly* assembly = managed::CompileZopster(context, source, "Warned");
  ASSERT_NE(assembly, nullptr);
  EXPECT_TRUE(traced.empty());
}

// A loaded library is in use: the next compiles go to the lowest free copy
// and the library loaded is recorded each time.
TEST_F(Compile, LockedLibrariesRedirectToNumberedCopies) {
  // The first compile loads Name.dll, which makes it unwritable, so every later compile of the
  // same name must pick a numbered copy.
  const fs::path source = Source("Name.cs", kWarningOnly);
  ASSERT_NE(managed::CompileZopster(context, source, "Name"), nullptr);
  EXPECT_FALSE(managed::IsLibraryWritable(folder.path() / "Name.dll"));
  EXPECT_EQ(copies["Name"], "Name");

  ASSERT_NE(managed::CompileZopster(context, source, "Name"), nullptr);
  EXPECT_TRUE(fs::exists(folder.path() / "Name_Copy1.dll"));
  EXPECT_EQ(copies["Name"], "Name_Copy1");

  ASSERT_NE(managed::CompileZopster(context, source, "Name"), nullptr);
  EXPECT_TRUE(fs::exists(folder.path() / "Name_Copy2.dll"));
  EXPECT_EQ(copies["Name"], "Name_Copy2");
}

// A copy this process loaded is never written again, even once its file is
// gone: the runtime would answer the next load of that path with the old
// image. A failed compile records nothing.
TEST_F(Compile, CopiesLoadedOnceAreNeverReused) {
  // V's return value shows which image the runtime actually loaded.
  const fs::path source = Source("Reused.cs", R"(namespace ZopsterNamespace {
    public class reused { public string V() { return "one"; } }
})");
  ASSERT_NE(managed::CompileZopster(context, source, "Reused"), nullptr);
  ASSERT_NE(managed::CompileZopster(context, source, "Reused"), nullptr);
  ASSERT_EQ(copies["Reused"], "Reused_Copy1");
  // Removal is refused because this process loaded the copy; the plain remove afterwards deletes
  // it anyway.
  EXPECT_FALSE(managed::RemoveUnlessInUse(folder.path() / "Reused_Copy1.dll")) << "loaded here: in use";
  fs::remove(folder.path() / "Reused_Copy1.dll");  // as another process might

  Source("Reused.cs", R"(namespace ZopsterNamespace {
    public class reused { public string V() { return "two"; } }
})");
  // Reused_Copy1.dll no longer exists, yet the compile skips it for Copy2.
  MonoAssembly* second = managed::CompileZopster(context, source, "Reused");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(copies["Reused"], "Reused_Copy2");
  EXPECT_EQ(CallOn(second, "reused", u"V"), u"two");

  // A compile error leaves the recorded library at the last one that loaded.
  Source("Reused.cs", "namespace ZopsterNamespace { public class reused { broken } }");
  EXPECT_EQ(managed::CompileZopster(context, source, "Reused"), nullptr);
  EXPECT_EQ(copies["Reused"], "Reused_Copy2") << "the older working library stays";
}

TEST_F(Compile, OutputPathTakesTheFirstWritableCopy) {
  // This copy exists but nothing holds it, so it counts as writable.
  std::ofstream(folder.path() / "Other_Copy1.dll") << "old";
  const fs::path own = folder.path() / "Other.dll";
  std::ofstream(own) << "in use";
  // A shared flock on the plain library stands in for another process that has it loaded.
  const int fd = ::open(own.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // another process has it loaded
  EXPECT_EQ(managed::ChooseOutputPath(context, "Other"), folder.path() / "Other_Copy1.dll");
  EXPECT_FALSE(managed::RemoveUnlessInUse(own));
  ::close(fd);
  // With the lock released, the plain name is writable again and is chosen ahead of any copy.
  EXPECT_EQ(managed::ChooseOutputPath(context, "Other"), own);
  EXPECT_TRUE(managed::RemoveUnlessInUse(own));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(copies.empty()) << "choosing records nothing; a successful load does";
}

TEST_F(Compile, EncipheredSourcesInAnyCaseWithHighBytesAndEmpty) {
  // Swaps the last four characters of the ID for two bytes above 0x7F, so the enciphered source
  // carries non-ASCII text.
  const std::string text = std::string(kGood).replace(std::string(kGood).find("AB01"), 4, "\xC3\xA9");
  const auto bytes = EncipherSourceText(text, *context.cipher);
  // The upper-case extension checks that the enciphered extension is matched in any case.
  const fs::path source = folder.path() / "Zopsters" / "Enc.ECS";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  MonoAssembly* assembly = managed::CompileZopster(context, source, "Enc");
  ASSERT_NE(assembly, nullptr);
  // Each of the two high bytes comes back from the zopster as a question mark.
  EXPECT_EQ(CallOn(assembly, "hostname", u"GetZopsterID"), u"0A1B2C3D-0000-4000-8000-00000000??");

  // An empty enciphered file still yields an assembly and traces nothing.
  const fs::path empty = Source("Empty.ecs", "");
  EXPECT_NE(managed::CompileZopster(context, empty, "Empty"), nullptr);
  EXPECT_TRUE(traced.empty());
}

TEST_F(Compile, InteropLibraryFromSystemFolderOrPluginFolderOrNoCompile) {
  const fs::path source = Source("Interop.cs", kWarningOnly);
  const fs::path programFiles = folder.path() / "ProgramFiles";
  // The interop library is moved out of the plugin folder into the system layout below
  // ProgramFiles, so only that location has it.
  const fs::path systemCopy = programFiles / "Microsoft.NET" / "Primary Interop Assemblies" / "Microsoft.mshtml.dll";
  fs::create_directories(systemCopy.parent_path());
  fs::rename(folder.path() / "Microsoft.mshtml.dll", systemCopy);

  // With no programFilesFolder set, the library is not found and the compile fails without a trace
  // line.
  EXPECT_EQ(managed::FindInteropLibrary(context), std::nullopt);
  EXPECT_EQ(managed::CompileZopster(context, source, "Interop"), nullptr);
  EXPECT_TRUE(traced.empty());

  context.programFilesFolder = programFiles;
  EXPECT_EQ(managed::FindInteropLibrary(context), systemCopy);
  EXPECT_NE(managed::CompileZopster(context, source, "Interop"), nullptr);
}

// Moves the file's modification time to the given number of seconds before now; the cache test
// compares these times.
void SetTime(const fs::path& p, int secondsAgo) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

// Times start ordered tools (300 s ago), then source (200 s ago); each step below changes one time
// or file and checks which outcome the load picks.
TEST_F(Compile, LoadDecidesBetweenCompileLoadAndCachedCase) {
  const fs::path source = Source("Cache.cs", kWarningOnly);
  const fs::path library = folder.path() / "Cache.dll";
  const fs::path tools = folder.path() / "RevividAzado.dll";
  SetTime(tools, 300);
  SetTime(source, 200);

  auto first = managed::LoadZopsterAssembly(context, source);  // no library yet: compiled
  EXPECT_EQ(first.outcome, AssemblyOutcome::Loaded);
  ASSERT_TRUE(fs::exists(library));
  // At 100 s ago the library is newer than both source and tools, so the next load must not
  // rebuild it.
  SetTime(library, 100);
  const auto compiledAt = fs::last_write_time(library);

  auto loaded = managed::LoadZopsterAssembly(context, source);  // current: loaded, not compiled
  EXPECT_EQ(loaded.outcome, AssemblyOutcome::Loaded);
  EXPECT_NE(loaded.assembly, nullptr);
  EXPECT_EQ(fs::last_write_time(library), compiledAt);

  // A pre-registered source gives the Cached outcome only once its icon file also exists.
  preRegistered.insert(source);
  EXPECT_EQ(managed::LoadZopsterAssembly(context, source).outcome, AssemblyOutcome::Loaded);  // no icon yet
  std::ofstream(managed::IconPath(folder.path(), source)) << "icon";
  auto cached = managed::LoadZopsterAssembly(context, source);
  EXPECT_EQ(cached.outcome, AssemblyOutcome::Cached);
  EXPECT_EQ(cached.assembly, nullptr);

  // The tools library is now newer than Cache.dll, so the load compiles again, and since Cache.dll
  // is loaded the output goes to Cache_Copy1.
  SetTime(tools, 0);  // a newer tools library forces a compile (into a copy: the library is loaded)
  EXPECT_EQ(managed::LoadZopsterAssembly(context, source).outcome, AssemblyOutcome::Loaded);
  EXPECT_EQ(copies["Cache"], "Cache_Copy1");

  const fs::path bad = Source("Broken.cs", kTwoErrors);
  // A source with errors and a source that does not exist both end as Failed.
  EXPECT_EQ(managed::LoadZopsterAssembly(context, bad).outcome, AssemblyOutcome::Failed);
  EXPECT_EQ(managed::LoadZopsterAssembly(context, folder.path() / "Zopsters" / "Missing.cs").outcome,
            AssemblyOutcome::Failed);
}

TEST(CompilerMessages, ParsedInOrderWithLinesNumbersAndKinds) {
  const std::string messages =
      "/z/A.cs(3,27): error CS0029: Cannot implicitly convert type `string' to `int'\n"
      "/z/A.cs(12,5): warning CS0219: The variable `x' is assigned but its value is never used\r\n"
      "/z/A (1).cs(7,1): error CS1525: Unexpected symbol `}'\n"
      "error CS2001: Source file `gone.cs' could not be found\n"
      "/z/A.cs(4,2): (Location of the symbol related to previous error)\n"
      "/z/A.cs(99999999999,1): error CS0000: Far away\n"
      "Compilation failed: 3 error(s), 1 warnings\n";
  const std::vector<Diagnostic> expected = {
      {false, 3, "CS0029", "Cannot implicitly convert type `string' to `int'"},
      {true, 12, "CS0219", "The variable `x' is assigned but its value is never used"},
      {false, 7, "CS1525", "Unexpected symbol `}'"},
      {false, 0, "CS2001", "Source file `gone.cs' could not be found"},
      {false, 0, "CS0000", "Far away"},
  };
  EXPECT_EQ(managed::ParseCompilerMessages(messages), expected);
  // A list holding only a warning formats to empty text, so warnings never produce an error trace.
  EXPECT_EQ(managed::FormatCompileErrors(u"A", {expected[1]}), u"");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may replace the storage that getenv's pointer
  // refers to.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value, 1);
  }
  // Restores the saved value, or removes the variable if it had none before.
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }

 private:
  // Not owned: the name passed in must outlive this object.
  const char* m_name;
  // Empty means the variable was unset when the scope began.
  std::optional<std::string> m_old;
};

// Every road reports the same diagnostics and builds the same libraries: a
// kept compiler worker, a worker that dies at once (the compile falls back to
// the compiler in process), the compiler in process, and one compiler process
// per file through the code-provider service.
TEST_F(Compile, AllCompilerRoadsAgree) {
  // One way of compiling, with an optional launcher override for its run.
  struct Road {
    const char* name;
    managed::CompilerRoad road;
    const char* launcher;  // ZOP_MONO for the run; null keeps the real one
  };
  const Road roads[] = {{"worker", managed::CompilerRoad::Workers, nullptr},
                        {"dead worker", managed::CompilerRoad::Workers, "/bin/false"},
                        {"in process", managed::CompilerRoad::InProcess, nullptr},
                        {"process per file", managed::CompilerRoad::Process, nullptr}};
  // Covers a failing source, a warnings-only source and the good source on every road.
  for (const char* text : {kTwoErrors, kWarningOnly, kGood}) {
    const fs::path source = Source("Road.cs", text);
    std::vector<std::u16string> expectedLines;
    bool expectedBuilt = false;
    for (size_t r = 0; r < std::size(roads); ++r) {
      SCOPED_TRACE(roads[r].name);
      // The launcher override is made only for the dead-worker road and ends with this iteration.
      std::optional<ScopedEnv> launcher;
      if (roads[r].launcher) launcher.emplace("ZOP_MONO", roads[r].launcher);
      context.road = roads[r].road;
      traced.clear();
      // Joins the road index and whether the text is kGood, so no road writes over a library that
      // an earlier road loaded.
      const std::string name = "Road" + std::to_string(r) + std::to_string(text == kGood);
      const bool built = managed::CompileZopster(context, source, name) != nullptr;
      std::vector<std::u16string> lines;
      // Drops everything before the first colon, the part naming the zopster, since that name
      // differs by road.
      for (auto& l : traced) lines.push_back(l.substr(l.find(u':')));
      // The first road sets what the rest must match; only the two-error source may fail to build.
      if (r == 0) {
        expectedLines = lines;
        expectedBuilt = built;
        EXPECT_EQ(built, text != kTwoErrors);
      }
      EXPECT_EQ(lines, expectedLines);
      EXPECT_EQ(built, expectedBuilt);
    }
  }
}

// The pool runs compiles from many threads on its few workers and says when
// it has none to offer, so that the caller can compile another way.
TEST_F(Compile, CompilerPoolServesManyThreadsAndSaysWhenItHasNoWorker) {
  const fs::path good = Source("Pool.cs", kGood);
  const fs::path broken = Source("PoolBroken.cs", kTwoErrors);
  // Builds a full compiler command line that writes PoolN.dll for call N.
  auto args = [&](const fs::path& source, int n) {
    return std::vector<std::string>{"/target:library",
                                    "/noconfig",
                                    "/r:System.dll",
                                    "/r:" + (folder.path() / "RevividAzado.dll").string(),
                                    "/out:" + (folder.path() / ("Pool" + std::to_string(n) + ".dll")).string(),
                                    source.string()};
  };
  {
    // Two workers serve six threads; indices 2 and 5 compile the broken source.
    managed::CompilerPool pool(folder.path(), 2);
    std::vector<managed::WorkerAnswer> answers(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&, i] { answers[i] = pool.Compile(args(i % 3 == 2 ? broken : good, i)); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(answers[i].kind, managed::WorkerAnswer::Kind::Ran);
      // A run counts as failed when its messages hold an error code, and only then is its library
      // missing.
      const bool failed = answers[i].messages.find("error CS") != std::string::npos;
      EXPECT_EQ(failed, i % 3 == 2) << answers[i].messages;
      EXPECT_EQ(fs::exists(folder.path() / ("Pool" + std::to_string(i) + ".dll")), !failed);
    }
  }
  {
    // A launcher that exits at once leaves the pool with no worker to offer.
    ScopedEnv launcher("ZOP_MONO", "/bin/false");
    managed::CompilerPool pool(folder.path(), 1);
    EXPECT_EQ(pool.Compile(args(good, 7)).kind, managed::WorkerAnswer::Kind::Unavailable);
  }
  {
    // A worker that never answers is given up after the time limit; the
    // caller must not hand the same source to another compiler.
    const fs::path hang = folder.path() / "hang.sh";
    std::ofstream(hang) << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(hang, fs::perms::owner_all);
    ScopedEnv launcher("ZOP_MONO", hang.c_str());
    // The third argument is the time limit the hanging worker exceeds, giving TimedOut rather than
    // Unavailable.
    managed::CompilerPool pool(folder.path(), 1, 300);
    EXPECT_EQ(pool.Compile(args(good, 9)).kind, managed::WorkerAnswer::Kind::TimedOut);
  }
  // Without the worker executable the pool has nothing to start, so it answers Unavailable.
  fs::remove(folder.path() / managed::kCompilerWorkerExecutable);
  managed::CompilerPool pool(folder.path(), 1);
  EXPECT_EQ(pool.Compile(args(good, 8)).kind, managed::WorkerAnswer::Kind::Unavailable);
}

TEST_F(Compile, ResolverFindsTheZipLibraryInThePluginFolder) {
  const fs::path zipSource = folder.path() / "zip.cs";
  // A minimal zip library with a fixed assembly version, built into the plugin folder by the test
  // compiler.
  std::ofstream(zipSource) << "[assembly: System.Reflection.AssemblyVersion(\"1.9.1.5\")]\n"
                              "namespace Ionic.Zip { public class ZipFile { } }\n";
  const std::string command = std::string(ZOP_TEST_MCS) +
                              " -nologo -target:library -out:" + (folder.path() / "Ionic.Zip.dll").string() + " " +
                              zipSource.string();
  ASSERT_EQ(std::system(command.c_str()), 0);

  const fs::path source = Source("Resolve.cs", kGood);
  MonoAssembly* assembly = managed::CompileZopster(context, source, "Resolve");
  ASSERT_NE(assembly, nullptr);
  // The resolver is installed after the zopster has loaded; the lookups below go through it.
  ASSERT_TRUE(managed::InstallAssemblyResolver(folder.path()));
  const auto load = [&](std::u16string_view name) {
    return CallOn(assembly, "hostname", u"LoadAssembly", {managed::ManagedArg::Str(name)});
  };
  // A full name with version, culture and token resolves to the plugin folder's library; an
  // unknown name yields empty text.
  EXPECT_EQ(load(u"Ionic.Zip, Version=1.9.1.5, Culture=neutral, PublicKeyToken=null"), u"Ionic.Zip");
  EXPECT_EQ(load(u"Not.There.Anywhere"), u"");
}

}  // namespace
}  // namespace zop::test
