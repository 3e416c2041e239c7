#include <mono/metadata/mono-gc.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/zop_interface_calls.h"

extern "C" {
void* mono_threads_enter_gc_safe_region(void** stackdata);
void mono_threads_exit_gc_safe_region(void* cookie, void** stackdata);
}
#include "tests/manager/managed_support.h"

namespace zop::test {
namespace {

using managed::ManagedArg;

// Registered native calls run with the thread in the runtime's GC-safe mode;
// native code making strings there is where the UTF-16 constructor aborts the
// process if a collection runs inside it.
class GcSafeRegion {
 public:
  GcSafeRegion() : m_cookie(mono_threads_enter_gc_safe_region(&m_mark)) {}
  ~GcSafeRegion() { mono_threads_exit_gc_safe_region(m_cookie, &m_mark); }

 private:
  void* m_mark = nullptr;
  void* m_cookie;
};

// Many threads, each attaching itself, make strings of every size from UTF-16
// while another thread keeps forcing collections; half of them do it from the
// GC-safe mode of a registered call. None may abort; the others' strings must
// come out intact.
TEST(ManagedRuntime, StringsSurviveCollectionsOnManyThreads) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer holds signals back, and the runtime stops running
  // threads with signals for every collection: forced collections stall.
  GTEST_SKIP() << "collections that stop running threads stall under the thread sanitizer";
#endif
  StartRuntimeOrFail();
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  const int collectionsBefore = mono_gc_collection_count(0);
  std::thread collector([&] {
    managed::ThreadScope attached;
    while (!done) mono_gc_collect(0);
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < 6; ++t) {
    makers.emplace_back([&, t] {
      managed::ThreadScope attached;
      for (int i = 0; i < 4000; ++i) {
        std::u16string text(static_cast<size_t>((i * 37 + t) % 2000), static_cast<char16_t>(u'a' + t));
        text += u"\u00e9\u4e2d\U0001F600";
        if (t % 2) {
          // Made and dropped: in this mode nothing would keep the
          // string in place for a later look.
          GcSafeRegion safe;
          if (managed::NewString(text) == nullptr) ++mismatches;
        } else {
          managed::GcUnsafeScope unsafe;
          if (managed::ToU16(managed::NewString(text)) != text) ++mismatches;
        }
      }
    });
  }
  for (auto& m : makers) m.join();
  done = true;
  collector.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(mono_gc_collection_count(0) - collectionsBefore, 10);
}

TEST(ManagedRuntime, StartIsIdempotentAndHandlesKeepObjectsAlive) {
  StartRuntimeOrFail();
  EXPECT_TRUE(managed::StartRuntime("/nonexistent"));  // the first folder stays
  EXPECT_EQ(managed::PluginFolder(), std::filesystem::path(ZOP_TEST_PLUGIN_DIR));

  managed::GcHandle handle;
  {
    managed::GcUnsafeScope unsafe;
    handle = managed::GcHandle(reinterpret_cast<MonoObject*>(managed::NewString(std::u16string(u"kept"))));
  }
  for (int i = 0; i < 3; ++i) mono_gc_collect(mono_gc_max_generation());
  managed::GcHandle moved = std::move(handle);
  EXPECT_FALSE(handle);
  managed::GcUnsafeScope unsafe;
  EXPECT_EQ(managed::ToU16(reinterpret_cast<MonoString*>(moved.Target())), u"kept");
}

// An exception nobody catches on a thread the zopster started itself ends
// only that thread; the process and later calls go on.
TEST(ManagedRuntime, UnhandledExceptionOnZopsterThreadKeepsProcess) {
  StartRuntimeOrFail();
  const auto zopster = Fixture("threads");
  ASSERT_TRUE(zopster);
  managed::ManagedValue v;
  {
    managed::GcUnsafeScope unsafe;
    v = managed::InvokeMember(zopster.Target(), u"StartThrowing", {});
  }
  EXPECT_EQ(v.text, u"joined");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  managed::GcUnsafeScope unsafe;
  EXPECT_EQ(managed::InvokeMember(zopster.Target(), u"StartThrowing", {}).text, u"joined");
}

// Host threads attach on their first call and simply end; the runtime must
// forget them, or the next collection would wait for threads that are gone.
TEST(ManagedRuntime, ShortLivedAttachedThreadsDoNotStallCollections) {
  StartRuntimeOrFail();
  const auto zopster = Fixture("overloads");
  std::atomic<int> answered{0};
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 20; ++t)
      threads.emplace_back([&] {
        const ManagedArg args[] = {ManagedArg::Str(u"yes")};
        if (managed::InvokeMember(zopster, u"Flag", args).IsTrue()) ++answered;
      });
    for (auto& t : threads) t.join();
    managed::ThreadScope attached;
    mono_gc_collect(mono_gc_max_generation());
  }
  EXPECT_EQ(answered.load(), 200);
}

// What the test table heard, one line per call.
std::mutex g_heardLock;
std::vector<std::string> g_heard;

std::string Narrow(const char16_t* p) {
  if (p == nullptr) return "(null)";
  std::string s;
  for (; *p; ++p) s += static_cast<char>(*p);
  return s;
}

void Hear(std::string line) {
  std::lock_guard guard(g_heardLock);
  g_heard.push_back(std::move(line));
}

managed::ZopInterfaceCalls RecordingCalls() {
  managed::ZopInterfaceCalls c;
  c.RequestNewURL = [](const char16_t* u) { Hear("RequestNewURL " + Narrow(u)); };
  c.RequestNewUrlXml = [](const char16_t* x) { Hear("RequestNewUrlXml " + Narrow(x)); };
  c.UpdateDownloadInfo = [](uint32_t id, const char16_t* x) {
    Hear("UpdateDownloadInfo " + std::to_string(id) + " " + Narrow(x));
  };
  c.UpdateAccountInfo = [](const char16_t* z, const char16_t* x) {
    Hear("UpdateAccountInfo " + Narrow(z) + " " + Narrow(x));
  };
  c.HandleUrlListXml = [](const char16_t* x) { Hear("HandleUrlListXml " + Narrow(x)); };
  c.SendFileInformation = [](const char16_t* x) { Hear("SendFileInformation " + Narrow(x)); };
  c.ReportToServer = [](const char16_t* x) { Hear("ReportToServer " + Narrow(x)); };
  c.SendBrowserSnapshot = [](const char16_t* x) { Hear("SendBrowserSnapshot " + Narrow(x)); };
  c.DownloadBlocked = [](uint32_t id, const char16_t* r, int32_t t) {
    Hear("DownloadBlocked " + std::to_string(id) + " " + Narrow(r) + " " + std::to_string(t));
  };
  c.DownloadError = [](uint32_t id, uint32_t e, const char16_t* r, int32_t t) {
    Hear("DownloadError " + std::to_string(id) + " " + std::to_string(e) + " " + Narrow(r) + " " + std::to_string(t));
  };
  c.PremiumRequired = [](uint32_t id, const char16_t* d, int32_t p, int32_t t) {
    Hear("PremiumRequired " + std::to_string(id) + " " + Narrow(d) + " " + std::to_string(p) + " " + std::to_string(t));
  };
  c.UpdateDownloadStatus = [](uint32_t id, const char16_t* s) {
    Hear("UpdateDownloadStatus " + std::to_string(id) + " " + Narrow(s));
  };
  c.UpdateDownloadWaitTime = [](uint32_t id, int32_t w) {
    Hear("UpdateDownloadWaitTime " + std::to_string(id) + " " + std::to_string(w));
  };
  c.HandleCaptcha = [](uint32_t id, const char16_t* img, char16_t* code, int32_t size, int32_t reload) -> int32_t {
    Hear("HandleCaptcha " + std::to_string(id) + " " + Narrow(img) + " " + std::to_string(size) + " " +
         std::to_string(reload));
    // Fill the buffer with 99 letters and the NUL.
    for (int32_t i = 0; i < size - 1; ++i) code[i] = u'x';
    code[size - 1] = u'\0';
    return 3;
  };
  c.IsDownloadActive = [](uint32_t id) -> int32_t { return id == 42 ? 7 : 0; };
  c.GetTempFilePath = [](const char16_t* p) { return u"/tmp/" + std::u16string(p ? p : u"") + u"1A.TMP"; };
  c.TraceLog = [](const char16_t* l) { Hear("TraceLog " + Narrow(l)); };
  return c;
}

std::vector<std::string> TakeHeard() {
  std::lock_guard guard(g_heardLock);
  return std::exchange(g_heard, {});
}

// Every callback operation, called as a zopster calls it, reaches its table
// entry once with the arguments unchanged (null texts as null pointers).
TEST(ZopInterface, EveryOperationReachesItsTableEntry) {
  StartRuntimeOrFail();
  managed::RegisterZopInterfaceCalls(RecordingCalls());
  managed::GcUnsafeScope unsafe;
  MonoObject* callbacks = mono_object_new(managed::Domain(), managed::Plugin()->zopInterface);
  ASSERT_NE(callbacks, nullptr);

  using A = ManagedArg;
  struct Case {
    std::u16string_view op;
    std::vector<ManagedArg> args;
    std::string heard;
  };
  const Case cases[] = {
      {u"RequestURL", {A::Str(u"http://a/")}, "RequestNewURL http://a/"},
      {u"RequestURL", {A::Null()}, "RequestNewURL (null)"},
      {u"RequestUrlXml", {A::Str(u"<r/>")}, "RequestNewUrlXml <r/>"},
      {u"UpdateDownloadInfo", {A::UInt(4000000000u), A::Str(u"<i/>")}, "UpdateDownloadInfo 4000000000 <i/>"},
      {u"UpdateAccountInfo", {A::Str(u"ID"), A::Str(u"<a/>")}, "UpdateAccountInfo ID <a/>"},
      {u"HandleUrlListXml", {A::Str(u"<l/>")}, "HandleUrlListXml <l/>"},
      {u"SendFileInformation", {A::Str(u"<f/>")}, "SendFileInformation <f/>"},
      {u"ReportToServer", {A::Str(u"<rep/>")}, "ReportToServer <rep/>"},
      {u"SendBrowserSnapshot", {A::Str(u"<s/>")}, "SendBrowserSnapshot <s/>"},
      {u"DownloadBlocked", {A::UInt(1), A::Str(u"busy"), A::Int(-5)}, "DownloadBlocked 1 busy -5"},
      {u"DownloadError", {A::UInt(2), A::UInt(9), A::Str(u"gone"), A::Int(60)}, "DownloadError 2 9 gone 60"},
      {u"PremiumRequired", {A::UInt(3), A::Str(u"pay"), A::Int(2), A::Int(0)}, "PremiumRequired 3 pay 2 0"},
      {u"UpdateDownloadStatus", {A::UInt(4), A::Str(u"waiting")}, "UpdateDownloadStatus 4 waiting"},
      {u"UpdateDownloadWaitTime", {A::UInt(5), A::Int(-1)}, "UpdateDownloadWaitTime 5 -1"},
      {u"TraceLog", {A::Str(u"100% done")}, "TraceLog 100% done"},
  };
  for (const Case& c : cases) {
    managed::InvokeMember(callbacks, c.op, c.args);
    EXPECT_EQ(TakeHeard(), std::vector<std::string>{c.heard});
  }
  EXPECT_TRUE(managed::InvokeMember(callbacks, u"IsDownloadActive", std::vector{A::UInt(42)}).IsTrue());
  EXPECT_FALSE(managed::InvokeMember(callbacks, u"IsDownloadActive", std::vector{A::UInt(41)}).IsTrue());
  EXPECT_EQ(managed::InvokeMember(callbacks, u"GetTempFilePath", std::vector{A::Str(u"zop")}).text, u"/tmp/zop1A.TMP");
}

TEST(ZopInterface, CaptchaAnswerAndUnavailableHost) {
  StartRuntimeOrFail();
  const auto reporter = Fixture("reporter");
  using A = ManagedArg;

  managed::RegisterZopInterfaceCalls(RecordingCalls());
  managed::ManagedValue answered = managed::InvokeMember(reporter, u"Captcha", std::vector{A::UInt(8), A::Null()});
  EXPECT_EQ(answered.text, u"3:" + std::u16string(99, u'x'));
  EXPECT_EQ(TakeHeard(), std::vector<std::string>{"HandleCaptcha 8 img.png 100 0"});

  // Through the tools library, which finds ZOPInterface by its name.
  EXPECT_EQ(managed::InvokeMember(reporter, u"Tools", std::vector{A::UInt(9)}).text, u"/tmp/pre1A.TMP");
  EXPECT_EQ(TakeHeard(), std::vector<std::string>{"UpdateDownloadStatus 9 via tools"});

  managed::RegisterZopInterfaceCalls({});
  EXPECT_EQ(managed::InvokeMember(reporter, u"Captcha", std::vector{A::UInt(8), A::Null()}).text, u"1:");
  EXPECT_EQ(managed::InvokeMember(reporter, u"Tools", std::vector{A::UInt(9)}).text, u"");
  managed::TraceLog(u"nobody listens");
  EXPECT_TRUE(TakeHeard().empty());
}

}  // namespace
}  // namespace zop::test
