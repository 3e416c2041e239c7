// The two-way channel between the plug-in and the zopster host: answers find
// their callers whatever the order and whoever reads the socket, one-way
// messages arrive in order on the channel's thread, a frame cut by a
// caller's deadline is finished by the next reader, and a peer that goes,
// does not answer or sends garbage never leaves a caller waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isolation/channel.h"
#include "platform/framed_socket.h"
#include "platform/text.h"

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

std::string Frame(const Message& m) {
  const std::string payload = ipc::Serialize(m);
  const auto n = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 24)};
  return std::string(header, 4) + payload;
}

void WriteRaw(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The next request the raw peer reads, and the answer to it as a frame.
Message ReadRequest(int fd) {
  std::string payload;
  EXPECT_EQ(platform::ReadFrame(fd, 1 << 20, payload, 5000), platform::FrameStatus::Ok);
  return ipc::Parse(payload).value_or(Message{});
}
std::string AnswerFrame(const Message& request, std::u16string_view n) {
  return Frame(Message::ResponseTo(request).Text("CallId", request.GetText("CallId")).Text("n", std::u16string(n)));
}

// What a channel's handler received, with the thread it ran on, and whether
// (and after how many messages) the channel said it closed.
struct Inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::u16string> notes;
  std::vector<std::thread::id> threads;
  int closedAfter = -1;

  Channel::Handler Handler() {
    return [this](Message m) {
      std::lock_guard guard(lock);
      notes.push_back(m.GetText("n").value_or(u""));
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  Channel::ClosedHandler Closed() {
    return [this] {
      std::lock_guard guard(lock);
      closedAfter = static_cast<int>(notes.size());
      changed.notify_all();
    };
  }
  bool WaitFor(size_t nNotes) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return notes.size() >= nNotes; });
  }
  bool WaitClosed() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return closedAfter >= 0; });
  }
};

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

// A caller reads the socket itself while it waits; what it reads that is not
// its answer still reaches the handler, in order, on the channel's thread.
TEST(Channel, OneWayMessagesReadByACallerReachTheHandlerInOrderOnTheChannelsThread) {
  Pair pair;
  Inbox inbox;
  Channel client(std::move(pair.a), inbox.Handler(), {});
  ASSERT_TRUE(client.Start());
  std::thread peer([&] {
    const Message request = ReadRequest(pair.b.get());
    // Notes before and after the answer, all in one write: whoever reads gets
    // them together.
    WriteRaw(pair.b.get(), Frame(Op("Note").Text("n", u"1")) + Frame(Op("Note").Text("n", u"2")) +
                               AnswerFrame(request, u"answer") + Frame(Op("Note").Text("n", u"3")));
  });
  const std::optional<Message> answer = client.Call(Op("Echo"), 5000);
  peer.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetText("n"), u"answer");
  ASSERT_TRUE(inbox.WaitFor(3));
  std::lock_guard guard(inbox.lock);
  EXPECT_EQ(inbox.notes, (std::vector<std::u16string>{u"1", u"2", u"3"}));
  for (const std::thread::id& id : inbox.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, inbox.threads.front());
  }
}

// A caller whose time runs out in the middle of a frame leaves the rest to
// the next reader: nothing is lost and the stream stays in step.
TEST(Channel, AFrameCutByACallersDeadlineIsFinishedByTheNextReader) {
  Pair pair;
  Inbox inbox;
  Channel client(std::move(pair.a), inbox.Handler(), {});
  ASSERT_TRUE(client.Start());

  std::thread first([&] {
    Channel::Failure failure = Channel::Failure::None;
    EXPECT_FALSE(client.Call(Op("Echo"), 150, &failure));
    EXPECT_EQ(failure, Channel::Failure::TimedOut);
  });
  ReadRequest(pair.b.get());
  const std::string note = Frame(Op("Note").Text("n", std::u16string(3000, u'x')));
  WriteRaw(pair.b.get(), note.substr(0, 2));  // half a length
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WriteRaw(pair.b.get(), note.substr(2, 1000));
  first.join();  // gave up with the frame half read
  WriteRaw(pair.b.get(), note.substr(1002));
  ASSERT_TRUE(inbox.WaitFor(1));

  // A later call's answer, sent in two pieces, is whole.
  std::thread peer([&] {
    const std::string answer = AnswerFrame(ReadRequest(pair.b.get()), std::u16string(200000, u'y'));
    WriteRaw(pair.b.get(), answer.substr(0, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WriteRaw(pair.b.get(), answer.substr(7));
  });
  const std::optional<Message> answer = client.Call(Op("Echo"), 5000);
  peer.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetText("n"), std::u16string(200000, u'y'));
  std::lock_guard guard(inbox.lock);
  EXPECT_EQ(inbox.notes, (std::vector<std::u16string>{std::u16string(3000, u'x')}));
}

// A handler may call the peer and get the answer, although the channel's
// thread, the one that would read it otherwise, is busy running the handler.
TEST(Channel, AHandlerThatCallsThePeerGetsItsAnswer) {
  Pair pair;
  Channel* serverPtr = nullptr;
  Channel* clientPtr = nullptr;
  Channel server(std::move(pair.b),
                 [&](Message m) {
                   std::optional<Message> inner = serverPtr->Call(Op("Inner"), 3000);
                   serverPtr->Reply(m, Message::ResponseTo(m).Text("n", inner ? inner->GetText("n") : u"none"));
                 },
                 {});
  Channel client(std::move(pair.a),
                 [&](Message m) { clientPtr->Reply(m, Message::ResponseTo(m).Text("n", u"inner answer")); }, {});
  serverPtr = &server;
  clientPtr = &client;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.Start());
  const std::optional<Message> answer = client.Call(Op("Outer"), 10000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetText("n"), u"inner answer");
}

// A peer that sends what cannot be read ends the connection: the waiting
// caller fails at once, and the handler has everything read before it when
// the channel says it closed.
TEST(Channel, UnreadableInputEndsTheConnectionAfterWhatCameBefore) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string tooLong = {'\xff', '\xff', '\xff', '\x7f'};
  const std::string notAnEnvelope = std::string("\x05\0\0\0", 4) + "hello";
  for (const Case& c : {Case{"a length over the limit", tooLong}, Case{"a frame that is no envelope", notAnEnvelope}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    Inbox inbox;
    Channel client(std::move(pair.a), inbox.Handler(), inbox.Closed());
    ASSERT_TRUE(client.Start());
    std::thread peer([&] {
      ReadRequest(pair.b.get());
      WriteRaw(pair.b.get(), Frame(Op("Note").Text("n", u"before")) + c.bytes);
    });
    Channel::Failure failure = Channel::Failure::None;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Call(Op("Echo"), 10000, &failure));
    EXPECT_EQ(failure, Channel::Failure::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    peer.join();
    ASSERT_TRUE(inbox.WaitClosed());
    std::lock_guard guard(inbox.lock);
    EXPECT_EQ(inbox.notes, (std::vector<std::u16string>{u"before"}));
    EXPECT_EQ(inbox.closedAfter, 1);
  }
}

// With two channel threads a handler that does not return (a zopster that
// loops) does not stop the other requests: the second thread reads and
// answers them.
TEST(Channel, ASecondChannelThreadServesWhileTheFirstIsStuckInAHandler) {
  Pair pair;
  std::mutex lock;
  std::condition_variable released;
  bool bRelease = false, bSlowEntered = false;
  Channel* serverPtr = nullptr;
  Channel server(
      std::move(pair.b),
      [&](Message m) {
        if (m.strBody == "Slow") {
          std::unique_lock guard(lock);
          bSlowEntered = true;
          released.notify_all();
          released.wait(guard, [&] { return bRelease; });
        }
        serverPtr->Reply(m, Message::ResponseTo(m).Text("n", platform::FromUtf8(m.strBody)));
      },
      {}, 2);
  serverPtr = &server;
  Channel client(std::move(pair.a), {}, {});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.Start());

  std::thread slow([&] {
    const std::optional<Message> answer = client.Call(Op("Slow"), 20000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetText("n"), u"Slow");
  });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(released.wait_for(guard, std::chrono::seconds(5), [&] { return bSlowEntered; }));
  }
  for (int i = 0; i < 3; ++i) {
    const std::optional<Message> answer = client.Call(Op("Fast"), 5000);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->GetText("n"), u"Fast");
  }
  {
    std::lock_guard guard(lock);
    bRelease = true;
  }
  released.notify_all();
  slow.join();
}

// Shutting the channel down ends a call that is waiting, whoever reads.
TEST(Channel, ShutdownEndsAWaitingCall) {
  Pair pair;
  Channel client(std::move(pair.a), {}, {});
  ASSERT_TRUE(client.Start());
  std::thread stopper([&] {
    ReadRequest(pair.b.get());
    client.Shutdown();
  });
  Channel::Failure failure = Channel::Failure::None;
  EXPECT_FALSE(client.Call(Op("Echo"), 10000, &failure));
  EXPECT_EQ(failure, Channel::Failure::Closed);
  stopper.join();
}

// Many callers at once, in runs and with pauses (so that the reading turn
// passes between callers and the channel's thread), while the peer sends
// one-way messages between the answers: every answer reaches its caller and
// the one-way messages keep their order.
TEST(Channel, ManyCallersWithOneWayTrafficBetween) {
  Pair pair;
  Inbox inbox;
  std::atomic<int> sent{0};
  Channel* serverPtr = nullptr;
  Channel server(std::move(pair.b),
                 [&](Message m) {
                   serverPtr->Reply(m, Message::ResponseTo(m).Text("n", m.GetText("n")));
                   const std::string n = std::to_string(sent++);
                   serverPtr->Send(Op("Note").Text("n", std::u16string(n.begin(), n.end())));
                 },
                 {});
  serverPtr = &server;
  Channel client(std::move(pair.a), inbox.Handler(), {});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.Start());

  constexpr int kThreads = 6, kCalls = 150;
  std::atomic<int> matched{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string n = std::to_string(t) + "." + std::to_string(i);
        const std::u16string text(n.begin(), n.end());
        std::optional<Message> answer = client.Call(Op("Echo").Text("n", text), 5000);
        if (answer && answer->GetText("n") == text) ++matched;
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(matched, kThreads * kCalls);
  ASSERT_TRUE(inbox.WaitFor(kThreads * kCalls));
  std::lock_guard guard(inbox.lock);
  for (int i = 0; i < kThreads * kCalls; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(inbox.notes[i], std::u16string(n.begin(), n.end())) << i;
  }
}

}  // namespace
}  // namespace zop::isolation
