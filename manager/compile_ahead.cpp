/*
 * Compiles stale zopster libraries on background threads ahead of a load scan. The constructor
 * picks one job per zopster name whose library is stale and starts the threads; each Work loop
 * claims the next job under m_lock, compiles without the lock, then marks it done and wakes
 * waiters. Take blocks on m_finished until a source's job is done, and the destructor stops new
 * claims and joins.
 */
#include "manager/compile_ahead.h"

#include <algorithm>
#include <set>
#include <string>

namespace zop::managed {

namespace fs = std::filesystem;

CompileAhead::CompileAhead(const CompileContext& context, const std::vector<fs::path>& sources)
    : m_context(context), m_sources(sources), m_jobOfSource(sources.size(), nullptr) {
  if (m_context.pool == nullptr) return;
  std::set<std::string> names;
  for (size_t i = 0; i < m_sources.size(); ++i) {
    if (names.insert(ZopsterName(m_sources[i])).second && IsLibraryStale(m_context, m_sources[i])) {
      m_jobs.push_back(Job{i});
    }
  }
  // Pointers are taken only after m_jobs is complete, since push_back may move the jobs.
  for (Job& job : m_jobs) m_jobOfSource[job.source] = &job;
  const size_t threads = std::min(m_jobs.size(), m_context.pool->MaxWorkers());
  try {
    for (size_t t = 0; t < threads; ++t) m_threads.emplace_back([this] { Work(); });
  } catch (...) {
    // Fewer threads: the jobs still get done, more slowly; with none the
    // scan compiles each source itself when it reaches it.
    if (m_threads.empty()) {
      // With no thread running, no job would ever finish, so Take must not wait on any.
      std::fill(m_jobOfSource.begin(), m_jobOfSource.end(), nullptr);
    }
  }
}

CompileAhead::~CompileAhead() {
  {
    std::lock_guard guard(m_lock);
    m_stopping = true;
  }
  for (std::thread& t : m_threads) t.join();
}

void CompileAhead::Work() {
  for (;;) {
    Job* job = nullptr;
    {
      std::lock_guard guard(m_lock);
      if (m_stopping || m_next == m_jobs.size()) return;
      job = &m_jobs[m_next++];
    }
    const fs::path& source = m_sources[job->source];
    BuiltLibrary built = BuildLibrary(m_context, source, ZopsterName(source));
    {
      std::lock_guard guard(m_lock);
      job->built = std::move(built);
      job->done = true;
    }
    m_finished.notify_all();
  }
}

const BuiltLibrary* CompileAhead::Take(size_t i) {
  if (i >= m_jobOfSource.size() || m_jobOfSource[i] == nullptr) return nullptr;
  Job* job = m_jobOfSource[i];
  std::unique_lock lock(m_lock);
  m_finished.wait(lock, [job] { return job->done; });
  return &job->built;
}

}  // namespace zop::managed
