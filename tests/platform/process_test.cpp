// Children started to end with their launcher: the parent-death signal is
// tied to the launching thread, and the environment additions reach them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/process.h"

namespace zop::platform {
namespace {

int StatusOf(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ChildProcess, EndsWhenTheLaunchingThreadEnds) {
  ChildSpawn how;
  how.bEndWithLauncher = true;
  pid_t pid = 0;
  // The thread that started it ends at once; the child (otherwise asleep
  // for a minute) is killed with it although this process lives on.
  std::thread([&] { ASSERT_EQ(SpawnChild({"/bin/sleep", "60"}, how, &pid), 0); }).join();
  ASSERT_GT(pid, 0);
  const int status = StatusOf(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ChildProcess, ExtraEnvironmentReplacesAndAdds) {
  ::setenv("ZOP_TEST_REPLACED", "old", 1);
  ChildSpawn how;
  how.extraEnvironment = {"ZOP_TEST_REPLACED=new", "ZOP_TEST_ADDED=yes"};
  pid_t pid = 0;
  ASSERT_EQ(
      SpawnChild({"/bin/sh", "-c", "test \"$ZOP_TEST_REPLACED\" = new && test \"$ZOP_TEST_ADDED\" = yes"}, how, &pid),
      0);
  const int status = StatusOf(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ChildProcess, ProgramThatCannotRunIsAnErrorNotAChild) {
  ChildSpawn how;
  how.bEndWithLauncher = true;
  pid_t pid = 0;
  EXPECT_EQ(SpawnChild({"/nonexistent/program"}, how, &pid), ENOENT);
  how.workingFolder = "/nonexistent-folder";
  EXPECT_EQ(SpawnChild({"/bin/true"}, how, &pid), ENOENT);
}

}  // namespace
}  // namespace zop::platform
