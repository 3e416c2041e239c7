/*
 * Checks change notifications on registry keys. Each test opens W with notify rights and registers
 * one request that signals the fixture's event. It then makes changes through other handles, or
 * from a forked child, and waits on that event. A wait that times out after kQuiet shows that a
 * change did not fire, and a signal within kFires shows that one did. SetUp creates W\A\B and the
 * unrelated key Other, so every test starts from the same tree.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/event.h"
#include "platform/registry.h"
#include "tests/common/files.h"

namespace zop::platform {
namespace {

constexpr uint32_t kFires = 5000;  // generous: the machine is shared
constexpr uint32_t kQuiet = 300;   // long enough for a stray event to show

class RegistryNotify : public testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // The event must not stay signalled once a wait has returned, or the quiet checks in
    // FiresOnceUntilRenewed would still see the first change.
    m_event = UniqueEvent(CreateEvent(false, false));
    ASSERT_TRUE(m_event);
    for (const char16_t* p : {u"W\\A\\B", u"Other"}) {
      UniqueKey k;
      ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, p, KEY_ALL_ACCESS, k.put(), nullptr), 0);
    }
  }

  // Opens W for notification and makes one request.
  UniqueKey Watch(bool bSubtree, uint32_t nFilter = REG_NOTIFY_CHANGE_LAST_SET) {
    UniqueKey k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"W", 0, KEY_NOTIFY, k.put()), 0);
    // The final true registers the request without waiting, so the event is signalled later;
    // RefusesWhatItCannotDo shows that false is refused.
    EXPECT_EQ(RegNotifyChangeKeyValue(k.get(), bSubtree, nFilter, m_event.get(), true), 0);
    return k;
  }

  static void Write(const char16_t* pKey, uint32_t n = 1) {
    UniqueKey k;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, pKey, KEY_ALL_ACCESS, k.put(), nullptr), 0);
    // Creates the key if needed and sets a 4-byte value "v", so every call is a last-set change on
    // pKey; n lets repeated writes differ.
    ASSERT_EQ(RegSetValueEx(k.get(), u"v", REG_DWORD, reinterpret_cast<const uint8_t*>(&n), 4), 0);
  }

  bool Fired(uint32_t nMilliseconds = kFires) {
    // True only if the event is signalled within the time given; by default a change gets up to
    // kFires milliseconds.
    return WaitForSingleObject(m_event.get(), nMilliseconds) == kWaitObject0;
  }

  UniqueEvent m_event;
};

TEST_F(RegistryNotify, FiresForAChangeMadeByAnotherProcess) {
  UniqueKey k = Watch(false);
  // Nothing may fire before the child runs, so a later signal can come only from the child's
  // write.
  EXPECT_FALSE(Fired(kQuiet));
  const pid_t pid = ::fork();
  // The child writes through its own handle and reports success by exit code, so a failed write is
  // not mistaken for a missed notification.
  if (pid == 0) {
    UniqueKey child;
    const uint32_t n = 5;
    const bool bOk = RegOpenKeyEx(HKEY_CURRENT_USER, u"W", 0, KEY_SET_VALUE, child.put()) == 0 &&
                     RegSetValueEx(child.get(), u"Level", REG_DWORD, reinterpret_cast<const uint8_t*>(&n), 4) == 0;
    ::_exit(bOk ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Fired());
}

TEST_F(RegistryNotify, SubtreeRequestsSeeChangesBelowTheKeyOthersDoNot) {
  struct Case {
    bool bSubtree;
    const char16_t* pIgnored;  // a change that must not fire
    const char16_t* pSeen;     // one that must
  };
  // Case one: a subtree request ignores the sibling Other but sees the grandchild W\A\B. Case two:
  // a plain request ignores W\A\B but sees W itself. Each request ends when k leaves scope at the
  // end of its iteration.
  const Case cases[] = {
      {true, u"Other", u"W\\A\\B"},
      {false, u"W\\A\\B", u"W"},
  };
  for (const auto& c : cases) {
    UniqueKey k = Watch(c.bSubtree);
    Write(c.pIgnored);
    EXPECT_FALSE(Fired(kQuiet)) << c.bSubtree;
    Write(c.pSeen);
    EXPECT_TRUE(Fired()) << c.bSubtree;
  }
}

TEST_F(RegistryNotify, FiresOnceUntilRenewed) {
  UniqueKey k = Watch(true);
  Write(u"W", 1);
  EXPECT_TRUE(Fired());
  // The request has been used up, so these writes, to W and below it, must signal nothing until it
  // is registered again.
  Write(u"W", 2);
  Write(u"W\\A", 3);
  EXPECT_FALSE(Fired(kQuiet));
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), true, REG_NOTIFY_CHANGE_LAST_SET, m_event.get(), true), 0);
  Write(u"W\\A", 4);
  EXPECT_TRUE(Fired());
}

TEST_F(RegistryNotify, ClosingTheKeyCancelsTheRequest) {
  UniqueKey k = Watch(true);
  // The handle is closed before any change, so the write that follows must find no request to
  // signal.
  k.reset();
  Write(u"W");
  EXPECT_FALSE(Fired(kQuiet));
}

TEST_F(RegistryNotify, NewSubKeysAreWatchedAndNamedChangesFilterable) {
  {
    UniqueKey k = Watch(true);
    // A new key's value, written right after the key appeared.
    Write(u"W\\New\\Deeper");
    EXPECT_TRUE(Fired());
  }
  {
    UniqueKey k = Watch(false);
    UniqueKey created;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"W\\Empty", KEY_ALL_ACCESS, created.put(), nullptr), 0);
    EXPECT_FALSE(Fired(kQuiet));  // values only: a new key is no value change
  }
  {
    // With the name filter, creating a direct subkey of W is a change that fires.
    UniqueKey k = Watch(false, REG_NOTIFY_CHANGE_NAME);
    UniqueKey created;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"W\\Named", KEY_ALL_ACCESS, created.put(), nullptr), 0);
    EXPECT_TRUE(Fired());
  }
}

TEST_F(RegistryNotify, DeletingTheWatchedKeyFires) {
  UniqueKey k = Watch(false);
  // Deleting the whole tree under the watched handle signals; renewing on that stale handle
  // afterwards gives 1018, not 0.
  ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, u"W"), 0);
  EXPECT_TRUE(Fired());
  EXPECT_EQ(RegNotifyChangeKeyValue(k.get(), false, REG_NOTIFY_CHANGE_LAST_SET, m_event.get(), true), 1018);
}

TEST_F(RegistryNotify, RefusesWhatItCannotDo) {
  UniqueKey k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"W", 0, KEY_SET_VALUE, k.put()), 0);
  // A handle opened only for setting values cannot register a request.
  EXPECT_EQ(RegNotifyChangeKeyValue(k.get(), false, REG_NOTIFY_CHANGE_LAST_SET, m_event.get(), true), 5);
  UniqueKey n;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"W", 0, KEY_NOTIFY, n.put()), 0);
  // On a handle that may notify, waiting mode (false) and a null event are each refused.
  EXPECT_EQ(RegNotifyChangeKeyValue(n.get(), false, REG_NOTIFY_CHANGE_LAST_SET, m_event.get(), false), 87);
  EXPECT_EQ(RegNotifyChangeKeyValue(n.get(), false, REG_NOTIFY_CHANGE_LAST_SET, nullptr, true), 87);
}

}  // namespace
}  // namespace zop::platform
