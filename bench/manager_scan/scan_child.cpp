// One host start for the scan benchmark: the test host as the host, the
// manager on the given plug-in folder, the runtime started, then one load
// scan timed on this thread. Prints "<wall s> <cpu s> <added KiB> <registered>",
// the CPU time including the compiler processes the scan ran.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "manager/managed_runtime.h"
#include "manager/zop_interface_native.h"
#include "manager/zopsters_manager_impl.h"
#include "tests/common/test_host.h"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool HasChildren() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    if (children >> pid) return true;
  }
  return false;
}

// Every thread of the process, the runtime's own included, and the compiler
// processes the scan started: they end with the scan and are counted once
// they have been collected.
double CpuSecondsWithChildren() {
  for (int i = 0; i < 500 && HasChildren(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last collection is counted
  return CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path folder = argv[1];
  zop::testhost::TestHost host;
  zop::ZopstersManager manager(folder);
  if (!zop::managed::StartRuntime(folder)) return 1;
  zop::InstallBridgeCallbacks();
  zop::managed::ThreadScope attached;
  const long before = ResidentKiB();
  const double cpuStart = CpuSecondsWithChildren();
  const auto start = std::chrono::steady_clock::now();
  zop::ZopstersManager::ThreadLoadZopsters();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long addedKiB = ResidentKiB() - before;
  std::printf("%f %f %ld %zu\n", seconds, CpuSecondsWithChildren() - cpuStart, addedKiB,
              host.GetJournal().Count("AddZopster"));
  std::fflush(stdout);
  std::_Exit(0);  // a host keeps its plug-in to the end: no teardown
}
