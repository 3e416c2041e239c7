#include "manager/zop_interface_calls.h"

#include <mono/metadata/loader.h>
#include <mono/metadata/object.h>

#include <atomic>
#include <optional>

#include "manager/managed_runtime.h"
#include "zop/IHostInterfaces.h"

namespace zop::managed {

namespace {

// Registrations are rare and a call may still be using the previous table, so
// replaced tables are kept rather than freed.
std::atomic<const ZopInterfaceCalls*> g_calls{new ZopInterfaceCalls};

const ZopInterfaceCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

// A managed text as a native UTF-16 copy for the length of one call.
class Text {
 public:
  explicit Text(MonoString* s) noexcept {
    try {
      if (s != nullptr) m_text = ToU16(s);
    } catch (...) {  // out of memory: the host gets no text rather than an exception in managed code
    }
  }
  const char16_t* get() const { return m_text ? m_text->c_str() : nullptr; }

 private:
  std::optional<std::u16string> m_text;
};

// Calls one table entry; exceptions stop here. The runtime calls these
// registered functions with the thread in its GC-safe mode, so the collector
// runs freely while the host blocks (a captcha waits for the user).
template <typename Fn, typename... Args>
auto CallHost(Fn fn, Args... args) noexcept -> decltype(fn(args...)) {
  using Result = decltype(fn(args...));
  try {
    return fn(args...);
  } catch (...) {
    if constexpr (!std::is_void_v<Result>) return Result{};
  }
}

// How a table parameter arrives from managed code: a text as a managed
// string, copied for the call; numbers as they are.
template <typename T>
struct FromManaged {
  using Type = T;
  static T Pass(T value) { return value; }
};
template <>
struct FromManaged<const char16_t*> {
  using Type = MonoString*;
  static Text Pass(MonoString* s) { return Text(s); }
};
inline const char16_t* Unwrap(const Text& text) { return text.get(); }
template <typename T>
T Unwrap(T value) {
  return value;
}

// The internal call for one table entry. Managed frames are below it: nothing
// may unwind out. A missing entry answers the type's empty value (IsDownloadActive 0).
template <auto Member, typename = decltype(Member)>
struct InternalCall;
template <auto Member, typename R, typename... A>
struct InternalCall<Member, R (*ZopInterfaceCalls::*)(A...)> {
  static R Call(typename FromManaged<A>::Type... args) noexcept {
    ManagedCallFrame frame;
    // The copies of the texts live until the host call has returned.
    if (auto fn = Calls().*Member) return CallHost(fn, Unwrap(FromManaged<A>::Pass(args))...);
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

// A text handed back to managed code is stored into the caller's variable
// while the thread is in its unsafe mode: a fresh string returned from a
// GC-safe call could be moved by a collection before the caller sees it.
void SetOut(MonoString** slot, std::u16string_view text) noexcept {
  GcUnsafeScope unsafe;
  mono_gc_wbarrier_generic_store(slot, reinterpret_cast<MonoObject*>(NewString(text)));
}

// The two calls that hand a text back do it through an out parameter.
template <>
struct InternalCall<&ZopInterfaceCalls::HandleCaptcha> {
  static int32_t Call(uint32_t id, MonoString* image, int32_t reload, MonoString** code) noexcept;
};
template <>
struct InternalCall<&ZopInterfaceCalls::GetTempFilePath> {
  static void Call(MonoString* prefix, MonoString** path) noexcept;
};

int32_t InternalCall<&ZopInterfaceCalls::HandleCaptcha>::Call(uint32_t id, MonoString* image, int32_t reload,
                                                              MonoString** code) noexcept {
  ManagedCallFrame frame;
  char16_t answer[kCaptchaBufferSize] = {};
  int32_t result = kCaptchaUnavailable;
  if (auto fn = Calls().HandleCaptcha) result = CallHost(fn, id, Text(image).get(), answer, kCaptchaBufferSize, reload);
  answer[kCaptchaBufferSize - 1] = u'\0';  // a host that filled the whole buffer still ends here
  SetOut(code, std::u16string_view(answer));
  return result;
}

void InternalCall<&ZopInterfaceCalls::GetTempFilePath>::Call(MonoString* prefix, MonoString** path) noexcept {
  ManagedCallFrame frame;
  std::u16string answer;
  if (auto fn = Calls().GetTempFilePath) answer = CallHost(fn, Text(prefix).get());
  SetOut(path, answer);
}

// The internal calls as the runtime registers them: managed name and entry.
struct Registration {
  std::string_view name;
  const void* entry;
};
#define ZOP_INTERFACE_CALL_REGISTRATION(Name, Result, Params) \
  {#Name, reinterpret_cast<const void*>(&InternalCall<&ZopInterfaceCalls::Name>::Call)},
const Registration kRegistrations[] = {ZOP_INTERFACE_CALLS(ZOP_INTERFACE_CALL_REGISTRATION)};
#undef ZOP_INTERFACE_CALL_REGISTRATION

#define ZOP_INTERFACE_CALL_NAME(Name, Result, Params) std::string_view(#Name),
constexpr std::string_view kNames[] = {ZOP_INTERFACE_CALLS(ZOP_INTERFACE_CALL_NAME)};
#undef ZOP_INTERFACE_CALL_NAME

}  // namespace

void RegisterZopInterfaceCalls(const ZopInterfaceCalls& calls) noexcept {
  try {
    g_calls.store(new ZopInterfaceCalls(calls), std::memory_order_release);
  } catch (...) {
  }
}

void TraceLog(std::u16string_view line) noexcept {
  try {
    if (auto fn = Calls().TraceLog) CallHost(fn, std::u16string(line).c_str());
  } catch (...) {
  }
}

void ReportDownloadError(uint32_t DownloadID, std::u16string_view reason) noexcept {
  try {
    if (auto fn = Calls().DownloadError) CallHost(fn, DownloadID, 0u, std::u16string(reason).c_str(), 0);
  } catch (...) {
  }
}

std::span<const std::string_view> ZopInterfaceCallNames() noexcept { return kNames; }

void RegisterCallbackCalls() {
  for (const Registration& r : kRegistrations) {
    mono_add_internal_call(("VOzereZuvadera.NativeCalls::" + std::string(r.name)).c_str(), r.entry);
  }
}

}  // namespace zop::managed
