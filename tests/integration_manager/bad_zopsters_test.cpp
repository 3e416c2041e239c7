// Zopsters that are broken in one way each: every one fails alone, the scan
// goes on to the others, and the host lives.
#include "e2e_support.h"

namespace zop::e2e {
namespace {

// One source per entry, each written into the zopsters folder. The expected identifiers below are
// those of the entries marked true plus the good fixture's.
struct BadZopster {
  const char* pFileName;
  // Most entries come from ZopsterSource with a class name, an identifier, extra members and
  // members to leave out. The last is written by hand so that it does not compile.
  std::string source;
  bool bRegistered;  // broken in a way that still lets it serve
};

// Members shared by ThreadThrows: Throw raises on a thread of its own, and StartThrowingThread
// joins that thread, so the throw has happened before its caller goes on.
const char kThrowingThread[] =
    "static void Throw() { throw new InvalidOperationException(\"zopster thread\"); }\n"
    "        static void StartThrowingThread() { var t = new System.Threading.Thread(Throw); t.Start(); t.Join(); }\n";

// Built anew on each call. The entries marked true are TextThrows, BadIcon and ThreadThrows, whose
// identifiers end in 9, A and B.
std::vector<BadZopster> BadZopsters() {
  return {
      {"Missing.Class.cs", ZopsterSource("someotherclass", "A0000000-0000-4000-8000-000000000001"), false},
      {"Other.Case.cs", ZopsterSource("OtherCase", "A0000000-0000-4000-8000-000000000002"), false},
      {"NotAGuid.cs", ZopsterSource("notaguid", "A0000000-0000-4000-8000-00000000000G"), false},
      {"ZeroGuid.cs", ZopsterSource("zeroguid", "00000000-0000-0000-0000-000000000000"), false},
      {"NoID.cs", ZopsterSource("noid", "", "", {"GetZopsterID"}), false},
      {"CtorThrows.cs",
       ZopsterSource("ctorthrows", "A0000000-0000-4000-8000-000000000005",
                     "public ctorthrows() { throw new Exception(\"no\"); }"),
       false},
      {"GetterThrows.cs",
       ZopsterSource("getterthrows", "A0000000-0000-4000-8000-000000000006",
                     "public int GetMaxConcurrentFreeDownloads() { throw new Exception(\"no\"); }",
                     {"GetMaxConcurrentFreeDownloads"}),
       false},
      {"GetterMissing.cs",
       ZopsterSource("gettermissing", "A0000000-0000-4000-8000-000000000007", "", {"IsUseCompatibleView"}), false},
      {"GetterWrongType.cs",
       ZopsterSource("getterwrongtype", "A0000000-0000-4000-8000-000000000008",
                     "public string GetPremiumType() { return \"3\"; }", {"GetPremiumType"}),
       false},
      // Optional texts that throw only give empty texts.
      {"TextThrows.cs",
       ZopsterSource("textthrows", "A0000000-0000-4000-8000-000000000009",
                     "public string GetName() { throw new Exception(\"no\"); }", {"GetName"}),
       true},
      {"BadIcon.cs",
       ZopsterSource("badicon", "A0000000-0000-4000-8000-00000000000A",
                     "public string GetIconBuffer() { return \"not*base64!\"; }", {"GetIconBuffer"}),
       true},
      {"ThreadThrows.cs",
       ZopsterSource("threadthrows", "A0000000-0000-4000-8000-00000000000B",
                     std::string(kThrowingThread) +
                         "        public string GetName() { StartThrowingThread(); return \"survivor\"; }\n"
                         "        public void DownloadFree(uint DownloadID, string URL, int FileIndex, string D, "
                         "string R, string C, string M, object u) { StartThrowingThread(); "
                         "RevividAzado.Host.Status(DownloadID, \"after the throw\"); }",
                     {"GetName"}),
       true},
      {"Broken.cs", "namespace ZopsterNamespace { public class broken { int x = \"text\"; } }", false},
  };
}

// All broken sources share one folder with the good fixture, so a failure that stopped the scan
// would lose the good zopster or the entries after it.
TEST(BadZopsters, EachFailsAloneAndTheScanGoesOn) {
  PluginFolder folder;
  for (const BadZopster& z : BadZopsters()) folder.AddSource(z.pFileName, z.source);
  folder.AddFixture("Good.Zopster.cs");
  TestHost host;
  // StartPlugin fails through ASSERT, which only returns from the helper, so the fatal failure
  // must be checked again here.
  ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
  // Returns true only once the sentinel, loaded after the scan, reached the host, so every
  // registration checked below has already arrived.
  ASSERT_TRUE(LoadZopstersAndWait(host, folder));

  std::vector<std::u16string> added = AddedIDs(host);
  // Sorted so that the check does not depend on the order of registration; the expected list is
  // written in the same sorted order.
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::u16string>{
                       u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B", u"A0000000-0000-4000-8000-000000000009",
                       u"A0000000-0000-4000-8000-00000000000A", u"A0000000-0000-4000-8000-00000000000B"}));
  // None of them was known to the host, so none is removed either.
  EXPECT_EQ(host.GetJournal().Count("RemoveZopster"), 0u);

  IZopster* textThrows = host.Zopster(u"A0000000-0000-4000-8000-000000000009");
  ASSERT_NE(textThrows, nullptr);
  // GetName threw, so its text is empty, while GetVersion, which this source does not replace,
  // still answers.
  EXPECT_EQ(GetText(textThrows, &IZopster::GetName), u"");
  EXPECT_EQ(GetText(textThrows, &IZopster::GetVersion), u"1.0");

  // Not Base64: no icon is written, the zopster serves all the same.
  EXPECT_FALSE(fs::exists(folder.Icon("BadIcon")));
  // A failed icon write does not keep the adapter from running the zopster's own IsRelevant.
  EXPECT_EQ(host.Zopster(u"A0000000-0000-4000-8000-00000000000A")->IsRelevant(u"x"), 1);

  // A thread the zopster starts itself dies alone, at load and in a download.
  IZopster* threadThrows = host.Zopster(u"A0000000-0000-4000-8000-00000000000B");
  ASSERT_NE(threadThrows, nullptr);
  EXPECT_EQ(GetText(threadThrows, &IZopster::GetName), u"survivor");
  // Returns 0 before the download runs; the throwing thread starts inside DownloadFree, and the
  // status after it arrives only if that throw did not end the download.
  EXPECT_EQ(threadThrows->InvokeZopster(u"DownloadFree", u"<D><DownloadID>5</DownloadID><FileIndex>0</FileIndex></D>",
                                        nullptr, 0),
            0);
  // The download runs on its own thread after InvokeZopster returned, so the status is awaited,
  // for up to 60 seconds.
  ASSERT_TRUE(host.GetJournal().WaitFor("UpdateDownloadStatus", 1, std::chrono::seconds(60)));
  EXPECT_EQ(host.GetJournal().Calls("UpdateDownloadStatus")[0].Text(1), u"after the throw");
  // The good fixture still answers after every broken load, so the failures left the host and the
  // other zopsters working.
  EXPECT_EQ(host.Zopster(kGoodID)->IsRelevant(u"http://good.example/file/abc"), 1);
}

}  // namespace
}  // namespace zop::e2e
