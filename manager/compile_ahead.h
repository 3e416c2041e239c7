// A load scan's compiles made ahead of it: the sources whose libraries are
// stale are compiled in listing order on as many threads as the scan's
// compiler pool has workers, while the scan goes through the sources in
// listing order and takes each result when it reaches that source. Loading,
// tracing and registering stay on the scan's thread and in its order.
// See docs/compiling.md
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "manager/compiler.h"

namespace zop::managed {

class CompileAhead {
 public:
  // context.pool sets the number of threads; without a pool nothing is
  // compiled ahead. Only the first source of each zopster name is taken
  // (two sources of one name compile into one library, one after the other).
  CompileAhead(const CompileContext& context, const std::vector<std::filesystem::path>& sources);
  // Starts no further compile and waits for those running.
  ~CompileAhead();
  CompileAhead(const CompileAhead&) = delete;
  CompileAhead& operator=(const CompileAhead&) = delete;

  // The compile made for sources[i], waiting for it while it runs; null
  // when that source is not compiled ahead.
  const BuiltLibrary* Take(size_t i);

 private:
  struct Job {
    size_t source;  // index into the scan's list
    bool done = false;
    BuiltLibrary built;
  };

  void Work();

  const CompileContext m_context;
  const std::vector<std::filesystem::path> m_sources;
  std::vector<Job> m_jobs;          // in listing order
  std::vector<Job*> m_jobOfSource;  // per source: its job or null
  std::mutex m_lock;
  std::condition_variable m_finished;
  size_t m_next = 0;  // first job not started
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace zop::managed
