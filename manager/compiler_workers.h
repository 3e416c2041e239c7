// Compiler processes that stay up for a run of compiles (a load scan). Each
// runs the compiler's entry point for one command line at a time, so the
// compiler's start-up is paid once per process rather than once per file,
// several compile side by side on a machine with several cores, and the host
// process never holds the compiler's code or memory. Nothing here needs the
// embedded runtime.
// See docs/compiling.md
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/plugin_layout.h"

namespace zop::managed {

inline constexpr const char* kCompilerWorkerExecutable = layout::kCompilerWorker;

struct WorkerAnswer {
  enum class Kind {
    Ran,          // messages hold the compiler's diagnostics
    Threw,        // the compiler itself failed on this command line
    TimedOut,     // no answer in time: the worker is ended, and another
                  // compiler would hang on this source as well
    Unavailable,  // no worker could take it: compile another way
  };
  Kind kind = Kind::Unavailable;
  std::string messages;
};

class CompilerPool {
 public:
  // A compile that takes longer than this is taken for a hung compiler.
  static constexpr int kAnswerTimeoutMs = 120'000;

  // Up to maxWorkers processes, started when compiles first need them.
  CompilerPool(std::filesystem::path pluginFolder, size_t maxWorkers, int answerTimeoutMs = kAnswerTimeoutMs);
  // Ends the workers (their input closes and they exit on their own).
  ~CompilerPool();
  CompilerPool(const CompilerPool&) = delete;
  CompilerPool& operator=(const CompilerPool&) = delete;

  // Runs one compiler command line on a free worker, waiting for one when
  // all are busy. Safe from any number of threads.
  WorkerAnswer Compile(const std::vector<std::string>& args) noexcept;

  size_t MaxWorkers() const { return m_maxWorkers; }

  // One worker per core, at most four: a compile is one thread's work.
  static size_t DefaultWorkers();

  class Worker;

 private:
  std::unique_ptr<Worker> Acquire();
  void Release(std::unique_ptr<Worker> worker);

  const std::filesystem::path m_pluginFolder;
  const size_t m_maxWorkers;
  const int m_answerTimeoutMs;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::unique_ptr<Worker>> m_idle;
  size_t m_running = 0;        // started and not given up
  bool m_unavailable = false;  // a start failed: no more tries in this pool
};

}  // namespace zop::managed
