// A thread-safe record of every call the test host received, with copies of
// the arguments, that tests can inspect and wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zop/types.h"

namespace zop::hostkit {

// One argument: a number, a copied UTF-16 text (null texts are recorded as
// std::monostate), a GUID, or a pointer.
using Arg = std::variant<std::monostate, int64_t, std::u16string, GUID, const void*>;

struct Call {
  std::string strName;
  std::vector<Arg> args;

  int64_t Number(size_t i) const;
  std::u16string Text(size_t i) const;  // empty for a null text
  bool IsNull(size_t i) const;
  GUID Guid(size_t i) const;
  const void* Pointer(size_t i) const;
};

// Argument helpers for recording.
Arg TextArg(const char16_t* p);

class Journal {
 public:
  void Record(std::string strName, std::vector<Arg> args);

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view strName) const;
  size_t Count(std::string_view strName) const;
  // The names in the order the calls came in.
  std::vector<std::string> Names() const;
  // True once at least nCount calls named strName have been recorded.
  bool WaitFor(std::string_view strName, size_t nCount = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear();

 private:
  size_t CountLocked(std::string_view strName) const;

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<Call> m_calls;
};

}  // namespace zop::hostkit
