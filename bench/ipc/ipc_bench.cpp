// Round trips between this process and a child: a service call through the
// transport (frame, envelope written and read on both sides) against the
// baseline of a bare 4-byte ping-pong over a Unix socket pair.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ipc/transport.h"

namespace {

using namespace zop::ipc;

constexpr char kAddress[] = "net.pipe://localhost/ZOPInterfaceServer";
int g_rawFd = -1;
std::unique_ptr<Client> g_client;

// The child: the service at kAddress, and the echo end of the socket pair.
[[noreturn]] void RunChild(int rawFd, int readyFd) {
  auto server = Server::Open(
      kAddress, [](const Message& request) -> std::optional<Message> { return Message::ResponseTo(request); });
  const char c = server ? 'y' : 'n';
  [[maybe_unused]] auto n = ::write(readyFd, &c, 1);
  char buffer[4];
  while (::read(rawFd, buffer, 4) == 4 && ::write(rawFd, buffer, 4) == 4) {
  }
  ::pause();
  ::_exit(0);
}

void BM_BareSocketRoundTrip(benchmark::State& state) {
  char buffer[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    if (::write(g_rawFd, buffer, 4) != 4 || ::read(g_rawFd, buffer, 4) != 4) state.SkipWithError("socket");
  }
}
BENCHMARK(BM_BareSocketRoundTrip);

void BM_ServiceCallRoundTrip(benchmark::State& state) {
  Message request = Message::Request("IZOPInterface", "DownloadError");
  request.UInt("DownloadID", 7).UInt("ZopsterErr", 3).Text("ErrorReason", u"File not found").Int("TimeToRetry", 60);
  for (auto _ : state) {
    auto answer = g_client->Call(request, 5000);
    if (!answer) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ServiceCallRoundTrip);

}  // namespace

int main(int argc, char** argv) {
  char szFolder[] = "/tmp/zopipcbench.XXXXXX";
  if (::mkdtemp(szFolder) == nullptr) return 1;
  ::setenv("ZOP_IPC_DIR", szFolder, 1);
  int pair[2], ready[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::pipe(ready) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) RunChild(pair[1], ready[1]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1 || c != 'y') return 1;
  g_rawFd = pair[0];
  g_client = Client::Connect(kAddress);
  if (!g_client) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_client.reset();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(szFolder, ec);
  return 0;
}
