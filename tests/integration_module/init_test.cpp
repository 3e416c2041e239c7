// The plug-in module file driven through the test host exactly as a host
// would: start-up in every host variation, the objects handed over, the
// module's own registry exports, and the log object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary/guid.h"
#include "platform/text.h"
#include "platform/version_info.h"
#include "tests/common/test_host.h"
#include "zop/iids.h"

namespace zop {
namespace {

using testhost::HostScript;
using testhost::TestHost;

// The exact text InitPlugin writes to the trace when it succeeds; the tests count it to tell a
// successful start-up from a failed one.
constexpr char kSuccessLine[] = "PluginInit::InitPlugin - Succeeded";

// Each search starts one character past the previous match, so overlapping matches count: "aa" in
// "aaa" gives 2.
size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The tracer is one per process and is configured by the first host that
// receives the log object; this runs such a start-up once so that later
// hosts (even those without a plug-in factory) write to a known file.
std::u16string ProcessTraceFile() {
  // The static initializer runs the start-up on the first call only, and later calls return the
  // cached path. If loading or InitPlugin fails, the empty path is cached, and every caller's
  // ASSERT_FALSE(empty) then fails.
  static const std::u16string strPath = [] {
    TestHost host;
    if (host.LoadPlugin() != Z_OK || host.InitPlugin() != Z_OK) return std::u16string();
    return host.TraceFilePath();
  }();
  return strPath;
}

// Binary mode keeps the "\r\n" line ends that the trace checks look for. A file that cannot be
// opened yields an empty string, so counts taken from it come out as zero.
std::string ReadFile(const std::u16string& strPath) {
  std::string content;
  if (FILE* f = std::fopen(platform::ToUtf8(strPath).c_str(), "rb")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
    std::fclose(f);
  }
  return content;
}

// A complete host that has started the plug-in.
class StartedHost : public testing::Test {
 protected:
  // Every test on this fixture starts from a host whose load and InitPlugin both returned Z_OK;
  // LastError explains a failed load.
  void SetUp() override {
    ASSERT_EQ(host.LoadPlugin(), Z_OK) << host.Module().LastError();
    ASSERT_EQ(host.InitPlugin(), Z_OK);
  }
  TestHost host;
};

using InitPluginStarted = StartedHost;

TEST_F(InitPluginStarted, CompleteHostReceivesInfoIdentityPluginAndLog) {
  // The journal keeps the calls in order, so this checks their order as well as their names: the
  // registry read comes before anything is handed to the host.
  EXPECT_EQ(host.GetJournal().Names(), (std::vector<std::string>{"ReadDword", "AddPluginInfo", "ConfirmPlugin",
                                                                 "SetZopstersPlugin", "SetPluginLog"}));
  const auto read = host.GetJournal().Calls("ReadDword").at(0);
  // The key handle is compared as the raw number the plug-in passes, followed by the subkey and
  // the value name it reads.
  EXPECT_EQ(read.Number(0), 0x80000002);
  EXPECT_EQ(read.Text(1), u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v3.5");
  EXPECT_EQ(read.Text(2), u"Install");
  EXPECT_EQ(host.GetJournal().Calls("ConfirmPlugin").at(0).Guid(0), CSHARP_ZOPSTERS_IDENTITY);
  EXPECT_EQ(host.GetJournal().Calls("SetPluginLog").at(0).Guid(0), CSHARP_ZOPSTERS_IDENTITY);

  // The plug-in object, the information record and the log must all reach the host, and both
  // objects report the identity the host confirmed.
  ASSERT_NE(host.Plugin(), nullptr);
  ASSERT_NE(host.PluginInfo(), nullptr);
  ASSERT_NE(host.PluginLog(), nullptr);
  GUID id{};
  host.Plugin()->GetPluginID(&id);
  EXPECT_EQ(id, CSHARP_ZOPSTERS_IDENTITY);
  id = GUID{};
  host.PluginInfo()->GetPluginID(&id);
  EXPECT_EQ(id, CSHARP_ZOPSTERS_IDENTITY);
  EXPECT_EQ(host.PluginInfo()->HasSettings(), 0);
  EXPECT_EQ(host.PluginInfo()->OnSettings(), Z_OK);
  EXPECT_EQ(host.PluginInfo()->OnExit(), Z_OK);
  EXPECT_EQ(host.PluginInfo()->OnDisable(), Z_OK);
}

TEST(InitPlugin, HostVariations) {
  // Every case below writes to this one shared file, including hosts that never receive the log
  // object.
  const std::u16string strTrace = ProcessTraceFile();
  ASSERT_FALSE(strTrace.empty());
  // A case holds a script that alters the host, the result InitPlugin must give, the exact host
  // calls journalled, and whether the plug-in object reaches the host.
  struct Case {
    const char* pName;
    void (*script)(HostScript&);
    ZRESULT nExpected;
    std::vector<std::string> calls;
    bool bPluginHanded;
  };
  const std::vector<std::string> kFull{"ReadDword", "AddPluginInfo", "ConfirmPlugin", "SetZopstersPlugin",
                                       "SetPluginLog"};
  // Start-up succeeds without either factory; it fails on a zero or missing Install value, without
  // registry data (no call at all), and when AddPluginInfo or ConfirmPlugin refuses, with the
  // journal stopping at the refusing call.
  const Case cases[] = {
      {"complete", [](HostScript&) {}, Z_OK, kFull, true},
      {"no plug-in factory nor zopsters factory",
       [](HostScript& s) { s.interfaces.bPluginFactory = s.interfaces.bZopstersFactory = false; },
       Z_OK,
       {"ReadDword"},
       false},
      {"no plug-in factory",
       [](HostScript& s) { s.interfaces.bPluginFactory = false; },
       Z_OK,
       {"ReadDword", "SetZopstersPlugin"},
       true},
      {"no zopsters factory",
       [](HostScript& s) { s.interfaces.bZopstersFactory = false; },
       Z_OK,
       {"ReadDword", "AddPluginInfo", "ConfirmPlugin", "SetPluginLog"},
       false},
      {"Install is 0",
       [](HostScript& s) { s.dwordValues[u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v3.5\\Install"] = 0; },
       Z_FAIL,
       {"ReadDword"},
       false},
      {"Install missing", [](HostScript& s) { s.dwordValues.clear(); }, Z_FAIL, {"ReadDword"}, false},
      {"no registry data", [](HostScript& s) { s.interfaces.bRegistryData = false; }, Z_FAIL, {}, false},
      {"plug-in information refused",
       [](HostScript& s) { s.nAddPluginInfoResult = 1; },
       Z_FAIL,
       {"ReadDword", "AddPluginInfo"},
       false},
      {"plug-in information looked at, then refused",
       [](HostScript& s) {
         // The host looks at the record during AddPluginInfo and then refuses it; the journal must
         // still stop at AddPluginInfo.
         s.bAddPluginInfoBorrowsRecord = true;
         s.nAddPluginInfoResult = Z_FAIL;
       },
       Z_FAIL,
       {"ReadDword", "AddPluginInfo"},
       false},
      {"plug-in information looked at, then accepted", [](HostScript& s) { s.bAddPluginInfoBorrowsRecord = true; },
       Z_OK, kFull, true},
      {"identity refused",
       [](HostScript& s) { s.nConfirmPluginResult = Z_FAIL; },
       Z_FAIL,
       {"ReadDword", "AddPluginInfo", "ConfirmPlugin"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pName);
    HostScript script;
    c.script(script);
    TestHost host(script);
    ASSERT_EQ(host.LoadPlugin(), Z_OK);
    // The count is taken after LoadPlugin and before InitPlugin, so the difference below reflects
    // only this case's start-up, even though all hosts share the file.
    const size_t nBefore = CountOccurrences(ReadFile(strTrace), kSuccessLine);
    EXPECT_EQ(host.InitPlugin(), c.nExpected);
    EXPECT_EQ(host.GetJournal().Names(), c.calls);
    EXPECT_EQ(host.Plugin() != nullptr, c.bPluginHanded);
    // A host that kept a record must still be able to read its identity from it.
    if (host.PluginInfo() != nullptr) {
      GUID id{};
      host.PluginInfo()->GetPluginID(&id);  // the record the host holds is alive
      EXPECT_EQ(id, CSHARP_ZOPSTERS_IDENTITY);
    }
    const size_t nAfter = CountOccurrences(ReadFile(strTrace), kSuccessLine);
    // One success line for each successful start-up and none for a failed one; for example,
    // "identity refused" expects a difference of 0.
    EXPECT_EQ(nAfter - nBefore, c.nExpected == Z_OK ? 1u : 0u);
  }
}

using PluginObject = StartedHost;
using PluginLog = StartedHost;

TEST(InitPlugin, SuccessLineIsOneWholeTraceLine) {
  const std::u16string strTrace = ProcessTraceFile();
  ASSERT_FALSE(strTrace.empty());
  const std::string content = ReadFile(strTrace);
  const size_t pos = content.find(kSuccessLine);
  ASSERT_NE(pos, std::string::npos);
  // If the text sits on the file's first line, rfind returns npos, and npos + 1 wraps to 0, the
  // file's start.
  const size_t nLineStart = content.rfind('\n', pos) + 1;
  EXPECT_EQ(content[nLineStart], '<');
  // sizeof counts the terminator, hence the - 1 to land just after the text, where CR LF must
  // follow.
  EXPECT_EQ(content.substr(pos + sizeof(kSuccessLine) - 1, 2), "\r\n");
  // Every "Succeeded" in the trace must belong to a full success line, so no other message uses
  // that word.
  EXPECT_EQ(CountOccurrences(content, "Succeeded"), CountOccurrences(content, kSuccessLine));
}

TEST_F(PluginObject, AnswersWithoutAManager) {
  IZopstersPlugin* pPlugin = host.Plugin();
  ASSERT_NE(pPlugin, nullptr);
  // With no manager in place, LoadZopster answers 1 for any path or version, including null and
  // empty strings, while LoadZopsters and CheckForUpdate answer 0.
  EXPECT_EQ(pPlugin->LoadZopster(CSHARP_ZOPSTERS_IDENTITY, u"/nowhere/a.cs", u"1.0", 0), 1);
  EXPECT_EQ(pPlugin->LoadZopster(CSHARP_ZOPSTERS_IDENTITY, nullptr, u"1.0", 1), 1);
  EXPECT_EQ(pPlugin->LoadZopster(CSHARP_ZOPSTERS_IDENTITY, u"", nullptr, 1), 1);
  EXPECT_EQ(pPlugin->LoadZopsters(), 0);
  EXPECT_EQ(pPlugin->CheckForUpdate(), 0);
}

TEST_F(PluginObject, HostsReferencesDecideItsLifetime) {
  IZopstersPlugin* pPlugin = host.Plugin();
  ASSERT_NE(pPlugin, nullptr);
  // AddRef returns the new count: the host's one reference plus this one gives 2, and Release
  // brings it back to 1, so the object lives on.
  EXPECT_EQ(pPlugin->AddRef(), 2);  // the host's and this one
  EXPECT_EQ(pPlugin->Release(), 1);
}

TEST_F(PluginLog, TraceFilePathIsCutToFitAndAlwaysTerminated) {
  IPluginLog* pLog = host.PluginLog();
  ASSERT_NE(pLog, nullptr);
  const std::u16string strPath = host.TraceFilePath();
  // The path must be longer than 8 characters for the size-8 case to truncate.
  ASSERT_GT(strPath.size(), 8u);
  const std::string strNarrow = platform::ToUtf8(strPath);
  const auto nFull = static_cast<int32_t>(strPath.size());

  struct Case {
    int32_t nSize;
    size_t nExpected;  // characters copied
  };
  // A size n copies at most n - 1 characters and leaves room for the terminator: size 1 copies
  // none, size 8 copies 7, the full length drops the last character, and any larger size copies
  // the whole path.
  const Case cases[] = {
      {1, 0}, {2, 1}, {8, 7}, {nFull, strPath.size() - 1}, {nFull + 1, strPath.size()}, {nFull + 20, strPath.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nSize);
    // Four '#' guards past the declared size reveal any write beyond the buffer.
    std::vector<char16_t> wide(static_cast<size_t>(c.nSize) + 4, u'#');
    EXPECT_EQ(pLog->GetTraceFilePathW(wide.data(), c.nSize), Z_OK);
    EXPECT_EQ(std::u16string(wide.data()), strPath.substr(0, c.nExpected));
    // Every unused slot inside the buffer is zeroed, not only the one just after the text.
    for (int32_t i = static_cast<int32_t>(c.nExpected); i < c.nSize; ++i) EXPECT_EQ(wide[i], u'\0');
    EXPECT_EQ(wide[c.nSize], u'#');  // nothing written past the buffer

    std::vector<char> narrow(static_cast<size_t>(c.nSize) + 4, '#');
    EXPECT_EQ(pLog->GetTraceFilePathA(narrow.data(), c.nSize), Z_OK);
    EXPECT_EQ(std::string(narrow.data()), strNarrow.substr(0, c.nExpected));
    EXPECT_EQ(narrow[c.nSize], '#');
  }
  // Size 0 writes nothing, not even a terminator, and a null buffer with a positive size still
  // returns Z_OK.
  char16_t untouched[2] = {u'#', u'#'};
  EXPECT_EQ(pLog->GetTraceFilePathW(untouched, 0), Z_OK);
  EXPECT_EQ(untouched[0], u'#');
  EXPECT_EQ(pLog->GetTraceFilePathW(nullptr, 10), Z_OK);
  EXPECT_EQ(pLog->GetTraceFilePathA(nullptr, 10), Z_OK);
}

TEST_F(PluginLog, LogFormatsThroughTheTracer) {
  const std::u16string strTrace = host.TraceFilePath();
  IPluginLog* pLog = host.PluginLog();
  ASSERT_NE(pLog, nullptr);
  // GetTracer hands back the same object on every call.
  EXPECT_EQ(pLog->GetTracer(), pLog->GetTracer());
  EXPECT_TRUE(IsValidInterface(pLog->GetTracer()));
  // Log formats printf-style, with %s taking a wide string and %S a narrow one, and the result
  // reaches the trace file ending in CR LF.
  pLog->Log(u"host line %d %s %S", 42, u"wide", "narrow");
  EXPECT_NE(ReadFile(strTrace).find("host line 42 wide narrow\r\n"), std::string::npos);
}

// The plug-in's own registry, reached through the module's exports.
TEST(ModuleExports, LoadFactoryHandsOutOneRegistryAndReleaseNeverDestroysIt) {
  TestHost host;
  ASSERT_EQ(host.LoadPlugin(), Z_OK);
  testhost::PluginModule& module = host.Module();

  void* pFirst = nullptr;
  void* pSecond = nullptr;
  // Each successful call returns the same registry and adds one reference; a null out-pointer
  // fails and leaves the count unchanged.
  ASSERT_EQ(module.pLoadFactory(&pFirst), Z_OK);
  auto* pRegistry = static_cast<IInterfaceFactory*>(pFirst);
  // The count is read straight from the registry's atomic field, because the exports offer no way
  // to query it.
  const int32_t nAfterFirst = pRegistry->m_nRefCount.load();
  ASSERT_EQ(module.pLoadFactory(&pSecond), Z_OK);
  EXPECT_EQ(pFirst, pSecond);
  EXPECT_EQ(pRegistry->m_nRefCount.load(), nAfterFirst + 1);
  EXPECT_EQ(module.pLoadFactory(nullptr), Z_FAIL);
  EXPECT_EQ(pRegistry->m_nRefCount.load(), nAfterFirst + 1);

  EXPECT_EQ(module.pReleaseFactory(nullptr), Z_FAIL);
  const int32_t nBefore = pRegistry->m_nRefCount.load();
  // Releasing three more times than there are references drives the count below zero, yet the
  // registry still passes IsValidInterface.
  for (int i = 0; i < nBefore + 3; ++i) EXPECT_EQ(module.pReleaseFactory(pRegistry), Z_OK);
  EXPECT_LT(pRegistry->m_nRefCount.load(), 0);
  EXPECT_TRUE(IsValidInterface(pRegistry));

  // Still a working registry: the host's own objects can be registered in it.
  void* pView = nullptr;
  ASSERT_EQ(host.Registry()->QueryInterface(IID_DownloadCommands, &pView), Z_OK);
  auto* pCommands = static_cast<IDownloadCommands*>(pView);
  // AddInterface takes an IQueryInterface, so dynamic_cast reaches that base of the host's
  // commands object.
  auto* pObject = dynamic_cast<IQueryInterface*>(pCommands);
  ASSERT_NE(pObject, nullptr);
  EXPECT_EQ(pRegistry->AddInterface(IID_DownloadCommands, pObject), Z_OK);
  void* pAgain = nullptr;
  EXPECT_EQ(pRegistry->QueryInterface(IID_DownloadCommands, &pAgain), Z_OK);
  // The lookup returns the very object that was registered; the reference this query added is
  // released on the next line.
  EXPECT_EQ(pAgain, pView);
  static_cast<IDownloadCommands*>(pAgain)->Release();
  EXPECT_EQ(pRegistry->RemoveInterface(IID_DownloadCommands), Z_OK);
  pCommands->Release();
  // Adds back as many references as the over-release loop removed, which returns the count to its
  // earlier value for the rest of the process.
  for (int i = 0; i < nBefore + 3; ++i) pRegistry->m_nRefCount.fetch_add(1);
}

TEST(ModuleFile, CarriesItsVersionRecord) {
  platform::VersionRecord record;
  // Reads the version record of the built module file; every string and the numeric file version
  // must match the build's macros.
  ASSERT_TRUE(platform::ReadVersionRecord(platform::FromUtf8(testhost::DefaultPluginPath()), record));
  const std::pair<const char16_t*, const char16_t*> expected[] = {
      {u"ProductName", u"ZOPsters manager plugin"}, {u"CompanyName", u"Norvane"},
      {u"ProductVersion", u"" ZOP_PRODUCT_VERSION}, {u"FileVersion", u"" ZOP_PRODUCT_VERSION},
      {u"OriginalFilename", u"VOzereZuvadera.dll"}, {u"FileDescription", u"ZOPsters manager plugin"},
      {u"Comments", u"" ZOP_BUILD_NUMBER},          {u"PrivateBuild", u"" ZOP_BUILD_NUMBER},
  };
  for (const auto& [pName, pValue] : expected) EXPECT_EQ(record.strings[pName], pValue);
  EXPECT_EQ(record.fileVersion, (std::array<uint16_t, 4>{ZOP_PRODUCT_VERSION_PARTS}));
}

}  // namespace
}  // namespace zop
