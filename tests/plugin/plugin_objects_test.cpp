// The plug-in object forwards to the module's manager; here it is given a
// recording manager.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "plugin/plugin_objects.h"
#include "zop/iids.h"

namespace zop {
namespace {

// One manager call as recorded: strName says which method, and the methods without arguments leave
// the texts empty and bLoad false.
struct ManagerCall {
  std::string strName;
  std::u16string strID, strPath, strVersion;
  bool bLoad = false;
};

// Shared by every RecordingManager; lock guards both fields, and bAnswer is what each recorded
// method returns.
struct Recorder {
  std::mutex lock;
  std::vector<ManagerCall> calls;
  bool bAnswer = true;
};

Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}

// Each override only records its arguments and answers the shared bAnswer, so tests choose the
// answer through TakeCalls.
class RecordingManager : public IZopstersManager {
 public:
  bool LoadZopster(const std::u16string& strID, const std::u16string& strPath, const std::u16string& strVersion,
                   bool bLoad) override {
    return Record({"LoadZopster", strID, strPath, strVersion, bLoad});
  }
  bool LoadZopsters() override { return Record({"LoadZopsters", {}, {}, {}, false}); }
  bool CheckForUpdate() override { return Record({"CheckForUpdate", {}, {}, {}, false}); }

 private:
  static bool Record(ManagerCall call) {
    Recorder& r = TheRecorder();
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.push_back(std::move(call));
    return r.bAnswer;
  }
};

// Hands back and clears the calls so far, then sets the answer for later calls; each test calls it
// first to drop what earlier tests left in the shared recorder.
std::vector<ManagerCall> TakeCalls(bool bNextAnswer = true) {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> guard(r.lock);
  r.bAnswer = bNextAnswer;
  return std::exchange(r.calls, {});
}

RecordingManager g_manager;

const GUID kZopster{0x0A1B2C3D, 0x0E0F, 0x1011, {0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}};

TEST(VozereZuvaderaPlugin, LoadZopsterForwardsTheIdentifierTextAndTexts) {
  CVozereZuvaderaPlugin plugin(&g_manager);
  TakeCalls(true);
  // A null version reaches the manager as empty text, and the integer flag becomes bLoad; the
  // plug-in returns 0 when the manager answers true.
  EXPECT_EQ(plugin.LoadZopster(kZopster, u"/z/Site.cs", u"1.2", 1), 0);
  EXPECT_EQ(plugin.LoadZopster(kZopster, u"/z/Site.cs", nullptr, 0), 0);
  // Passing false makes the manager refuse the next call, which the plug-in reports as 1.
  auto calls = TakeCalls(false);
  ASSERT_EQ(calls.size(), 2u);
  // The GUID arrives as upper-case hex text in 8-4-4-4-12 groups without braces.
  EXPECT_EQ(calls[0].strID, u"0A1B2C3D-0E0F-1011-1213-141516171819");
  EXPECT_EQ(calls[0].strPath, u"/z/Site.cs");
  EXPECT_EQ(calls[0].strVersion, u"1.2");
  EXPECT_TRUE(calls[0].bLoad);
  EXPECT_EQ(calls[1].strVersion, u"");
  EXPECT_FALSE(calls[1].bLoad);

  EXPECT_EQ(plugin.LoadZopster(kZopster, u"/z/Other.cs", u"1", 1), 1);  // the manager refuses
  EXPECT_EQ(TakeCalls().size(), 1u);
}

TEST(VozereZuvaderaPlugin, EmptyPathIsRefusedWithoutAskingTheManager) {
  CVozereZuvaderaPlugin plugin(&g_manager);
  TakeCalls();
  // A null or empty path is answered 1 before the manager is called.
  EXPECT_EQ(plugin.LoadZopster(kZopster, nullptr, u"1", 1), 1);
  EXPECT_EQ(plugin.LoadZopster(kZopster, u"", u"1", 1), 1);
  EXPECT_TRUE(TakeCalls().empty());
}

TEST(VozereZuvaderaPlugin, LoadAndUpdateAnswerZeroWhateverTheManagerSays) {
  CVozereZuvaderaPlugin plugin(&g_manager);
  // Whichever answer the manager gives, both calls are forwarded in order and report 0.
  for (bool bAnswer : {true, false}) {
    TakeCalls(bAnswer);
    EXPECT_EQ(plugin.LoadZopsters(), 0);
    EXPECT_EQ(plugin.CheckForUpdate(), 0);
    auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].strName, "LoadZopsters");
    EXPECT_EQ(calls[1].strName, "CheckForUpdate");
  }
}

// A module whose manager could not be made answers as a plug-in without
// zopsters.
TEST(VozereZuvaderaPlugin, WithoutAManagerRefusesZopstersAndStartsNothing) {
  // A null manager refuses every zopster with 1 and reports 0 for the other two calls.
  CVozereZuvaderaPlugin plugin(nullptr);
  EXPECT_EQ(plugin.LoadZopster(kZopster, u"/z/Site.cs", u"1", 1), 1);
  EXPECT_EQ(plugin.LoadZopsters(), 0);
  EXPECT_EQ(plugin.CheckForUpdate(), 0);
}

}  // namespace
}  // namespace zop
