// The two-way channel between the plug-in and the zopster host: answers find
// their callers whatever the order, one-way messages arrive in order, and a
// peer that goes or does not answer never leaves a caller waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "isolation/channel.h"

namespace zop::isolation {
namespace {

using ipc::Message;

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  UniqueFd a, b;
};

Message Op(const char* name) { return Message::Request("Test", name); }

TEST(Channel, ConcurrentCallsGetTheirOwnAnswersAndOneWayMessagesKeepTheirOrder) {
  Pair pair;
  std::mutex lock;
  std::vector<std::u16string> oneWay;
  Channel* serverPtr = nullptr;
  // The server answers each call with its own parameter, the later calls
  // first: answers arrive out of order.
  std::vector<Message> held;
  Channel server(std::move(pair.b),
                 [&](Message m) {
                   std::lock_guard guard(lock);
                   if (!Channel::IsRequest(m)) return oneWay.push_back(m.GetText("n").value_or(u""));
                   held.push_back(std::move(m));
                   if (held.size() == 3) {
                     for (auto it = held.rbegin(); it != held.rend(); ++it) {
                       serverPtr->Reply(*it, Message::ResponseTo(*it).Text("n", it->GetText("n")));
                     }
                   }
                 },
                 {});
  serverPtr = &server;
  Channel client(std::move(pair.a), {}, {});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.Start());

  for (const char16_t* n : {u"1", u"2", u"3"}) client.Send(Op("Note").Text("n", n));
  std::vector<std::thread> callers;
  std::atomic<int> matched{0};
  for (const char16_t* n : {u"a", u"b", u"c"}) {
    callers.emplace_back([&, n] {
      std::optional<Message> answer = client.Call(Op("Echo").Text("n", n), 5000);
      if (answer && answer->GetText("n") == std::u16string(n)) ++matched;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(matched, 3);
  std::lock_guard guard(lock);
  EXPECT_EQ(oneWay, (std::vector<std::u16string>{u"1", u"2", u"3"}));
}

TEST(Channel, ACallFailsWhenThePeerGoesOrDoesNotAnswerInTime) {
  Pair pair;
  auto server = std::make_unique<Channel>(
      std::move(pair.b), [](Message) {}, [] {});
  Channel client(std::move(pair.a), {}, {});
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(client.Start());

  Channel::Failure failure = Channel::Failure::None;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Call(Op("Echo"), 100, &failure));
  EXPECT_EQ(failure, Channel::Failure::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Asked again while waiting: keep waiting, then give up.
  int asked = 0;
  EXPECT_FALSE(client.Call(Op("Echo"), 50, &failure, [&] { return ++asked < 3; }));
  EXPECT_EQ(asked, 3);

  std::thread waiter([&] {
    Channel::Failure f = Channel::Failure::None;
    EXPECT_FALSE(client.Call(Op("Echo"), 10000, &f));
    EXPECT_EQ(f, Channel::Failure::Closed);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.reset();  // the peer goes: the waiting call ends at once
  waiter.join();
  EXPECT_FALSE(client.Call(Op("Echo"), 10000, &failure));
  EXPECT_EQ(failure, Channel::Failure::NotSent);
}

}  // namespace
}  // namespace zop::isolation
