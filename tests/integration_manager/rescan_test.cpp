// Zopsters edited while the host runs: every rescan and every explicit load
// must leave the host on the newest source, whatever the runtime already
// holds from earlier compiles; and the host's pre-registration rules.
#include <set>

#include "e2e_support.h"

namespace zop::e2e {
namespace {

using std::chrono::seconds;

constexpr char16_t kEditedID[] = u"E0000000-0000-4000-8000-0000000000ED";

// Generation n of the edited zopster: version 1.0.0.n, serving links that
// contain "gen<n>", allowing n concurrent free downloads.
std::string Generation(int n) {
  const std::string gen = std::to_string(n);
  return ZopsterSource(
      "edited", platform::ToUtf8(kEditedID),
      "        public string GetVersion() { return \"1.0.0." + gen +
          "\"; }\n"
          "        public int GetMaxConcurrentFreeDownloads() { return " +
          gen +
          "; }\n"
          "        public bool IsRelevant(string URL, object a, object b) { return URL.Contains(\"gen" +
          gen + "\"); }",
      {"GetVersion", "GetMaxConcurrentFreeDownloads", "IsRelevant"});
}

std::u16string Url(int n) { return u"http://site.example/gen" + platform::FromUtf8(std::to_string(n)) + u"/file"; }

// How many registrations the host received for the identifier (the host
// releases an adapter when a newer one of the same identifier replaces it).
size_t Registrations(TestHost& host, const char16_t* pID) {
  size_t n = 0;
  for (const auto& call : host.GetJournal().Calls("AddZopster")) n += call.Text(1) == pID;
  return n;
}

// Every scan ends with an update run, and every run with the stamp; waiting
// for the stamp keeps this thread out of the runtime while the scan runs.
bool RescanAndWait(TestHost& host, size_t nStamps) {
  return host.Plugin()->LoadZopsters() == 0 && host.GetJournal().WaitFor("SetInt64", nStamps, seconds(240));
}

// What the host sees of generation n: the registration it holds carries its
// version and limits and answers as generation n does.
void ExpectGeneration(TestHost& host, int n) {
  IZopster* z = host.Zopster(kEditedID);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(GetText(z, &IZopster::GetVersion), u"1.0.0." + platform::FromUtf8(std::to_string(n)));
  EXPECT_EQ(z->GetMaxConcurrentFreeDownloads(), n);
  EXPECT_EQ(z->IsRelevant(Url(n).c_str()), 1) << "generation " << n;
  EXPECT_EQ(z->IsRelevant(Url(n - 1).c_str()), 0) << "generation " << n;
}

// A rescan deletes the copies of earlier compiles that nobody holds; the
// compile after it must not write a path this process loaded before (the
// runtime would answer it with the old image).
TEST(Rescan, EveryRescanRunsTheNewestSource) {
  PluginFolder folder;
  const fs::path source = folder.AddSource("Edited.cs", Generation(1));
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
  ASSERT_TRUE(RescanAndWait(host, 1));
  ASSERT_NO_FATAL_FAILURE(ExpectGeneration(host, 1));
  for (int n = 2; n <= 5; ++n) {
    WriteFile(source, Generation(n));
    ASSERT_TRUE(RescanAndWait(host, static_cast<size_t>(n)));
    ASSERT_NO_FATAL_FAILURE(ExpectGeneration(host, n));
  }
  EXPECT_EQ(host.ReadTrace().find("Errors compiling"), std::string::npos);
}

// A broken edit fails to compile; the host keeps the zopster it has, and the
// next good edit takes over.
TEST(Rescan, AFailedRecompileKeepsTheOlderLibraryUntilAGoodOne) {
  PluginFolder folder;
  const fs::path source = folder.AddSource("Edited.cs", Generation(1));
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
  ASSERT_TRUE(RescanAndWait(host, 1));
  WriteFile(source, Generation(2));
  ASSERT_TRUE(RescanAndWait(host, 2));

  WriteFile(source, Generation(3) + "\nbroken");
  ASSERT_TRUE(RescanAndWait(host, 3));
  EXPECT_NE(host.ReadTrace().find("Errors compiling Edited: "), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(ExpectGeneration(host, 2));

  WriteFile(source, Generation(4));
  ASSERT_TRUE(RescanAndWait(host, 4));
  ASSERT_NO_FATAL_FAILURE(ExpectGeneration(host, 4));
}

// Explicit loads from several host threads at once, while a scan runs: each
// compile has the output to itself, so every load succeeds with the newest
// source and nothing fails to compile.
TEST(Rescan, ExplicitLoadsTakeTurnsWithEachOtherAndWithScans) {
  PluginFolder folder;
  const fs::path source = folder.AddSource("Edited.cs", Generation(1));
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
  ASSERT_TRUE(RescanAndWait(host, 1));

  WriteFile(source, Generation(2));
  ASSERT_EQ(host.Plugin()->LoadZopsters(), 0);
  std::vector<std::thread> loaders;
  std::vector<ZRESULT> results(4, -1);
  for (size_t i = 0; i < results.size(); ++i) {
    loaders.emplace_back([&, i] { results[i] = PreRegister(host, kEditedID, source, u"", 1); });
  }
  for (std::thread& t : loaders) t.join();
  for (ZRESULT r : results) EXPECT_EQ(r, Z_OK);
  ASSERT_TRUE(host.GetJournal().WaitFor("SetInt64", 2, seconds(240)));
  ASSERT_NO_FATAL_FAILURE(ExpectGeneration(host, 2));
  EXPECT_EQ(Registrations(host, kEditedID), 1u + 1u + results.size());
  EXPECT_EQ(host.ReadTrace().find("Errors compiling"), std::string::npos);
}

// The host's pre-registration before the first scan: the first identifier
// given for a path is the one the cached registration carries; after the
// scan, a pre-registration does nothing. A library newer than its source and
// an icon make the cached case: nothing is compiled or loaded. The same in
// both modes: in isolation mode the zopster host's scan decides the cached
// case from the pre-registrations the plug-in hands it.
class PreRegistration : public ::testing::TestWithParam<Mode> {};

TEST_P(PreRegistration, FirstIdentifierIsKeptAndLaterOnesAreIgnored) {
  UseMode(GetParam());
  PluginFolder folder;
  const fs::path source = folder.AddSource("Cached.cs", "this is never compiled");
  const fs::path library = folder.path() / "Cached.dll";
  WriteFile(library, "not a library: the cached case loads nothing");
  WriteFile(folder.Zopsters() / "Icons" / "Cached.ico", "icon");
  fs::last_write_time(library, fs::last_write_time(source) + seconds(10));
  fs::last_write_time(folder.path() / "RevividAzado.dll", fs::last_write_time(source) - seconds(10));

  constexpr char16_t kFirst[] = u"C0000000-0000-4000-8000-000000000001";
  constexpr char16_t kSecond[] = u"C0000000-0000-4000-8000-000000000002";
  constexpr char16_t kAfter[] = u"C0000000-0000-4000-8000-000000000003";
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
  EXPECT_EQ(PreRegister(host, kFirst, source, u"1.0", 0), Z_OK);
  EXPECT_EQ(PreRegister(host, kSecond, source, u"2.0", 0), Z_OK);
  ASSERT_TRUE(LoadZopstersAndWait(host, folder));
  EXPECT_EQ(AddedIDs(host), std::vector<std::u16string>{kFirst});
  EXPECT_EQ(fs::file_size(library), std::string("not a library: the cached case loads nothing").size());
  IZopster* cached = host.Zopster(kFirst);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->IsLoaded(), 0);

  EXPECT_EQ(PreRegister(host, kAfter, source, u"3.0", 0), Z_OK);
  ASSERT_TRUE(RescanAndWait(host, 2));
  EXPECT_EQ(host.Zopster(kAfter), nullptr);
  EXPECT_TRUE(host.GetJournal().Calls("RemoveZopster").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, PreRegistration, ::testing::Values(Mode::InProcess, Mode::Isolated), ModeName);

}  // namespace
}  // namespace zop::e2e
