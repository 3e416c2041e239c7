// Calling zopster methods by name with the semantics of Type.InvokeMember
// (public instance and static methods, the name compared with case, overloads
// chosen by argument count and types, null fitting any parameter), every
// failure answered with nothing. The method chosen for a run-time class, a
// name and an argument shape is remembered, and called directly when the
// arguments fit it as they are; anything else takes the reflective road.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/managed_runtime.h"

namespace zop::managed {

// One argument as the native side describes it; texts are borrowed.
struct ManagedArg {
  enum class Kind : uint8_t { Null, Text, UInt32, Int32 };
  Kind kind = Kind::Null;
  std::u16string_view text;
  uint32_t number = 0;

  static ManagedArg Null() { return {}; }
  static ManagedArg Str(std::u16string_view s) { return {Kind::Text, s, 0}; }
  static ManagedArg UInt(uint32_t n) { return {Kind::UInt32, {}, n}; }
  static ManagedArg Int(int32_t n) { return {Kind::Int32, {}, static_cast<uint32_t>(n)}; }
};

// An argument list that owns its texts, for calls made later on another thread.
class ArgList {
 public:
  ArgList& Str(std::u16string_view s);
  ArgList& UInt(uint32_t n);
  ArgList& Int(int32_t n);
  ArgList& Null();
  std::vector<ManagedArg> Views() const;
  size_t size() const { return m_args.size(); }

 private:
  struct Owned {
    ManagedArg::Kind kind;
    std::u16string text;
    uint32_t number;
  };
  std::vector<Owned> m_args;
};

// A method's answer, converted at once: bool, int and string results keep
// their value; any other object is only marked as present.
struct ManagedValue {
  enum class Kind : uint8_t { None, Bool, Int32, Text, Other };
  Kind kind = Kind::None;
  bool boolean = false;
  int32_t integer = 0;
  std::u16string text;

  bool IsTrue() const { return kind == Kind::Bool && boolean; }
};

// The reflective call. A null target or any failure gives Kind::None. A caller
// passing a raw object pointer holds it inside a GcUnsafeScope.
ManagedValue InvokeMember(MonoObject* target, std::u16string_view name, std::span<const ManagedArg> args) noexcept;
ManagedValue InvokeMember(const GcHandle& target, std::u16string_view name, std::span<const ManagedArg> args) noexcept;
// The same call, always through Type.InvokeMember itself (no cache).
ManagedValue InvokeMemberUncached(MonoObject* target, std::u16string_view name,
                                  std::span<const ManagedArg> args) noexcept;

// Starts a new runtime thread that, when it runs, asks lookup for the target
// (the zopster may have gone meanwhile: an empty handle ends the thread) and
// makes the reflective call; the answer is dropped. Returns once the thread
// exists, never waiting for the call. False when no thread could be started.
// onEnd, when given, runs on that thread once the call is over, with an
// empty text when the method returned and otherwise what kept it from
// returning (the exception it threw, the zopster gone).
using CallEnd = std::function<void(const std::string& strFailure)>;
bool StartThreadedCall(std::function<GcHandle()> lookup, std::u16string name, ArgList args,
                       CallEnd onEnd = {}) noexcept;

}  // namespace zop::managed
