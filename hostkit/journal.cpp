/*
 * Implements the journal. Record appends a call under the mutex and wakes waiters, while the
 * readers return copies taken under the same mutex. WaitFor sleeps on the condition variable until
 * enough calls of a name exist. Call's accessors read one argument by index and throw, through at
 * and std::get, when the index or the kind is wrong.
 */
#include "hostkit/journal.h"

#include <algorithm>

namespace zop::hostkit {

int64_t Call::Number(size_t i) const { return std::get<int64_t>(args.at(i)); }

std::u16string Call::Text(size_t i) const {
  const Arg& a = args.at(i);
  // A null text, stored as monostate, reads as empty; any other kind throws.
  return std::holds_alternative<std::monostate>(a) ? std::u16string() : std::get<std::u16string>(a);
}

bool Call::IsNull(size_t i) const {
  const Arg& a = args.at(i);
  // A null pointer and a null text both count as null.
  return std::holds_alternative<std::monostate>(a) ||
         (std::holds_alternative<const void*>(a) && std::get<const void*>(a) == nullptr);
}

GUID Call::Guid(size_t i) const { return std::get<GUID>(args.at(i)); }

const void* Call::Pointer(size_t i) const { return std::get<const void*>(args.at(i)); }

// Copies the text at once, so the record outlives the caller's buffer.
Arg TextArg(const char16_t* p) { return p == nullptr ? Arg() : Arg(std::u16string(p)); }

void Journal::Record(std::string strName, std::vector<Arg> args) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(Call{std::move(strName), std::move(args)});
  }
  // Notifies after the lock is released, so a woken waiter can take it at once.
  m_changed.notify_all();
}

std::vector<Call> Journal::Calls() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_calls;
}

std::vector<Call> Journal::Calls(std::string_view strName) const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<Call> result;
  std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(result),
               [&](const Call& c) { return c.strName == strName; });
  return result;
}

// The caller must hold m_lock; WaitFor's predicate runs with it held.
size_t Journal::CountLocked(std::string_view strName) const {
  return static_cast<size_t>(
      std::count_if(m_calls.begin(), m_calls.end(), [&](const Call& c) { return c.strName == strName; }));
}

size_t Journal::Count(std::string_view strName) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return CountLocked(strName);
}

std::vector<std::string> Journal::Names() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> names;
  for (const Call& c : m_calls) names.push_back(c.strName);
  return names;
}

bool Journal::WaitFor(std::string_view strName, size_t nCount, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_lock);
  // The predicate is checked under the lock before each wait, so calls already recorded satisfy it
  // at once; the result is false on timeout.
  return m_changed.wait_for(lock, timeout, [&] { return CountLocked(strName) >= nCount; });
}

void Journal::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Clear does not notify; later waits count only calls recorded after it.
  m_calls.clear();
}

}  // namespace zop::hostkit
