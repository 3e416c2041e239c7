// The local transport: envelopes, addresses, frames, the service and its
// clients, the per-user rules, and the named event across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "ipc/event.h"
#include "ipc/helper_call.h"
#include "ipc/message.h"
#include "ipc/transport.h"
#include "tests/common/files.h"

namespace zop::ipc {
namespace {

// The address most tests serve and call; the test maps it to zopinterfaceserver.sock in the test's
// own runtime folder.
constexpr char kAddress[] = "net.pipe://localhost/ZOPInterfaceServer";

// Every test gets a runtime folder of its own.
class Ipc : public ::testing::Test {
 protected:
  // Every socket and event path below is built from this folder, so an empty path stops the test
  // here.
  void SetUp() override { ASSERT_FALSE(m_folder.Path().empty()); }
  test::IpcFolder m_folder;
  // Declared after m_folder on purpose: members are initialized in declaration order, so the
  // folder exists before this reference is bound to its path.
  const std::string& m_strFolder = m_folder.Path();
};

// Answers any request with its response form and the same parameters, so a caller can check what
// travelled both ways.
Message Echo(const Message& request) {
  Message answer = Message::ResponseTo(request);
  answer.params = request.params;
  return answer;
}

// A connected raw socket to the address, for writing frames by hand.
int RawConnect(const char* pAddress) {
  // An address that maps to no socket path gives -1 before any socket is opened.
  const auto path = SocketPathOf(pAddress);
  if (!path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy writes no terminator; the zero-initialized address supplies the NUL after the path.
  path->copy(address.sun_path, path->size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Length header and payload, as WriteFrame sends them.
std::string Frame(const std::string& payload) {
  // Four bytes, least significant first, then the payload: a 16-byte payload is preceded by 10 00
  // 00 00.
  const auto n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)} +
         payload;
}

// True when the peer closed the connection within two seconds.
bool PeerCloses(int fd) {
  std::string payload;
  // Any other status counts as not closed, a timeout after 2000 ms included.
  return ReadFrame(fd, kServiceFrameLimit, payload, 2000) == FrameStatus::Closed;
}

TEST(IpcMessage, EnvelopesRoundTripEveryText) {
  Message request = Message::Request("IZOPInterface", "HandleCaptcha");
  // Values at the edges: a UInt above the signed range, a negative Int, a null text, an empty
  // text, control characters and a surrogate pair.
  request.UInt("DownloadID", 4000000000u)
      .Text("ImagePath", u"a&b<c>\"d\" 'e'\r\n\tend \u00e9\u4e2d\U0001F600")
      .Text("Code", nullptr)
      .Text("Empty", u"")
      .Text("Controls", u"\x01\x1f\r")
      .Bool("bEnableReloadImage", true)
      .Int("TimeToRetry", -60);
  const std::string xml = Serialize(request);
  // An XML parser normalises a raw CR to LF, so a literal one could not come back unchanged.
  EXPECT_EQ(xml.find('\r'), std::string::npos) << "carriage returns travel as references";
  const auto parsed = Parse(xml);
  ASSERT_TRUE(parsed);
  // The action is the tempuri.org prefix, the contract and the operation; the body element is the
  // operation alone.
  EXPECT_EQ(parsed->strAction, "http://tempuri.org/IZOPInterface/HandleCaptcha");
  EXPECT_EQ(parsed->strBody, "HandleCaptcha");
  EXPECT_EQ(parsed->params, request.params);
  EXPECT_EQ(parsed->GetUInt("DownloadID"), 4000000000u);
  EXPECT_EQ(parsed->GetInt("TimeToRetry"), -60);
  EXPECT_EQ(parsed->GetBool("bEnableReloadImage"), true);
  // A null text comes back as nullopt, unlike the empty text, which keeps its value.
  EXPECT_EQ(parsed->GetText("Code"), std::nullopt);
  // Getters are typed: a text, or a negative number, read as UInt gives nullopt rather than a
  // conversion.
  EXPECT_EQ(parsed->GetUInt("ImagePath"), std::nullopt);
  EXPECT_EQ(parsed->GetUInt("TimeToRetry"), std::nullopt);

  // The response form appends Response to both the action and the body name.
  const Message answer = Message::ResponseTo(*parsed);
  EXPECT_EQ(answer.strAction, "http://tempuri.org/IZOPInterface/HandleCaptchaResponse");
  EXPECT_EQ(answer.strBody, "HandleCaptchaResponse");
}

// Texts built from the characters an escaper gets wrong come back unchanged.
TEST(IpcMessage, RandomTextsSurviveTheEnvelope) {
  // Already-escaped forms such as &amp; and &#13; catch an escaper that unescapes too eagerly or
  // skips what looks escaped.
  const std::u16string pieces[] = {u"&",    u"<",  u">",      u"\"",     u"'",         u"\r",    u"\n",
                                   u"\r\n", u"\t", u"\x01",   u"\x1f",   u"]]>",       u"&amp;", u"&#13;",
                                   u" ",    u"a",  u"\u00e9", u"\u4e2d", u"\U0001F600"};
  // A fixed seed gives the same 2000 texts on every run, so a failure can be reproduced.
  std::mt19937 random(20261212);
  for (int i = 0; i < 2000; ++i) {
    std::u16string text;
    // Between 0 and 11 pieces, so the empty text is among the cases.
    const size_t nPieces = random() % 12;
    for (size_t k = 0; k < nPieces; ++k) text += pieces[random() % std::size(pieces)];
    Message m = Message::Request("IZOPInterface", "TraceLog");
    m.Text("p", text);
    const auto parsed = Parse(Serialize(m));
    // The serialized envelope is printed on failure to show what the escaper produced.
    ASSERT_TRUE(parsed) << Serialize(m);
    ASSERT_EQ(parsed->GetText("p"), text) << Serialize(m);
  }
}

// A NUL has no form in XML: it travels as U+FFFD, wherever it stands, and
// the texts around it are kept.
TEST(IpcMessage, NulCharactersTravelAsReplacementCharacters) {
  const struct {
    std::u16string sent, received;
  } cases[] = {
      {std::u16string(u"\0", 1), u"\uFFFD"},
      {std::u16string(u"a\0b&\0", 5), u"a\uFFFDb&\uFFFD"},
      {std::u16string(u"\0\0<", 3), u"\uFFFD\uFFFD<"},
  };
  // Each NUL is replaced one for one; the neighbouring characters, an ampersand and a less-than
  // sign among them, keep their escaping.
  for (const auto& c : cases) {
    Message m = Message::Request("IZOPInterface", "TraceLog");
    m.Text("p", c.sent);
    const auto parsed = Parse(Serialize(m));
    ASSERT_TRUE(parsed) << Serialize(m);
    EXPECT_EQ(parsed->GetText("p"), c.received) << Serialize(m);
  }
}

TEST(IpcMessage, MalformedEnvelopesAreRefused) {
  const char* const cases[] = {
      "",
      "not xml",
      "<Envelope Action=\"a\"><Op><P>1</P></Op>",                // unterminated
      "<Other Action=\"a\"><Op/></Other>",                       // wrong root
      "<Envelope><Op/></Envelope>",                              // no action
      "<Envelope Action=\"a\"/>",                                // no body
      "<Envelope Action=\"a\"><Op/><Op/></Envelope>",            // two bodies
      "<Envelope Action=\"a\"><Op><P><Q/></P></Op></Envelope>",  // nested parameter
      "<Envelope Action=\"a\"><Op>text</Op></Envelope>",         // text in the body
  };
  // An empty or null result from Parse means the envelope was refused.
  for (const char* p : cases) EXPECT_FALSE(Parse(p)) << p;
  // An XML declaration before the root and a CDATA section in a parameter are both accepted.
  EXPECT_TRUE(Parse("<?xml version=\"1.0\"?><Envelope Action=\"a\"><Op><P><![CDATA[x]]></P></Op></Envelope>"));
  // An indenting writer: white space between elements is not content.
  const auto indented = Parse("<Envelope Action=\"a\">\n <Op>\n  <P> </P>\n  <Q>1</Q>\n </Op>\n</Envelope>\n");
  ASSERT_TRUE(indented);
  // White space that is a parameter's whole value is kept, while white space between elements is
  // dropped.
  EXPECT_EQ(indented->GetText("P"), u" ");
  EXPECT_EQ(indented->GetText("Q"), u"1");
  // A body holding only white space counts as an empty body, not as text in the body.
  EXPECT_TRUE(Parse("<Envelope Action=\"a\"> <Op> </Op> </Envelope>"));
}

TEST_F(Ipc, AddressesMapToSocketsInThePrivateFolder) {
  const struct {
    const char* pAddress;
    std::optional<std::string> name;
  } cases[] = {
      {"net.pipe://localhost/ZOPInterfaceServer", "zopinterfaceserver"},
      {"NET.PIPE://LocalHost/6f1c2d3e-0000-4a4a-8b8b-0123456789ab", "6f1c2d3e-0000-4a4a-8b8b-0123456789ab"},
      {"net.pipe://localhost/", std::nullopt},
      {"net.pipe://localhost/a/b", std::nullopt},
      {"net.pipe://localhost/..", std::nullopt},
      {"net.pipe://localhost/.hidden", std::nullopt},
      {"net.pipe://otherhost/x", std::nullopt},
      {"http://localhost:8000/ZOPInterfaceServer", std::nullopt},
  };
  // The scheme and host compare without case and the name is lowercased; empty, nested or dot-led
  // names, other hosts and other schemes give no name.
  for (const auto& c : cases) EXPECT_EQ(PipeNameOf(c.pAddress), c.name) << c.pAddress;
  EXPECT_EQ(SocketPathOf(kAddress), m_strFolder + "/zopinterfaceserver.sock");

  // A folder others can enter is not used.
  ASSERT_EQ(::chmod(m_strFolder.c_str(), 0755), 0);
  int nError = 0;
  // The refusal comes back as nullopt, with the reason in the optional error out parameter.
  EXPECT_EQ(RuntimeFolder(&nError), std::nullopt);
  EXPECT_EQ(nError, EACCES);
  // Opening a server fails as well while the folder is refused.
  EXPECT_EQ(Server::Open(kAddress, Echo), nullptr);

  // A missing folder is made private.
  const std::string strNew = m_strFolder + "/new";
  ::setenv("ZOP_IPC_DIR", strNew.c_str(), 1);
  ASSERT_EQ(::chmod(m_strFolder.c_str(), 0700), 0);
  EXPECT_EQ(RuntimeFolder(), strNew);
  struct stat st {};
  ASSERT_EQ(::stat(strNew.c_str(), &st), 0);
  // Only the permission bits are compared: the new folder must be exactly owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(IpcPeer, OnlyTheSameUserPasses) {
  EXPECT_TRUE(IsSameUser(1000, 1000));
  // User 0 is refused like any other different user.
  EXPECT_FALSE(IsSameUser(0, 1000));
  EXPECT_FALSE(IsSameUser(1001, 1000));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both ends of a socket pair belong to this process, so the peer is the same user.
  EXPECT_TRUE(PeerIsSameUser(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  // An invalid descriptor is refused, not treated as the same user.
  EXPECT_FALSE(PeerIsSameUser(-1));
}

// The length is judged before any byte of the payload is read or allocated:
// a frame one byte over the limit is refused at once although its payload
// never comes; one at the limit is read.
TEST(IpcFrame, LengthIsJudgedBeforeThePayload) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Read least significant first this announces 0xFFFFFFF0 bytes; no payload follows, so a reader
  // that waited for it would time out instead of returning TooLarge.
  const unsigned char huge[4] = {0xF0, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(::write(fds[0], huge, 4), 4);
  std::string payload;
  EXPECT_EQ(ReadFrame(fds[1], kServiceFrameLimit, payload, 5000), FrameStatus::TooLarge);
  // A refused frame leaves the output untouched.
  EXPECT_TRUE(payload.empty());

  const std::string atLimit(16, 'x');
  ASSERT_TRUE(WriteFrame(fds[0], atLimit));
  // The limit is inclusive: 16 bytes against a limit of 16 is read.
  EXPECT_EQ(ReadFrame(fds[1], 16, payload, 5000), FrameStatus::Ok);
  EXPECT_EQ(payload, atLimit);
  // Nothing is left on the socket, so a 50 ms wait ends in TimedOut.
  EXPECT_EQ(ReadFrame(fds[1], 16, payload, 50), FrameStatus::TimedOut);
  ASSERT_TRUE(WriteFrame(fds[0], atLimit));
  // The same 16-byte frame against a limit of 15 is refused.
  EXPECT_EQ(ReadFrame(fds[1], 15, payload, 5000), FrameStatus::TooLarge);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(Ipc, RequestReplyAndOneWayCallsRoundTrip) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> heard;
  // The handler records each body under the lock before notifying; returning nullopt for the
  // one-way operation sends no reply.
  auto server = Server::Open(kAddress, [&](const Message& request) -> std::optional<Message> {
    {
      std::lock_guard<std::mutex> guard(lock);
      heard.push_back(request.strBody);
    }
    changed.notify_all();
    if (request.strBody == "InvokeZopsterAsync") return std::nullopt;
    return Echo(request);
  });
  ASSERT_NE(server, nullptr);
  auto client = Client::Connect(kAddress);
  ASSERT_NE(client, nullptr);

  Message request = Message::Request("IZopsterInterface", "InvokeZopster");
  request.Text("ZopsterName", u"Site").Text("Result", u"");
  const auto answer = client->Call(request, 5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->strAction, "http://tempuri.org/IZopsterInterface/InvokeZopsterResponse");
  EXPECT_EQ(answer->GetText("ZopsterName"), u"Site");

  EXPECT_TRUE(client->Send(Message::Request("IZopsterInterface", "InvokeZopsterAsync")));
  // A reply to the one-way send would have been read here as this call's answer.
  EXPECT_TRUE(client->Call(request, 5000));  // the one-way call left nothing to read
  std::unique_lock<std::mutex> guard(lock);
  // Waits up to five seconds, since Send returns before the server has handled the one-way
  // request.
  EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return heard.size() == 3; }));
  // The order shows one connection's requests handled in the order they were sent.
  EXPECT_EQ(heard, (std::vector<std::string>{"InvokeZopster", "InvokeZopsterAsync", "InvokeZopster"}));
}

// Two calls in progress at the same time: each connection has its thread.
TEST_F(Ipc, CallsOfSeveralClientsRunAtOnce) {
  std::mutex lock;
  std::condition_variable changed;
  int nInside = 0;
  auto server = Server::Open(kAddress, [&](const Message& request) -> std::optional<Message> {
    std::unique_lock<std::mutex> guard(lock);
    ++nInside;
    changed.notify_all();
    // Each call waits until two are inside at once; served one at a time, the first would give up
    // after five seconds and send no answer.
    if (!changed.wait_for(guard, std::chrono::seconds(5), [&] { return nInside >= 2; })) return std::nullopt;
    return Echo(request);
  });
  ASSERT_NE(server, nullptr);
  std::atomic<int> nAnswered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      // Each thread makes its own client, and so its own connection.
      auto client = Client::Connect(kAddress);
      if (client && client->Call(Message::Request("IZOPInterface", "TraceLog"), 5000)) ++nAnswered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(nAnswered.load(), 2);
}

// Bad input ends its own connection only; a client connected before goes on.
TEST_F(Ipc, BadFramesCloseOnlyTheirConnection) {
  auto server = Server::Open(kAddress, [](const Message& request) -> std::optional<Message> {
    if (request.strBody == "Throw") throw std::runtime_error("handler failure");
    return Echo(request);
  });
  ASSERT_NE(server, nullptr);
  auto bystander = Client::Connect(kAddress);
  ASSERT_NE(bystander, nullptr);

  // The explicit length of 4 keeps the embedded NUL bytes, which a plain literal would cut off.
  const std::string oversize = std::string("\x01\x00\x10\x00", 4);  // 1 048 577 bytes announced
  const struct {
    const char* pWhat;
    std::string bytes;
  } cases[] = {
      {"oversize length", oversize},
      {"malformed envelope", Frame("<notxml/")},
      {"handler throws", Frame(Serialize(Message::Request("IZOPInterface", "Throw")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pWhat);
    const int fd = RawConnect(kAddress);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(PeerCloses(fd));
    ::close(fd);
    // After each bad connection is closed, the earlier client still gets its answer.
    EXPECT_TRUE(bystander->Call(Message::Request("IZOPInterface", "TraceLog"), 5000));
  }
}

TEST_F(Ipc, AnswersOverTheClientsLimitOrLateBreakTheClient) {
  auto server = Server::Open(kAddress, [](const Message& request) -> std::optional<Message> {
    Message answer = Message::ResponseTo(request);
    // A 70000-character result, larger than a client accepts without its own limit.
    if (request.strBody == "Big") answer.Text("Result", std::u16string(70000, u'r'));
    // Longer than the 100 ms the calls below allow.
    if (request.strBody == "Slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return answer;
  });
  ASSERT_NE(server, nullptr);
  for (const char* pOperation : {"Big", "Slow"}) {
    SCOPED_TRACE(pOperation);
    // The lowercase form of the address reaches the same server.
    auto client = Client::Connect("net.pipe://localhost/zopinterfaceserver");
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->Call(Message::Request("IZopsterInterface", pOperation), 100));
    EXPECT_TRUE(client->IsBroken());
    // Once broken, a client fails later calls too, even with a long timeout.
    EXPECT_FALSE(client->Call(Message::Request("IZopsterInterface", "Small"), 5000));
  }
  // Giving the client the service's frame limit lets the large answer through.
  auto client = Client::Connect(kAddress, nullptr, kServiceFrameLimit);
  ASSERT_NE(client, nullptr);
  const auto big = client->Call(Message::Request("IZopsterInterface", "Big"), 5000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->GetText("Result")->size(), 70000u);
}

// A child process serves the address: a second server fails while it lives,
// and its socket file is taken over once it has died without cleaning up.
TEST_F(Ipc, LiveAddressIsRefusedAndAStaleOneReclaimed) {
  int ready[2];
  // The pipe lets the child report whether its server opened.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child serves until killed; _exit leaves without running the parent's test teardown in the
  // child.
  if (child == 0) {
    auto server = Server::Open(kAddress, Echo);
    const char c = server ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  int nError = 0;
  EXPECT_EQ(Server::Open(kAddress, Echo, &nError), nullptr);
  // While the child lives, its address is refused with EADDRINUSE.
  EXPECT_EQ(nError, EADDRINUSE);
  auto toChild = Client::Connect(kAddress);
  ASSERT_NE(toChild, nullptr);
  EXPECT_TRUE(toChild->Call(Message::Request("IZOPInterface", "TraceLog"), 5000));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::string strSocket = *SocketPathOf(kAddress);
  // The socket file is left behind, with nobody listening.
  EXPECT_TRUE(std::filesystem::exists(strSocket));
  // The stale file is taken over by a new server.
  auto server = Server::Open(kAddress, Echo, &nError);
  ASSERT_NE(server, nullptr) << "error " << nError;
  EXPECT_EQ(Server::Open(kAddress, Echo, &nError), nullptr);  // in the same process too
  auto client = Client::Connect(kAddress);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Call(Message::Request("IZOPInterface", "TraceLog"), 5000));
  // Destroying the server removes its socket file.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(strSocket));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(Ipc, NamedEventIsSeenAcrossProcesses) {
  const std::string strName = "6f1c2d3e-0000-4a4a-8b8b-0123456789ab";
  // The first open of the name creates the event, unset.
  auto event = NamedEvent::CreateOrOpen(strName);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event->WasCreated());
  EXPECT_FALSE(event->Wait(50));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The delay lets the parent be inside Wait when the child sets the event.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto opened = NamedEvent::CreateOrOpen(strName, true);  // exists: keeps its state
    // The child reports through its exit status that it opened the existing, still unset event and
    // set it.
    const bool bOk = opened && !opened->WasCreated() && !opened->IsSet() && opened->Set();
    ::_exit(bOk ? 0 : 1);
  }
  EXPECT_TRUE(event->Wait(5000));
  int nStatus = -1;
  ::waitpid(child, &nStatus, 0);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);

  // Manual reset: it stays set for every waiter until reset.
  EXPECT_TRUE(event->Wait(0));
  // A fresh handle to the same name sees the event set as well.
  EXPECT_TRUE(NamedEvent::CreateOrOpen(strName)->Wait(0));
  EXPECT_TRUE(event->Reset());
  EXPECT_FALSE(event->Wait(20));
  // Removing the event leaves the folder empty, so it left no other files behind.
  NamedEvent::Remove(strName);
  EXPECT_TRUE(std::filesystem::is_empty(m_strFolder));
  // A name with path parts is refused.
  EXPECT_EQ(NamedEvent::CreateOrOpen("../escape"), nullptr);
}

// A stand-in helper: serves IZopsterInterface at the GUID address and then
// sets the readiness event, as a helper process does.
class FakeHelper {
 public:
  // With bAnnounce false the server runs but the readiness event is never set, as for a helper
  // that has not reported ready.
  FakeHelper(const std::string& strGuid, Server::Handler handler, bool bAnnounce = true) {
    m_server = Server::Open(HelperAddress(strGuid), std::move(handler));
    if (bAnnounce) NamedEvent::CreateOrOpen(strGuid)->Set();
  }
  bool IsServing() const { return m_server != nullptr; }

 private:
  std::unique_ptr<Server> m_server;
};

TEST_F(Ipc, HelperCallsEndAsTheHelperAnswers) {
  std::mutex lock;
  std::vector<Message> heard;
  // Builds a handler for one mode; the mode is copied into the handler so it outlives the pointer
  // it came from.
  const auto Helper = [&](const char* pMode) {
    return [&, strMode = std::string(pMode)](const Message& request) -> std::optional<Message> {
      {
        std::lock_guard<std::mutex> guard(lock);
        heard.push_back(request);
      }
      // The one-way operation is recorded but never answered.
      if (request.strBody == "InvokeZopsterAsync") return std::nullopt;
      Message answer = Message::ResponseTo(request);
      if (strMode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // The fault mode answers with a fault message carrying the error text.
      if (strMode == "fault") return Message::Fault(u"no such zopster");
      answer.Int("InvokeZopsterResult", 0);
      answer.Text("Result", strMode == "big" ? std::u16string(70000, u'r') : u"<Account/>");
      return answer;
    };
  };
  const struct {
    const char* pMode;
    bool bAsync;
    bool bServe;
    bool bAnnounce;
    HelperOutcome outcome;
    std::u16string strResult;
    const char* pError;
  } cases[] = {
      {"answer", false, true, true, HelperOutcome::Answered, u"<Account/>", ""},
      {"answer", true, true, true, HelperOutcome::Sent, u"in", ""},
      {"slow", false, true, true, HelperOutcome::NoAnswer, u"in", ""},
      {"big", false, true, true, HelperOutcome::Failed, u"in", "exceeds 65536 bytes"},
      {"fault", false, true, true, HelperOutcome::Failed, u"in", "no such zopster"},
      {"silent", false, true, false, HelperOutcome::NotReady, u"in", ""},
      {"ready without service", false, false, true, HelperOutcome::Failed, u"in", "could not be reached"},
  };
  int nCase = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pMode) + (c.bAsync ? " async" : ""));
    // A fresh GUID per case keeps earlier events and addresses out of the way: case 3 gives a name
    // ending in 000000000003.
    const std::string strGuid = "6f1c2d3e-0000-4a4a-8b8b-00000000000" + std::to_string(nCase++);
    // Held in an optional so each case's helper, and its server, ends with the iteration.
    std::optional<FakeHelper> helper;
    if (c.bServe) {
      helper.emplace(strGuid, Helper(c.pMode), c.bAnnounce);
      ASSERT_TRUE(helper->IsServing());
    } else if (c.bAnnounce) {
      NamedEvent::CreateOrOpen(strGuid)->Set();
    }
    // The result starts as in; only the Answered case replaces it with the helper's text.
    HelperInvocation call{u"Site", u"/plugin/Site_Copy2.dll", u"_GetAccountInfo", u"<Params/>", u"in"};
    const HelperCallResult result = CallHelper(strGuid, call, c.bAsync, 100, 200);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(call.strResult, c.strResult);
    // An empty pError matches any error text, because find of an empty string returns 0.
    EXPECT_NE(result.strError.find(c.pError), std::string::npos) << result.strError;
    // No readiness marker for the GUID is left in the folder after a call.
    EXPECT_FALSE(std::filesystem::exists(m_strFolder + "/" + strGuid + ".set"));
    // A one-way call is handed over, not yet heard: wait before the helper goes.
    const auto HeardCount = [&] {
      std::lock_guard<std::mutex> guard(lock);
      return heard.size();
    };
    // Waits up to 500 times 10 ms for the one-way request to be heard before its helper is
    // destroyed.
    for (int i = 0; c.bAsync && i < 500 && HeardCount() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::lock_guard<std::mutex> guard(lock);
  // The first two heard requests come from the first two cases: the call, then the one-way send.
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard[0].strAction, "http://tempuri.org/IZopsterInterface/InvokeZopster");
  const std::vector<std::pair<std::string, std::optional<std::u16string>>> expected{
      {"ZopsterName", u"Site"},
      {"ZopsterPath", u"/plugin/Site_Copy2.dll"},
      {"FunctionName", u"_GetAccountInfo"},
      {"XmlParams", u"<Params/>"},
      {"Result", u"in"}};
  EXPECT_EQ(heard[0].params, expected);
  EXPECT_EQ(heard[1].strAction, "http://tempuri.org/IZopsterInterface/InvokeZopsterAsync");
  // The one-way form carries every parameter but Result.
  EXPECT_EQ(heard[1].params, std::vector(expected.begin(), expected.end() - 1));
}

}  // namespace
}  // namespace zop::ipc
