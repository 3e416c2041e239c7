// Trace lines of the registry and of the log object, captured from the
// tracer's debugger output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boundary/interface_factory.h"
#include "boundary/plugin_log.h"
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/tracer.h"
#include "tests/boundary/test_objects.h"

namespace zop {
namespace {

using test::IID_Other;
using test::IID_Thing;
using test::Thing;

// Root key the tracer is configured from: SetUp writes the tracer's values under its "Tracer"
// subkey and passes the root itself to Initialize.
constexpr char16_t kBase[] = u"Software\\Norvane\\ZopPluginTests";

// Stores nValue as a REG_DWORD by passing its own four bytes (sizeof nValue) as the value data.
void WriteDword(HKEY hKey, const char16_t* pName, uint32_t nValue) {
  platform::RegSetValueEx(hKey, pName, platform::REG_DWORD, reinterpret_cast<const uint8_t*>(&nValue), sizeof nValue);
}

// The process's tracer at level 3, writing to the debugger output only, over
// a registry in a temporary folder; every line is kept.
class TraceCapture : public testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable
    // buffer; m_strRoot takes the name only after the call succeeds.
    std::string strRoot = (std::filesystem::temp_directory_path() / "zopplugintests.XXXXXX").string();
    ASSERT_NE(::mkdtemp(strRoot.data()), nullptr);
    m_strRoot = strRoot;
    ::setenv("ZOP_REGISTRY_DIR", (m_strRoot + "/registry").c_str(), 1);
    platform::UniqueKey key;
    const std::u16string strKey = std::u16string(kBase) + u"\\Tracer";
    // Creating the key, rather than opening it, works on the fresh, empty registry folder; a
    // nonzero result stops the environment's setup.
    ASSERT_EQ(platform::RegCreateKeyEx(HKEY_CURRENT_USER, strKey.c_str(), platform::KEY_ALL_ACCESS, key.put(), nullptr),
              0);
    WriteDword(key.get(), u"TraceLevel", 3);
    WriteDword(key.get(), u"TraceDestination", 1);
    const std::u16string strFolder = platform::FromUtf8(m_strRoot);
    // The byte count includes the terminating char16_t, so a 20-character folder is written as 42
    // bytes.
    platform::RegSetValueEx(key.get(), u"TraceFolder", platform::REG_SZ,
                            reinterpret_cast<const uint8_t*>(strFolder.c_str()),
                            static_cast<uint32_t>((strFolder.size() + 1) * sizeof(char16_t)));
    // Installed before the tracer is obtained, so lines written while it starts are kept too;
    // lines can arrive from several threads, as in the trace-path test, hence the lock.
    platform::SetDebugOutputCapture([](std::u16string_view text) {
      std::lock_guard<std::mutex> lock(s_lock);
      s_lines.push_back(platform::ToUtf8(text));
    });
    // This reference is held for the whole run and given back in TearDown, so every test that asks
    // for the tracer gets this configured instance.
    ASSERT_EQ(TracerHolder().GetSingleton(&m_pTracer), Z_OK);
    ASSERT_EQ(m_pTracer->Initialize(u"plugin_tests.log", HKEY_CURRENT_USER, kBase, 0, nullptr, 1), Z_OK);
  }
  void TearDown() override {
    // Cleared first, so no line reaches s_lines once capture is over, while the tracer is being
    // released.
    platform::SetDebugOutputCapture({});
    if (m_pTracer != nullptr) TracerHolder().ReleaseSingleton(m_pTracer);
    std::error_code ec;
    std::filesystem::remove_all(m_strRoot, ec);
  }

  // Hands back every line captured since the previous call and leaves the buffer empty; a test
  // calls it once to drop earlier output and again to collect its own step's lines.
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(s_lock);
    return std::exchange(s_lines, {});
  }

 private:
  static inline std::mutex s_lock;
  static inline std::vector<std::string> s_lines;
  std::string m_strRoot;
  INvTracer* m_pTracer = nullptr;
};

// Google Test takes ownership of the environment and runs its SetUp before the first test and its
// TearDown after the last.
const auto* const g_capture = testing::AddGlobalTestEnvironment(new TraceCapture);

// Matches a substring anywhere in a line, so whatever the tracer writes ahead of the message does
// not affect the check.
bool Contains(const std::vector<std::string>& lines, const std::string& what) {
  for (const std::string& line : lines) {
    if (line.find(what) != std::string::npos) return true;
  }
  return false;
}

TEST(InterfaceFactoryTrace, ProblemsAreTracedWithTheIdentifierAndItem) {
  // IID_Thing and IID_Other as the trace prints them: each GUID field in upper-case hex, with the
  // groups joined by hyphens.
  const std::string kThing = "00000001-0002-0003-0405-060708090A0B";
  const std::string kOther = "00000100-0002-0003-0405-060708090A0C";
  struct Case {
    const char* pName;
    std::function<void(CInterfaceFactory&)> action;
    std::vector<std::string> expected;
  };
  const auto queryByID = [](CInterfaceFactory& r, GUID iid, uint32_t nID) {
    void* pView = nullptr;
    EXPECT_EQ(r.QueryInterfaceByID(iid, &pView, nID), Z_FAIL);
  };
  const Case cases[] = {
      {"global duplicate",
       [](CInterfaceFactory& r) {
         // The first object is accepted; the second, a stack object under the same identifier,
         // must be refused with the duplicate line.
         r.AddInterface(IID_Thing, new Thing(1));
         Thing second(2);
         r.AddInterface(IID_Thing, &second);
       },
       {"[CInterfaceFactory::AddInterface] ___Error Interface " + kThing + " already exists"}},
      {"global object without the interface",
       [](CInterfaceFactory& r) {
         Thing thing(1);
         // Thing offers only IID_Thing by default, so registering it under IID_Other is refused.
         r.AddInterface(IID_Other, &thing);
       },
       {"[CInterfaceFactory::AddInterface] ___Error Interface " + kOther + " is ilegal"}},
      {"item duplicate",
       [](CInterfaceFactory& r) {
         r.AddInterfaceByID(IID_Thing, new Thing(1), 7);
         Thing second(2);
         r.AddInterfaceByID(IID_Thing, &second, 7);
       },
       {"[CInterfaceFactory::AddInterfaceByID] ___Error Interface " + kThing + " for ID 7 already exists"}},
      {"item object without the interface",
       [](CInterfaceFactory& r) {
         Thing thing(1);
         r.AddInterfaceByID(IID_Other, &thing, 7);
       },
       {"[CInterfaceFactory::AddInterfaceByID] ___Error Interface " + kOther + " is ilegal"}},
      {"unknown item",
       [&](CInterfaceFactory& r) { queryByID(r, IID_Thing, 7); },
       {"[CInterfaceFactory::QueryInterfaceByID] __Error find(1) interface " + kThing + " for ID 7"}},
      {"known item, unknown identifier",
       [&](CInterfaceFactory& r) {
         // Item 7 is known but has no IID_Other view, which the trace reports as find(2), unlike
         // the find(1) of an unknown item.
         r.AddInterfaceByID(IID_Thing, new Thing(1), 7);
         queryByID(r, IID_Other, 7);
       },
       {"[CInterfaceFactory::QueryInterfaceByID] __Error find(2) interface " + kOther + " for ID 7"}},
      {"last interface of an item removed",
       [&](CInterfaceFactory& r) {
         r.AddInterfaceByID(IID_Thing, new Thing(1), 7);
         // Removing the only interface of item 7 leaves the item unknown, so the next query fails
         // at find(1), as if nothing had been added.
         r.RemoveInterfaceByID(IID_Thing, 7);
         queryByID(r, IID_Thing, 7);
       },
       {"[CInterfaceFactory::RemoveInterfaceByID] Removing Interface " + kThing + " for ID 7",
        "[CInterfaceFactory::QueryInterfaceByID] __Error find(1) interface " + kThing + " for ID 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pName);
    // A fresh registry for each case keeps one case's entries from causing another case's
    // duplicate; the reference taken here is the one Release drops at the end.
    auto* pRegistry = new CInterfaceFactory();
    pRegistry->AddRef();
    // Drops lines from earlier cases and from construction, so only the action's own output is
    // compared.
    TraceCapture::Take();
    c.action(*pRegistry);
    const std::vector<std::string> lines = TraceCapture::Take();
    // Checking the count as well makes any extra trace line beyond the expected ones a failure.
    EXPECT_EQ(lines.size(), c.expected.size());
    for (const std::string& expected : c.expected) EXPECT_TRUE(Contains(lines, expected)) << expected;
    pRegistry->Release();
  }
}

TEST(PluginLog, IsOneSingletonWritingThroughTheTracer) {
  IPluginLog* pFirst = nullptr;
  IPluginLog* pSecond = nullptr;
  ASSERT_EQ(PluginLogHolder().GetSingleton(&pFirst), Z_OK);
  ASSERT_EQ(PluginLogHolder().GetSingleton(&pSecond), Z_OK);
  // Both calls return the same object, each call counting as one reference that is released
  // separately at the end.
  EXPECT_EQ(pFirst, pSecond);
  INvTracer* pTracer = nullptr;
  ASSERT_EQ(TracerHolder().GetSingleton(&pTracer), Z_OK);
  // The log object writes through the process tracer that TraceCapture configured, so its lines
  // reach the debugger-output capture.
  EXPECT_EQ(pFirst->GetTracer(), pTracer);
  TracerHolder().ReleaseSingleton(pTracer);

  TraceCapture::Take();
  pFirst->Log(u"log line %d %s", 7, u"seven");
  // "%%" becomes a single percent sign, so the message reads "100% literal".
  pFirst->Log(u"100%% literal");
  const std::vector<std::string> lines = TraceCapture::Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("> log line 7 seven"), std::string::npos);
  EXPECT_NE(lines[1].find("> 100% literal"), std::string::npos);
  PluginLogHolder().ReleaseSingleton(pSecond);
  PluginLogHolder().ReleaseSingleton(pFirst);
}

// The host reads the trace file path through the log object while the
// configuration is read again on another thread (as a watcher does), which
// rewrites the path: every answer is one whole path, never a piece of one.
TEST(PluginLog, TraceFilePathIsWholeWhileTheConfigurationChanges) {
  INvTracer* pTracer = nullptr;
  ASSERT_EQ(TracerHolder().GetSingleton(&pTracer), Z_OK);
  IPluginLog* pLog = nullptr;
  ASSERT_EQ(PluginLogHolder().GetSingleton(&pLog), Z_OK);
  HKEY hRoot = nullptr;
  std::u16string strKey;
  ASSERT_EQ(pTracer->GetConfigurationKey(&hRoot, strKey), Z_OK);
  std::u16string strFolder;
  {
    char16_t szPath[1024] = {};
    pLog->GetTraceFilePathW(szPath, 1024);
    strFolder = szPath;
    // Cuts the path at its last '/', leaving the folder the environment configured.
    strFolder.resize(strFolder.rfind(u'/'));
  }
  const std::u16string folders[] = {strFolder + u"/a", strFolder + u"/a-much-longer-folder-name/b"};
  std::set<std::u16string> expected;
  for (const std::u16string& f : folders) expected.insert(f + u"/plugin_tests.log");
  const auto setFolder = [&](const std::u16string& f) {
    platform::UniqueKey key;
    ASSERT_EQ(platform::RegOpenKeyEx(hRoot, strKey.c_str(), 0, platform::KEY_ALL_ACCESS, key.put()), 0);
    platform::RegSetValueEx(key.get(), u"TraceFolder", platform::REG_SZ, reinterpret_cast<const uint8_t*>(f.c_str()),
                            static_cast<uint32_t>((f.size() + 1) * sizeof(char16_t)));
  };
  // The first folder is applied before the reader starts, so even its first read already gives one
  // of the expected paths rather than the original one.
  setFolder(folders[0]);
  ASSERT_TRUE(pTracer->UpdateAllParameters());

  std::atomic<bool> done{false};
  std::thread reader([&] {
    int nBad = 0;
    while (!done) {
      char16_t szPath[1024] = {};
      pLog->GetTraceFilePathW(szPath, 1024);
      // Only the first three bad paths are reported (nBad 1 to 3), keeping the output short when
      // many reads fail.
      if (expected.count(szPath) == 0 && ++nBad < 4) ADD_FAILURE() << platform::ToUtf8(szPath);
    }
  });
  // 200 rewrites alternate between a short and a long folder, so a torn read would show a mix of
  // the two lengths.
  for (int i = 0; i < 200; ++i) {
    setFolder(folders[i % 2]);
    pTracer->UpdateAllParameters();
  }
  done = true;
  reader.join();

  // Restores the environment's folder, so later tests trace where TraceCapture set things up.
  setFolder(strFolder);
  pTracer->UpdateAllParameters();
  PluginLogHolder().ReleaseSingleton(pLog);
  TracerHolder().ReleaseSingleton(pTracer);
}

}  // namespace
}  // namespace zop
