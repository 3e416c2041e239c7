/*
 * Tests CInterfaceFactory, which maps an interface identifier, optionally paired with an item ID,
 * to one counted object, and CRegisterInterface, which holds sinks and message-target windows.
 * Most tests read reference counts after each step to pin ownership: a successful add takes one
 * reference, a refusal takes none, and remove, replace and destruction give the reference back.
 * Subscriptions made before an object is registered wait in the registry until
 * AddAndAttachInterface hands them over. Message tests use real platform message targets and wait
 * for posted messages with a bounded poll. The last test runs all of this from several threads at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "boundary/interface_factory.h"
#include "platform/window.h"
#include "tests/boundary/test_objects.h"

namespace zop {
namespace {

using test::IID_Other;
using test::IID_Thing;
using test::IThing;
using test::Sink;
using test::Thing;

// A registry with the one reference its owner holds.
struct Registry {
  // The owner's reference is taken at once, so the destructor's Release drops the count to zero
  // and destroys the factory along with its registrations.
  Registry() { p->AddRef(); }
  ~Registry() { p->Release(); }
  CInterfaceFactory* operator->() { return p; }
  CInterfaceFactory* p = new CInterfaceFactory();
};

// Returns a view only when QueryInterface succeeds; the caller then owns one reference and must
// Release it.
IThing* Query(CInterfaceFactory* pRegistry, GUID iid = IID_Thing) {
  void* pView = nullptr;
  if (pRegistry->QueryInterface(iid, &pView) != Z_OK) return nullptr;
  return static_cast<IThing*>(pView);
}

// Works like Query but looks up a per-item registration, which is separate from the global one.
IThing* QueryByID(CInterfaceFactory* pRegistry, uint32_t nID, GUID iid = IID_Thing) {
  void* pView = nullptr;
  if (pRegistry->QueryInterfaceByID(iid, &pView, nID) != Z_OK) return nullptr;
  return static_cast<IThing*>(pView);
}

TEST(InterfaceFactory, QueryHandsOutACountedViewOfTheRegisteredObject) {
  Registry registry;
  auto* pThing = new Thing(7);
  ASSERT_EQ(registry->AddInterface(IID_Thing, pThing), Z_OK);
  EXPECT_EQ(pThing->Count(), 1);  // the registry's reference

  IThing* pView = Query(registry.p);
  ASSERT_NE(pView, nullptr);
  EXPECT_EQ(pView->Value(), 7);
  // The view added a reference, so Release returns 1: the registry's reference alone remains.
  EXPECT_EQ(pThing->Count(), 2);
  EXPECT_EQ(pView->Release(), 1);

  // GetInterface also gives a counted view, so it is released at once to keep the count balanced.
  void* pSecond = nullptr;
  EXPECT_EQ(registry->GetInterface(IID_Thing, &pSecond), Z_OK);
  static_cast<IThing*>(pSecond)->Release();

  // This marker value shows that a failed lookup leaves the output untouched instead of nulling
  // it.
  void* pUntouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(registry->QueryInterface(IID_Other, &pUntouched), Z_FAIL);
  EXPECT_EQ(pUntouched, reinterpret_cast<void*>(0x1234));
  // A null output slot is refused instead of being written through.
  EXPECT_EQ(registry->QueryInterface(IID_Thing, nullptr), Z_FAIL);
}

TEST(InterfaceFactory, SecondRegistrationFailsAndTheFirstStays) {
  Registry registry;
  bool bSecondDestroyed = false;
  auto* pFirst = new Thing(1);
  auto* pSecond = new Thing(2, false, &bSecondDestroyed);
  pSecond->AddRef();  // the caller's own reference
  ASSERT_EQ(registry->AddInterface(IID_Thing, pFirst), Z_OK);
  // A duplicate identifier is refused.
  EXPECT_EQ(registry->AddInterface(IID_Thing, pSecond), Z_FAIL);

  IThing* pView = Query(registry.p);
  ASSERT_NE(pView, nullptr);
  EXPECT_EQ(pView->Value(), 1);
  pView->Release();
  // The refused object is not kept alive by the registry.
  EXPECT_EQ(pSecond->Count(), 1);
  // Release returning 0 shows the caller's reference was the only one, and the flag confirms the
  // object was destroyed.
  EXPECT_EQ(pSecond->Release(), 0);
  EXPECT_TRUE(bSecondDestroyed);
}

TEST(InterfaceFactory, ObjectWithoutTheInterfaceIsRefused) {
  Registry registry;
  bool bDestroyed = false;
  auto* pThing = new Thing(3, false, &bDestroyed);
  EXPECT_EQ(registry->AddInterface(IID_Other, pThing), Z_FAIL);
  EXPECT_EQ(registry->AddInterfaceByID(IID_Other, pThing, 5), Z_FAIL);
  EXPECT_EQ(registry->AddInterface(IID_Thing, nullptr), Z_FAIL);
  EXPECT_EQ(registry->AddAndAttachInterface(IID_Thing, nullptr), Z_FAIL);
  EXPECT_EQ(Query(registry.p, IID_Other), nullptr);
  EXPECT_EQ(QueryByID(registry.p, 5, IID_Other), nullptr);
  // None of the refusals above took a reference, so the object still belongs to the test, which
  // must delete it.
  EXPECT_EQ(pThing->Count(), 0);
  EXPECT_FALSE(bDestroyed);
  delete pThing;
}

TEST(InterfaceFactory, RemoveGivesBackTheRegistrysReference) {
  Registry registry;
  bool bDestroyed = false;
  ASSERT_EQ(registry->AddInterface(IID_Thing, new Thing(4, false, &bDestroyed)), Z_OK);
  // The registry held the only reference, so removal destroys the object at once.
  EXPECT_EQ(registry->RemoveInterface(IID_Thing), Z_OK);
  EXPECT_TRUE(bDestroyed);
  EXPECT_EQ(Query(registry.p), nullptr);
  // Removing an identifier that is not registered still succeeds.
  EXPECT_EQ(registry->RemoveInterface(IID_Thing), Z_OK);
}

TEST(InterfaceFactory, ReplaceSwapsTheObject) {
  Registry registry;
  bool bOldDestroyed = false;
  ASSERT_EQ(registry->AddInterface(IID_Thing, new Thing(1, false, &bOldDestroyed)), Z_OK);
  // Replacing releases the old object; it is destroyed here because the registry held its only
  // reference.
  ASSERT_EQ(registry->ReplaceInterface(IID_Thing, new Thing(2)), Z_OK);
  EXPECT_TRUE(bOldDestroyed);
  IThing* pView = Query(registry.p);
  ASSERT_NE(pView, nullptr);
  EXPECT_EQ(pView->Value(), 2);
  pView->Release();

  ASSERT_EQ(registry->AddInterfaceByID(IID_Thing, new Thing(10), 9), Z_OK);
  ASSERT_EQ(registry->ReplaceInterfaceByID(IID_Thing, new Thing(11), 9), Z_OK);
  pView = QueryByID(registry.p, 9);
  ASSERT_NE(pView, nullptr);
  EXPECT_EQ(pView->Value(), 11);
  pView->Release();
}

TEST(InterfaceFactory, PerItemRegistrationsAreSeparateAndTheLastRemovalDropsTheItem) {
  Registry registry;
  bool bDestroyed = false;
  ASSERT_EQ(registry->AddInterfaceByID(IID_Thing, new Thing(70, false, &bDestroyed), 7), Z_OK);
  ASSERT_EQ(registry->AddInterfaceByID(IID_Thing, new Thing(80), 8), Z_OK);
  auto* pRefused = new Thing(71);
  // Item 7 is already taken, so this registration is refused.
  EXPECT_EQ(registry->AddInterfaceByID(IID_Thing, pRefused, 7), Z_FAIL);
  EXPECT_EQ(pRefused->Count(), 0);  // still the caller's
  delete pRefused;

  IThing* pView = QueryByID(registry.p, 7);
  ASSERT_NE(pView, nullptr);
  EXPECT_EQ(pView->Value(), 70);
  pView->Release();
  EXPECT_EQ(Query(registry.p), nullptr);  // per-item objects are not global

  EXPECT_EQ(registry->RemoveInterfaceByID(IID_Thing, 7), Z_OK);
  EXPECT_TRUE(bDestroyed);
  EXPECT_EQ(QueryByID(registry.p, 7), nullptr);
  // Removing a missing item, or an identifier never used, still returns Z_OK.
  EXPECT_EQ(registry->RemoveInterfaceByID(IID_Thing, 7), Z_OK);
  EXPECT_EQ(registry->RemoveInterfaceByID(IID_Other, 123), Z_OK);
  // Removing item 7 leaves item 8 in place.
  pView = QueryByID(registry.p, 8);
  ASSERT_NE(pView, nullptr);
  pView->Release();
}

TEST(InterfaceFactory, DestructionReleasesEveryRegistration) {
  bool bGlobal = false;
  bool bItem = false;
  {
    Registry registry;
    registry->AddInterface(IID_Thing, new Thing(1, false, &bGlobal));
    registry->AddInterfaceByID(IID_Thing, new Thing(2, false, &bItem), 3);
  }
  // Leaving the scope released the factory, and with it the only references to both the global
  // object and the per-item object.
  EXPECT_TRUE(bGlobal);
  EXPECT_TRUE(bItem);
}

// Subscriptions made before the identifier is registered wait in the
// registry and move to the object's own IRegisterInterface on add-and-attach.
TEST(InterfaceFactory, PendingSubscriptionsAreAttachedOnAddAndAttach) {
  Sink sink;  // outlives the registry, which may still hold it
  sink.AddRef();
  Registry registry;
  EXPECT_EQ(registry->AddSink(IID_Thing, &sink), Z_OK);
  EXPECT_EQ(registry->AddSinkForKey(IID_Thing, &sink, 42), Z_OK);
  EXPECT_EQ(registry->AddSink(IID_Thing, nullptr), Z_FAIL);
  // The count is 3: the test's own reference plus one for each pending subscription, the plain one
  // and the one keyed to 42.
  EXPECT_EQ(sink.Count(), 3);

  auto* pThing = new Thing(1, true);
  ASSERT_EQ(registry->AddAndAttachInterface(IID_Thing, pThing), Z_OK);
  // Both subscriptions now sit in the object's own holder, one under kNoKey and one under key 42.
  EXPECT_EQ(pThing->GetSinkCount(kNoKey), 1u);
  EXPECT_EQ(pThing->GetSinkCount(42), 1u);
  EXPECT_EQ(sink.Count(), 3);  // the pending holder's references went with it

  // Later subscriptions go straight to the registered object.
  EXPECT_EQ(registry->RemoveSinkForKey(IID_Thing, &sink, 42), Z_OK);
  EXPECT_EQ(pThing->GetSinkCount(42), 0u);
  EXPECT_EQ(registry->RemoveSink(IID_Thing, &sink), Z_OK);
  // After both removals only the test's reference is left, so a third removal finds nothing and
  // fails.
  EXPECT_EQ(sink.Count(), 1);
  EXPECT_EQ(registry->RemoveSink(IID_Thing, &sink), Z_FAIL);
}

TEST(InterfaceFactory, PendingSubscriptionsAreDroppedOnRemove) {
  Sink sink;  // outlives the registry, which may still hold it
  sink.AddRef();
  Registry registry;
  ASSERT_EQ(registry->AddSink(IID_Thing, &sink), Z_OK);
  ASSERT_EQ(registry->AddInterface(IID_Thing, new Thing(1, true)), Z_OK);
  EXPECT_EQ(sink.Count(), 2);  // still pending: plain AddInterface attaches nothing
  // Removing the identifier also drops its pending subscription, which takes the sink's count from
  // 2 to 1.
  ASSERT_EQ(registry->RemoveInterface(IID_Thing), Z_OK);
  EXPECT_EQ(sink.Count(), 1);

  auto* pThing = new Thing(2, true);
  ASSERT_EQ(registry->AddAndAttachInterface(IID_Thing, pThing), Z_OK);
  // Nothing was left pending, so this add-and-attach has nothing to hand over.
  EXPECT_EQ(pThing->GetSinkCount(kNoKey), 0u);
}

TEST(InterfaceFactory, FailedAddAndAttachKeepsSubscriptionsPending) {
  Sink sink;  // outlives the registry, which may still hold it
  sink.AddRef();
  Registry registry;
  ASSERT_EQ(registry->AddSink(IID_Other, &sink), Z_OK);
  auto* pWrong = new Thing(1, true);  // offers IThing, not IID_Other
  // The object does not offer IID_Other, so it is refused, and the pending subscription stays in
  // the registry with its reference (count 2).
  EXPECT_EQ(registry->AddAndAttachInterface(IID_Other, pWrong), Z_FAIL);
  EXPECT_EQ(pWrong->GetSinkCount(kNoKey), 0u);
  delete pWrong;
  EXPECT_EQ(sink.Count(), 2);
}

TEST(InterfaceFactory, SubscribingToAnObjectWithoutRegisterViewFails) {
  Sink sink;  // outlives the registry, which may still hold it
  sink.AddRef();
  Registry registry;
  ASSERT_EQ(registry->AddInterface(IID_Thing, new Thing(1, false)), Z_OK);
  // The registered object has no register view, so the subscription is refused rather than queued,
  // and the sink's count stays at 1.
  EXPECT_EQ(registry->AddSink(IID_Thing, &sink), Z_FAIL);
  EXPECT_EQ(sink.Count(), 1);
  // Posting to an identifier with no registration fails.
  EXPECT_EQ(registry->PostMessage(IID_Other, 1, 2, 3), Z_FAIL);
}

// Records what a message target receives.
class Target {
 public:
  struct Message {
    uint32_t nMessage;
    uintptr_t wParam;
    intptr_t lParam;
    bool operator==(const Message&) const = default;
  };
  // The callback writes and the test reads only under m_lock, so Received can be called while
  // messages are still arriving.
  Target()
      : m_hWnd(platform::CreateMessageTarget([this](uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
          std::lock_guard<std::mutex> lock(m_lock);
          m_received.push_back({m, w, l});
          return 0;
        })) {}
  ~Target() { platform::DestroyMessageTarget(m_hWnd); }
  platform::HWND Handle() const { return m_hWnd; }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<Message> Received() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
  }
  // Polls every 10 ms for at most 500 rounds, about five seconds, and then returns whatever has
  // arrived. A missing message therefore fails the comparison instead of hanging the test.
  std::vector<Message> WaitFor(size_t n) {
    for (int i = 0; i < 500 && Received().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Received();
  }

 private:
  std::mutex m_lock;
  std::vector<Message> m_received;
  platform::HWND m_hWnd;
};

TEST(InterfaceFactory, WindowsReceiveMessagesForTheirKey) {
  struct Case {
    uint32_t nKey;
    BOOL bAlsoToAll;
    size_t nKeyed;  // messages to the window subscribed for key 5
    size_t nPlain;  // messages to the plain window
  };
  // Key 5 matches the keyed window and key 6 matches no window. bAlsoToAll adds the plain window,
  // so {6, 1, 0, 1} reaches only the plain window, once.
  const Case cases[] = {{5, 0, 1, 0}, {5, 1, 1, 1}, {6, 0, 0, 0}, {6, 1, 0, 1}};
  for (bool bSend : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "send " << bSend << " key " << c.nKey << " all " << c.bAlsoToAll);
      Registry registry;
      Target keyed;
      Target plain;
      ASSERT_EQ(registry->AddWindowForKey(IID_Thing, keyed.Handle(), 5), Z_OK);
      ASSERT_EQ(registry->AddWindow(IID_Thing, plain.Handle()), Z_OK);
      // Both windows subscribed before registration, so add-and-attach hands them to the object.
      ASSERT_EQ(registry->AddAndAttachInterface(IID_Thing, new Thing(1, true)), Z_OK);
      if (bSend) {
        // A send is synchronous, so every delivery has happened by the time it returns.
        EXPECT_EQ(registry->SendMessageForKey(IID_Thing, 0x401, 77, c.nKey, c.bAlsoToAll), Z_OK);
      } else {
        EXPECT_EQ(registry->PostMessageForKey(IID_Thing, 0x401, 77, c.nKey, c.bAlsoToAll), Z_OK);
        // Posts are delivered in order: once this marker arrives, so has
        // everything posted before it.
        registry->PostMessage(IID_Thing, 0x402, 0, 0);
        // The plain window waits for one extra message, the marker; with nKeyed of 0, the keyed
        // wait returns at once.
        plain.WaitFor(c.nPlain + 1);
        keyed.WaitFor(c.nKeyed);
      }
      // The key takes wParam's place and 77 moves to lParam: PostMessageForKey(.., 0x401, 77, 5,
      // ..) arrives as {0x401, 5, 77}.
      const Target::Message expected{0x401, c.nKey, 77};
      auto keyedGot = keyed.Received();
      auto plainGot = plain.Received();
      // Drops the marker so only the messages under test are compared.
      if (!bSend) plainGot.pop_back();
      EXPECT_EQ(keyedGot, std::vector<Target::Message>(c.nKeyed, expected));
      EXPECT_EQ(plainGot, std::vector<Target::Message>(c.nPlain, expected));
    }
  }
}

TEST(InterfaceFactory, EventsGoToTheGivenObjectsWindows) {
  Registry registry;
  Target keyed;
  Target plain;
  auto* pThing = new Thing(1, true);
  // The test's own reference keeps the object alive across the calls until the Release at the end.
  pThing->AddRef();
  ASSERT_EQ(pThing->AddWindowForKey(keyed.Handle(), 9), Z_OK);
  ASSERT_EQ(pThing->AddWindow(plain.Handle()), Z_OK);

  // A kNoKey event with bAlsoToAll 1 reaches only the plain window, with wParam 11 unchanged.
  EXPECT_EQ(registry->SendEvent(pThing, 0x500, 11, 22, kNoKey, 1), Z_OK);
  // A key-9 event reaches only the keyed window, with the key 9 in wParam; lParam 22 stays in
  // place.
  EXPECT_EQ(registry->SendEvent(pThing, 0x501, 11, 22, 9, 0), Z_OK);
  // With bAlsoToAll set, both windows receive the key-9 message.
  EXPECT_EQ(registry->SendEvent(pThing, 0x502, 11, 22, 9, 1), Z_OK);
  EXPECT_EQ(keyed.Received(), (std::vector<Target::Message>{{0x501, 9, 22}, {0x502, 9, 22}}));
  EXPECT_EQ(plain.Received(), (std::vector<Target::Message>{{0x500, 11, 22}, {0x502, 9, 22}}));

  EXPECT_EQ(registry->PostEvent(pThing, 0x503, 11, 22, kNoKey, 1), Z_OK);
  // This is the plain window's third message, after 0x500 and 0x502.
  EXPECT_EQ(plain.WaitFor(3).back(), (Target::Message{0x503, 11, 22}));

  auto* pSilent = new Thing(2, false);
  pSilent->AddRef();
  // An object without a window holder, or a null object, cannot take events.
  EXPECT_EQ(registry->SendEvent(pSilent, 0x504, 0, 0, kNoKey, 1), Z_FAIL);
  EXPECT_EQ(registry->PostEvent(nullptr, 0x504, 0, 0, kNoKey, 1), Z_FAIL);
  pSilent->Release();
  pThing->Release();
}

TEST(RegisterInterface, WindowsMustExistAndGoneWindowsAreSkipped) {
  CRegisterInterface holder;
  EXPECT_EQ(holder.AddWindow(nullptr), Z_FAIL);
  auto gone = std::make_unique<Target>();
  const platform::HWND hGone = gone->Handle();
  Target alive;
  ASSERT_EQ(holder.AddWindow(hGone), Z_OK);
  ASSERT_EQ(holder.AddWindow(alive.Handle()), Z_OK);
  gone.reset();
  // Once the target is destroyed, its handle is refused.
  EXPECT_EQ(holder.AddWindow(hGone), Z_FAIL);
  // The destroyed window is still listed, but sending skips it and succeeds, reaching only the
  // live window.
  EXPECT_EQ(holder.SendToWindows(1, 2, 3), Z_OK);
  EXPECT_EQ(alive.Received().size(), 1u);
  EXPECT_EQ(holder.RemoveWindow(alive.Handle()), Z_OK);
  EXPECT_EQ(holder.SendToWindows(1, 2, 3), Z_OK);
  EXPECT_EQ(alive.Received().size(), 1u);
}

// A handler that unsubscribes itself while it is being sent a message.
TEST(RegisterInterface, HandlerMayUnsubscribeDuringSend) {
  CRegisterInterface holder;
  std::vector<platform::HWND> targets;
  int nCalls = 0;
  for (int i = 0; i < 3; ++i) {
    targets.push_back(platform::CreateMessageTarget([&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
      ++nCalls;
      // Each handler removes every window, itself included, while the send is under way.
      for (platform::HWND h : targets) holder.RemoveWindow(h);
      return 0;
    }));
  }
  for (platform::HWND h : targets) holder.AddWindow(h);
  EXPECT_EQ(holder.SendToWindows(1, 0, 0), Z_OK);
  // All three handlers still ran, so a send reaches every window listed when it began.
  EXPECT_EQ(nCalls, 3);
  // The first send removed every window, so the second reaches none.
  EXPECT_EQ(holder.SendToWindows(1, 0, 0), Z_OK);
  EXPECT_EQ(nCalls, 3);
  for (platform::HWND h : targets) platform::DestroyMessageTarget(h);
}

TEST(RegisterInterface, IterationKeepsPositionsUntilItEnds) {
  Sink a, b, c;  // outlive the holder, which releases them
  CRegisterInterface holder;
  for (Sink* p : {&a, &b, &c}) {
    p->AddRef();
    holder.AddSink(p);
  }
  ASSERT_EQ(holder.BeginIteration(), Z_OK);
  EXPECT_EQ(holder.RemoveSink(&a), Z_OK);
  // During an iteration a removal keeps the slot, so the count stays at 3.
  EXPECT_EQ(holder.GetSinkCount(kNoKey), 3u);
  IUnknownInterface* pSink = reinterpret_cast<IUnknownInterface*>(1);
  // A removed slot reads back as null with Z_OK.
  EXPECT_EQ(holder.GetSink(kNoKey, 0, &pSink), Z_OK);
  EXPECT_EQ(pSink, nullptr);
  // Index 2 is still c, returned as a counted reference that the test releases.
  EXPECT_EQ(holder.GetSink(kNoKey, 2, &pSink), Z_OK);
  EXPECT_EQ(pSink, &c);
  pSink->Release();
  EXPECT_EQ(holder.GetSink(kNoKey, 3, &pSink), Z_FAIL);
  // Ending the iteration compacts the list to 2. A second end has no matching begin and fails.
  // Sink a is back to the test's single reference.
  EXPECT_EQ(holder.EndIteration(), Z_OK);
  EXPECT_EQ(holder.EndIteration(), Z_FAIL);
  EXPECT_EQ(holder.GetSinkCount(kNoKey), 2u);
  EXPECT_EQ(a.Count(), 1);
}

// Registrations, lookups and subscriptions from several threads at once,
// on shared and separate identifiers. Run under ThreadSanitizer.
TEST(InterfaceFactory, ConcurrentUseKeepsCountsRight) {
  Sink sink;
  sink.AddRef();
  Registry registry;
  auto* pShared = new Thing(99, true);
  pShared->AddRef();
  ASSERT_EQ(registry->AddInterface(IID_Thing, pShared), Z_OK);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> nFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own item ID, so every AddInterfaceByID must succeed; a failure means
      // the previous round's removal had not taken effect.
      const auto nID = static_cast<uint32_t>(t);
      // A per-thread identifier, 0x1000 plus the thread number, keeps the add, attach and remove
      // steps from colliding across threads.
      const GUID iidOwn{0x1000u + nID, 0, 0, {}};
      for (int i = 0; i < kRounds; ++i) {
        IThing* pView = Query(registry.p);
        if (pView == nullptr || pView->Value() != 99) ++nFailures;
        if (pView != nullptr) pView->Release();
        if (registry->AddInterfaceByID(IID_Thing, new Thing(i), nID) != Z_OK) ++nFailures;
        IThing* pItem = QueryByID(registry.p, nID);
        if (pItem == nullptr || pItem->Value() != i) ++nFailures;
        if (pItem != nullptr) pItem->Release();
        registry->RemoveInterfaceByID(IID_Thing, nID);
        registry->AddSink(IID_Thing, &sink);
        registry->RemoveSink(IID_Thing, &sink);
        registry->AddSink(iidOwn, &sink);
        // The sink waiting on iidOwn is handed to the new object, and RemoveInterface then
        // releases the object along with the sink's reference.
        registry->AddAndAttachInterface(iidOwn, new Thing(i, true, nullptr, iidOwn));
        registry->RemoveInterface(iidOwn);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nFailures.load(), 0);
  // At the end the sink holds only the test's reference, pShared holds the test's and the
  // registry's (2), and no sinks are left on pShared.
  EXPECT_EQ(sink.Count(), 1);
  EXPECT_EQ(pShared->Count(), 2);
  EXPECT_EQ(pShared->GetSinkCount(kNoKey), 0u);
  pShared->Release();
}

}  // namespace
}  // namespace zop
