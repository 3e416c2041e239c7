/*
 * Checks the native side of reflective calls into managed fixtures: that the cached member call
 * picks the same overload and gives the same result as the uncached Type.InvokeMember path, and
 * that the zopster entry points answer correctly on a live, missing or throwing target. Threaded
 * entry points are checked to return before the zopster's method runs, to pass arguments in the
 * contract's order, and to look the zopster up again on their own thread. The fixtures' Hold, Let
 * and Last methods gate a call and report what it recorded.
 */
#include <chrono>
#include <thread>

#include "manager/zopster_calls.h"
#include "tests/manager/managed_support.h"

namespace zop::test {
namespace {

using managed::ManagedArg;
using managed::ManagedValue;
using A = ManagedArg;

// Renders a call result as a comparable string; text is narrowed one UTF-16 unit per char, so only
// ASCII reads back as written.
std::string Describe(const ManagedValue& v) {
  switch (v.kind) {
    case ManagedValue::Kind::None:
      return "none";
    case ManagedValue::Kind::Bool:
      return v.boolean ? "true" : "false";
    case ManagedValue::Kind::Int32:
      return "int " + std::to_string(v.integer);
    case ManagedValue::Kind::Text:
      return "text " + std::string(v.text.begin(), v.text.end());
    case ManagedValue::Kind::Other:
      return "other";
  }
  // Reached only for a kind outside the listed values.
  return "?";
}

struct Call {
  const char16_t* name;
  std::vector<ManagedArg> args;
  // Null means only agreement between the two paths is checked.
  const char* expected;
};

// The cached call must give what Type.InvokeMember gives, on the first call
// (which resolves) and on later ones (which use the remembered choice).
TEST(InvokeMember, AgreesWithTypeInvokeMember) {
  StartRuntimeOrFail();
  const auto target = Fixture("overloads");
  ASSERT_TRUE(target);
  // Rows cover overload choice, ambiguity, inherited, static and virtual members, params arrays,
  // unsupported parameter kinds, throwing methods, a case-sensitive name and each result kind.
  const Call calls[] = {
      {u"M", {}, "text M()"},
      {u"M", {A::Str(u"s")}, "text M(string)"},
      {u"M", {A::Int(1)}, "text M(int)"},
      {u"M", {A::UInt(1)}, "text M(uint)"},
      {u"M", {A::Null()}, nullptr},
      {u"M", {A::Str(u"a"), A::Str(u"b")}, "text M(string,string)"},
      {u"M", {A::Str(u"a"), A::Int(2)}, "text M(string,object)"},
      {u"M", {A::Int(2), A::Str(u"b")}, "text M(object,string)"},
      {u"M", {A::Null(), A::Null()}, nullptr},
      {u"M", {A::Int(1), A::Int(2)}, "none"},
      {u"Amb", {A::Str(u"a"), A::Str(u"b")}, nullptr},
      {u"Amb", {A::Str(u"a"), A::Int(1)}, "text Amb(string,object)"},
      {u"S", {A::Str(u"x")}, "text S(string):x"},
      {u"StaticFlag", {}, "true"},
      {u"BaseStatic", {}, nullptr},
      {u"Inherited", {}, "text Inherited()"},
      {u"Virt", {}, "text overloads.Virt()"},
      {u"P", {A::Str(u"a")}, "text P(string)"},
      {u"P", {A::Int(1), A::Int(2), A::Int(3)}, nullptr},
      {u"P", {}, nullptr},
      {u"Only", {A::Int(5)}, nullptr},
      {u"Value", {A::Null()}, nullptr},
      {u"Value", {A::UInt(3)}, nullptr},
      {u"Ref", {A::Str(u"s")}, nullptr},
      {u"Generic", {A::Str(u"s")}, nullptr},
      {u"Throws", {A::Str(u"boom")}, "none"},
      {u"ThrowsBool", {}, "none"},
      {u"Flag", {A::Str(u"yes")}, "true"},
      {u"Flag", {A::Str(u"no")}, "false"},
      {u"flag", {A::Str(u"yes")}, "none"},
      {u"Missing", {}, "none"},
      {u"Nothing", {}, "none"},
      {u"NullResult", {}, "none"},
      {u"Unsigned", {}, "other"},
      {u"Mixed", {A::UInt(1), A::Str(u"abc"), A::Int(2)}, "int 6"},
      {u"Count", std::vector<ManagedArg>(11, A::Str(u"s")), "int 11"},
      {u"Count", std::vector<ManagedArg>(11, A::Null()), "int 11"},
      {u"Echo", {A::Str(u"\u00e9\U0001F600")}, nullptr},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) + "/" +
                 std::to_string(c.args.size()));
    managed::GcUnsafeScope unsafe;
    // The uncached path is the reference; the cached path runs twice, once to resolve the choice
    // and once to reuse it.
    const std::string reference = Describe(managed::InvokeMemberUncached(target.Target(), c.name, c.args));
    EXPECT_EQ(Describe(managed::InvokeMember(target.Target(), c.name, c.args)), reference);
    EXPECT_EQ(Describe(managed::InvokeMember(target.Target(), c.name, c.args)), reference);
    if (c.expected) {
      EXPECT_EQ(reference, c.expected);
    }
  }
}

// An empty handle or null target gives None, false or empty text without calling into managed
// code.
TEST(InvokeMember, NullTargetAnswersNothing) {
  StartRuntimeOrFail();
  EXPECT_EQ(managed::InvokeMember(nullptr, u"M", {}).kind, ManagedValue::Kind::None);
  EXPECT_FALSE(managed::IsRelevant(managed::GcHandle(), u"http://example.com/"));
  EXPECT_FALSE(managed::LogoutAccount(managed::GcHandle(), u"u", u"p", u"x"));
  EXPECT_EQ(managed::GetAccountInfo(managed::GcHandle(), u"u", u"p"), u"");
}

TEST(ZopsterCalls, SynchronousEntryPoints) {
  StartRuntimeOrFail();
  const auto zopster = Fixture("contract");
  ASSERT_TRUE(zopster);
  EXPECT_TRUE(managed::IsRelevant(zopster, u"http://example.com/file/1"));
  EXPECT_FALSE(managed::IsRelevant(zopster, u"http://other.org/"));
  EXPECT_TRUE(managed::IsUseInVerify(zopster));
  EXPECT_FALSE(managed::IsUseInTrigger(zopster));
  EXPECT_TRUE(managed::IsSkipLinksInSite(zopster));
  EXPECT_EQ(managed::GetAccountInfo(zopster, u"me", u"pw"), u"<Account>me/pw</Account>");
  // Logout's result is true even when the managed method throws.
  EXPECT_TRUE(managed::LogoutAccount(zopster, u"me", u"pw", u"<x/>"));  // its method throws

  // Fixtures lacking a method or throwing from it give false and empty text.
  EXPECT_FALSE(managed::IsRelevant(Fixture("onlyurl"), u"http://example.com/"));
  EXPECT_EQ(managed::GetAccountInfo(Fixture("accountthrows"), u"me", u"pw"), u"");
}

// Empty text means the fixture has recorded no call yet.
std::u16string LastRecorded(const managed::GcHandle& zopster) {
  return managed::InvokeMember(zopster, u"Last", {}).text;
}

// Polls up to 500 times, 10 ms apart, about five seconds, and returns empty if nothing is
// recorded.
std::u16string WaitForRecord(const managed::GcHandle& zopster) {
  for (int i = 0; i < 500; ++i) {
    std::u16string last = LastRecorded(zopster);
    if (!last.empty()) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(ZopsterCalls, ThreadedEntryPointsAnswerAtOnceWithContractOrder) {
  StartRuntimeOrFail();
  auto zopster = std::make_shared<managed::GcHandle>(Fixture("contract"));
  // Each lookup wraps the same target in a new handle, as the entry point's thread would get it.
  const managed::ZopsterLookup lookup = [zopster] {
    managed::GcUnsafeScope unsafe;
    return managed::GcHandle(zopster->Target());
  };
  const managed::ZopsterLookup missing = [] { return managed::GcHandle(); };

  // DownloadFree blocks inside the zopster until released: the entry point
  // has answered long before.
  managed::InvokeMember(*zopster, u"Hold", {});
  // Returns true while the zopster is still held, showing the entry point does not wait for the
  // method.
  EXPECT_TRUE(managed::DownloadFree(lookup, 4294967295u, u"u", -1, u"zd", u"ref", u"caller", u"more"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(LastRecorded(*zopster), u"");
  managed::InvokeMember(*zopster, u"Let", {});
  // The record tags the unsigned and signed integers with their types, 4294967295 being the
  // largest UInt32, and ends with null.
  EXPECT_EQ(WaitForRecord(*zopster), u"DF UInt32=4294967295,u,Int32=-1,zd,ref,caller,more,null");

  // Hold then Let opens the gate before the call, so the record appears without delay.
  managed::InvokeMember(*zopster, u"Hold", {});
  managed::InvokeMember(*zopster, u"Let", {});
  EXPECT_TRUE(managed::RequestFileInformation(lookup, u"u", u"r", u"c", u"f"));
  // The record lists f before c, the reverse of the native arguments, so the entry point reorders
  // them into the contract's order.
  EXPECT_EQ(WaitForRecord(*zopster), u"RFI u,r,f,c,null");

  managed::InvokeMember(*zopster, u"Hold", {});
  managed::InvokeMember(*zopster, u"Let", {});
  EXPECT_TRUE(
      managed::DownloadPremium(lookup, 7, u"u", u"user", u"pw", 2, u"zd", u"ref", u"caller", u"more", u"extra"));
  EXPECT_EQ(WaitForRecord(*zopster), u"DP UInt32=7,u,user,pw,Int32=2,zd,ref,caller,more,extra,null");

  managed::InvokeMember(*zopster, u"Hold", {});
  managed::InvokeMember(*zopster, u"Let", {});
  EXPECT_TRUE(managed::Download(lookup, 8, u"u", 3, u"zd", u"ref", u"caller", u"more", u"<acc/>"));
  EXPECT_EQ(WaitForRecord(*zopster), u"D UInt32=8,u,Int32=3,zd,ref,caller,more,<acc/>,null");

  // A lookup that finds no zopster makes the entry point answer false.
  EXPECT_FALSE(managed::DownloadFree(missing, 1, u"u", 0, u"", u"", u"", u""));
  EXPECT_FALSE(managed::RequestFileInformation(missing, u"u", u"r", u"c", u"f"));
}

// The zopster may be gone by the time its thread runs: the thread does nothing.
TEST(ZopsterCalls, ThreadLooksTheZopsterUpAgain) {
  StartRuntimeOrFail();
  auto zopster = std::make_shared<managed::GcHandle>(Fixture("contract"));
  std::atomic<int> lookups{0};
  // Only the first lookup, made by the entry point, finds the zopster; every later one returns an
  // empty handle.
  const managed::ZopsterLookup vanishing = [zopster, &lookups] {
    if (lookups++ > 0) return managed::GcHandle();
    managed::GcUnsafeScope unsafe;
    return managed::GcHandle(zopster->Target());
  };
  managed::InvokeMember(*zopster, u"Hold", {});
  managed::InvokeMember(*zopster, u"Let", {});
  EXPECT_TRUE(managed::RequestFileInformation(vanishing, u"u", u"r", u"c", u"f"));
  // Waits up to a second for the thread's own lookup, then a further 50 ms for any record it might
  // make.
  for (int i = 0; i < 200 && lookups < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(LastRecorded(*zopster), u"");
}

}  // namespace
}  // namespace zop::test
