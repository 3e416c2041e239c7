// The helper executable on its own, driven over the wire as the plug-in
// drives it: requests it cannot take, and arguments it must refuse.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipc/event.h"
#include "ipc/helper_call.h"
#include "ipc/transport.h"
#include "tests/common/files.h"

extern char** environ;

namespace zop::oop {
namespace {

namespace fs = std::filesystem;

// Runs the helper under mono, found through PATH by posix_spawnp, with this one argument. Returns
// the child's pid, or -1 when the spawn fails. argv points into the local strings, which live
// through the whole spawn call.
pid_t StartHelper(const std::string& argument) {
  std::string args[] = {"mono", std::string(ZOP_TEST_PLUGIN_DIR) + "/DereverOrazor.exe", argument};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  pid_t pid = -1;
  return ::posix_spawnp(&pid, "mono", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// Blocks until the child ends. Gives -1 when waitpid fails or the child did not exit normally, for
// example when it was killed by a signal, so such an end never matches an expected 0 or 2.
int ExitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(HelperProtocol, RequestsItCannotTakeAreAnsweredAndItEndsCleanly) {
  test::IpcFolder ipc;
  // The last group is 12 digits, 100000000000 plus this process's pid (pid 4321 gives
  // 100000004321). Test processes running side by side therefore use different names.
  const std::string guid = "0b5e7a52-1c3d-4e5f-8a9b-" + std::to_string(100000000000 + ::getpid());
  const pid_t pid = StartHelper(guid);
  ASSERT_GT(pid, 0);
  auto ready = ipc::NamedEvent::CreateOrOpen(guid);
  ASSERT_NE(ready, nullptr);
  // Connecting only after the helper sets the named event, with up to 10 s to wait, keeps Connect
  // from racing the helper's setup of its address.
  ASSERT_TRUE(ready->Wait(10000));
  auto client = ipc::Client::Connect(ipc::HelperAddress(guid));
  ASSERT_NE(client, nullptr);

  // An action outside the contract: a fault, and the connection stays.
  const auto fault = client->Call(ipc::Message::Request(ipc::kZopsterInterfaceContract, "Bogus"), 10000);
  ASSERT_TRUE(fault && fault->IsFault());
  EXPECT_NE(fault->GetText("Reason").value_or(u"").find(u"Unknown action"), std::u16string::npos);

  // A function the helper does not map: answered, nothing run.
  ipc::Message request = ipc::Message::Request(ipc::kZopsterInterfaceContract, "InvokeZopster");
  request.Text("ZopsterName", u"Nothing")
      .Text("ZopsterPath", u"/nowhere/Nothing.dll")
      .Text("FunctionName", u"DownloadFree")
      .Text("XmlParams", u"<R/>")
      .Text("Result", u"in");
  const auto answer = client->Call(request, 10000);
  ASSERT_TRUE(answer && !answer->IsFault());
  // -1 with the Result text emptied (it went in as "in") shows the request was answered without
  // running anything.
  EXPECT_EQ(answer->GetInt("InvokeZopsterResult"), -1);
  EXPECT_EQ(answer->GetText("Result"), u"");

  // No stop request is sent. The helper must end by itself with code 0 and leave none of its three
  // files in the IPC folder.
  EXPECT_EQ(ExitCode(pid), 0);
  for (const char* suffix : {".sock", ".lock", ".set"}) {
    EXPECT_FALSE(fs::exists(ipc.Path() + "/" + guid + suffix)) << suffix;
  }
  // The event was created or opened by this test, so the test removes it itself.
  ipc::NamedEvent::Remove(guid);
}

TEST(HelperProtocol, ArgumentsThatCannotNameAnAddressAreRefused) {
  test::IpcFolder ipc;
  // Each argument is a parent-path escape, empty, dot-led, or 65 characters long. Each must end
  // with code 2, and nothing may be created in the IPC folder.
  for (const std::string& bad :
       {std::string("../escape"), std::string(), std::string(".hidden"), std::string(65, 'a')}) {
    const pid_t pid = StartHelper(bad);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitCode(pid), 2) << bad;
  }
  EXPECT_TRUE(fs::is_empty(ipc.Path()));
}

}  // namespace
}  // namespace zop::oop
