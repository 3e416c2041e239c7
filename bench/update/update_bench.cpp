// Side by side, in one run:
//   StoreSiteList/20000        a 20 000-line site list into the registry
//   OneFileOneFsync/20000      baseline: the same lines into one file, one fsync
//   FetchZopsterFiles/1000     1 000 small files from a local server (the
//                              run's parallel fetch)
//   CurlOneProcess/1000        baseline: the curl tool fetching the same URLs
//                              from a config file in one process
// Targets: the list at most 1 s and at most 5x its baseline; the fetch at
// most 3 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/update/test_server.h"
#include "update/site_lists.h"
#include "update/web_client.h"

namespace {

namespace fs = std::filesystem;

fs::path Scratch(const std::string& name) {
  const fs::path p = fs::temp_directory_path() / ("zop-update-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::vector<std::u16string> Lines(int64_t n) {
  std::vector<std::u16string> lines;
  for (int64_t i = 0; i < n; ++i) lines.push_back(u"unsupported-site-" + zop::platform::FromUtf8(std::to_string(i)) + u".example");
  return lines;
}

void StoreSiteList(benchmark::State& state) {
  const fs::path registry = Scratch("registry");
  ::setenv("ZOP_REGISTRY_DIR", registry.c_str(), 1);
  const std::vector<std::u16string> lines = Lines(state.range(0));
  for (auto _ : state) {
    if (!zop::update::StoreList(zop::update::kUnsupportedListKey, lines)) state.SkipWithError("store failed");
  }
}
BENCHMARK(StoreSiteList)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void OneFileOneFsync(benchmark::State& state) {
  const fs::path file = Scratch("file") / "list.txt";
  std::string text;
  for (const std::u16string& line : Lines(state.range(0))) text += zop::platform::ToUtf8(line) + "\n";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
}
BENCHMARK(OneFileOneFsync)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One server for both fetch benchmarks, serving n small zopster sources.
zop::updatetest::TestServer& Server(int64_t n) {
  static auto* server = new zop::updatetest::TestServer;
  static int64_t served = 0;
  for (; served < n; ++served) {
    server->Serve("/z/Z" + std::to_string(served) + ".cs",
                  zop::updatetest::Reply{200, std::string(2048, 'a' + static_cast<char>(served % 26))});
  }
  return *server;
}

void FetchZopsterFiles(benchmark::State& state) {
  auto& server = Server(state.range(0));
  const fs::path folder = Scratch("fetch");
  std::vector<zop::update::WebClient::FileJob> jobs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    jobs.push_back({zop::platform::FromUtf8(server.Base() + "/z/Z" + std::to_string(i) + ".cs"),
                    folder / ("Z" + std::to_string(i) + ".cs")});
  }
  for (auto _ : state) {
    zop::update::WebClient client;
    const std::vector<bool> done = client.DownloadFiles(jobs, 8);
    if (std::count(done.begin(), done.end(), true) != state.range(0)) state.SkipWithError("a fetch failed");
  }
}
BENCHMARK(FetchZopsterFiles)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlOneProcess(benchmark::State& state) {
  auto& server = Server(state.range(0));
  const fs::path folder = Scratch("curl");
  const fs::path config = folder / "urls.conf";
  {
    std::ofstream out(config);
    for (int64_t i = 0; i < state.range(0); ++i) {
      out << "url = \"" << server.Base() << "/z/Z" << i << ".cs\"\noutput = \"" << (folder / ("Z" + std::to_string(i) + ".cs")).string()
          << "\"\n";
    }
  }
  const std::string command = "curl --silent --fail --noproxy '*' -K " + config.string();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(CurlOneProcess)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
