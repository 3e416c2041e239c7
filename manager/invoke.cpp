/*
 * Calls a named member of a managed object with text, integer or null arguments and converts the
 * result to a ManagedValue. Each call shape (target class, member name and the class of each
 * argument) is resolved once through the plug-in's resolve method. Describe then picks how calls
 * of that shape run: through an unmanaged thunk, through the runtime's invoke, or through the
 * plug-in's reflective invokeMember. Resolutions live in a process-wide MethodCache under a shared
 * mutex, and each thread keeps a small ThreadMemo of pointers into it so repeated shapes take no
 * lock. StartThreadedCall runs one such call on a detached thread and reports why it failed.
 */
#include "manager/invoke.h"

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/object.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zop::managed {

namespace {

// Up to this many pointers (the target included) a direct call goes through
// an unmanaged thunk; the contract's longest list has 11 arguments.
constexpr size_t kMaxThunkPointers = 12;
// Calls with more arguments than this skip the cache and go the general way; the value also sizes
// the shape and parameter arrays.
constexpr size_t kMaxShape = 16;

// NoMethod makes the call return an empty value, General goes through the plug-in's invokeMember,
// Thunk calls e.thunk, and RuntimeInvoke invokes e.method through the runtime.
enum class Road : uint8_t { NoMethod, General, Thunk, RuntimeInvoke };
enum class Returns : uint8_t { Void, Bool, Int32, Object };

// The General default is what a failed resolution leaves, so such a shape keeps using the
// reflective call.
struct Entry {
  Road road = Road::General;
  MonoMethod* method = nullptr;
  void* thunk = nullptr;
  bool isStatic = false;
  Returns returns = Returns::Object;
  uint32_t referenceParams = 0;  // bit i: parameter i is a reference type
};

// A key that owns nothing, so a lookup builds no strings or vectors. Key is the owning copy stored
// in the map, and the transparent hash and equality let find take either kind.
struct ShapeView {
  MonoClass* klass;
  std::u16string_view name;
  std::span<MonoClass* const> args;
};

struct Key {
  MonoClass* klass;
  std::u16string name;
  std::vector<MonoClass*> args;
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(const ShapeView& k) const noexcept {
    size_t h = std::hash<std::u16string_view>{}(k.name) ^ (reinterpret_cast<size_t>(k.klass) * 0x9E3779B97F4A7C15ull);
    for (MonoClass* c : k.args) h = (h * 31) ^ reinterpret_cast<size_t>(c);
    return h;
  }
  // Hashes the Key through its ShapeView, so a Key and a view of the same shape always land in the
  // same bucket.
  size_t operator()(const Key& k) const noexcept { return (*this)(ShapeView{k.klass, k.name, k.args}); }
};

struct KeyEqual {
  using is_transparent = void;
  // Both overloads turn an argument into a ShapeView, so one comparison covers every mix of Key
  // and view; the four-iterator std::equal also compares the lengths.
  static ShapeView View(const Key& k) { return {k.klass, k.name, k.args}; }
  static const ShapeView& View(const ShapeView& v) { return v; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    const ShapeView& x = View(a);
    const ShapeView& y = View(b);
    return x.klass == y.klass && x.name == y.name &&
           std::equal(x.args.begin(), x.args.end(), y.args.begin(), y.args.end());
  }
};

// Resolutions, shared by all threads. Entries are never removed or changed
// (classes live as long as the runtime), so a key and entry found here stay
// valid and the same for the process.
class MethodCache {
 public:
  // Pointers into map nodes, which keep their addresses across rehashing; entries are never
  // erased, so the pointers stay valid.
  struct Found {
    const Key* key = nullptr;
    const Entry* entry = nullptr;
  };

  Found Find(const ShapeView& key) const {
    std::shared_lock lock(m_lock);
    auto it = m_entries.find(key);
    return it == m_entries.end() ? Found{} : Found{&it->first, &it->second};
  }
  // Resolve runs outside the lock, so two threads may add the same shape; try_emplace keeps the
  // first entry and both get back that stored one.
  Found Add(const ShapeView& key, const Entry& entry) {
    std::unique_lock lock(m_lock);
    auto [it, added] =
        m_entries.try_emplace(Key{key.klass, std::u16string(key.name), {key.args.begin(), key.args.end()}}, entry);
    return {&it->first, &it->second};
  }

 private:
  mutable std::shared_mutex m_lock;
  std::unordered_map<Key, Entry, KeyHash, KeyEqual> m_entries;
};

MethodCache& Cache() {
  static auto* cache = new MethodCache;  // lives as long as the runtime: never torn down
  return *cache;
}

// A null argument gives a null class, so Str then Null forms the shape {string class, nullptr}.
MonoClass* ArgClass(const ManagedArg& a) {
  switch (a.kind) {
    case ManagedArg::Kind::Text:
      return mono_get_string_class();
    case ManagedArg::Kind::UInt32:
      return mono_get_uint32_class();
    case ManagedArg::Kind::Int32:
      return mono_get_int32_class();
    case ManagedArg::Kind::Null:
      break;
  }
  return nullptr;
}

MonoObject* Box(const ManagedArg& a) {
  switch (a.kind) {
    case ManagedArg::Kind::Text:
      return reinterpret_cast<MonoObject*>(NewString(a.text));
    case ManagedArg::Kind::UInt32: {
      uint32_t n = a.number;
      return mono_value_box(Domain(), mono_get_uint32_class(), &n);
    }
    case ManagedArg::Kind::Int32: {
      // ArgList::Int stored the int32 bits in an unsigned field; casting back restores the value,
      // so -1 stored as 0xFFFFFFFF is boxed as -1.
      auto n = static_cast<int32_t>(a.number);
      return mono_value_box(Domain(), mono_get_int32_class(), &n);
    }
    case ManagedArg::Kind::Null:
      break;
  }
  return nullptr;
}

// The arguments as the object array a reflective call takes.
MonoArray* ToArray(std::span<const ManagedArg> args) {
  MonoArray* array = mono_array_new(Domain(), mono_get_object_class(), args.size());
  for (size_t i = 0; i < args.size(); ++i) mono_array_setref(array, i, Box(args[i]));
  return array;
}

// Only bool, int32 and string results carry a payload; any other class becomes Other, and a null
// result leaves the default value.
ManagedValue Convert(MonoObject* result) {
  ManagedValue value;
  if (result == nullptr) return value;
  MonoClass* klass = mono_object_get_class(result);
  if (klass == mono_get_boolean_class()) {
    value.kind = ManagedValue::Kind::Bool;
    value.boolean = *static_cast<MonoBoolean*>(mono_object_unbox(result)) != 0;
  } else if (klass == mono_get_int32_class()) {
    value.kind = ManagedValue::Kind::Int32;
    value.integer = *static_cast<int32_t*>(mono_object_unbox(result));
  } else if (klass == mono_get_string_class()) {
    value.kind = ManagedValue::Kind::Text;
    value.text = ToU16(reinterpret_cast<MonoString*>(result));
  } else {
    value.kind = ManagedValue::Kind::Other;
  }
  return value;
}

MonoObject* CallGeneral(MonoObject* target, std::u16string_view name, std::span<const ManagedArg> args) {
  // invokeMember is called as a static method taking the target, the member name and the boxed
  // arguments.
  void* params[] = {target, NewString(name), ToArray(args)};
  return Invoke(Plugin()->invokeMember, nullptr, params);
}

// Every type other than void, bool and int32 counts as Object, including value types such as
// uint32; Describe decides separately whether such a return can go through a thunk.
Returns ReturnKind(MonoType* t) {
  switch (mono_type_get_type(t)) {
    case MONO_TYPE_VOID:
      return Returns::Void;
    case MONO_TYPE_BOOLEAN:
      return Returns::Bool;
    case MONO_TYPE_I4:
      return Returns::Int32;
    default:
      return Returns::Object;
  }
}

// Fills the direct-call details of a method the resolver picked.
Entry Describe(MonoMethod* method) {
  Entry e;
  e.method = method;
  MonoMethodSignature* sig = mono_method_signature(method);
  e.isStatic = !mono_signature_is_instance(sig);
  MonoType* ret = mono_signature_get_return_type(sig);
  e.returns = ReturnKind(ret);
  // The thunk's Object road reads the return as a MonoObject pointer, so a method returning a
  // non-reference value such as a long goes through RuntimeInvoke.
  const bool retThunkable = e.returns != Returns::Object || mono_type_is_reference(ret);

  bool allReferences = true;
  void* iter = nullptr;
  uint32_t index = 0;
  while (MonoType* p = mono_signature_get_params(sig, &iter)) {
    if (mono_type_is_reference(p))
      e.referenceParams |= 1u << index;
    else
      allReferences = false;
    ++index;
  }
  // An instance method passes its target as an extra first pointer: eleven string parameters give
  // 12 pointers and still qualify for a thunk, while twelve give 13 and do not.
  const size_t pointers = index + (e.isStatic ? 0 : 1);
  e.road = Road::RuntimeInvoke;
  if (allReferences && retThunkable && pointers <= kMaxThunkPointers) {
    e.thunk = mono_method_get_unmanaged_thunk(method);
    // When the runtime gives no thunk, the entry stays on RuntimeInvoke.
    if (e.thunk != nullptr) e.road = Road::Thunk;
  }
  return e;
}

Entry Resolve(MonoObject* target, std::u16string_view name, std::span<const ManagedArg> args) {
  void* params[] = {target, NewString(name), ToArray(args)};
  bool threw = false;
  // The resolver answers with a boxed int64: 0 for no such member, -1 to keep the general road,
  // otherwise a method pointer.
  MonoObject* boxed = Invoke(Plugin()->resolve, nullptr, params, &threw);
  Entry e;
  if (threw || boxed == nullptr) return e;  // General: let the reference call decide
  const int64_t handle = *static_cast<int64_t*>(mono_object_unbox(boxed));
  if (handle == 0) {
    e.road = Road::NoMethod;
    return e;
  }
  // referenceParams holds one bit per parameter in 32 bits, so longer lists stay on the general
  // road.
  if (handle == -1 || args.size() > 32) return e;
  return Describe(reinterpret_cast<MonoMethod*>(static_cast<intptr_t>(handle)));
}

// Each thread remembers the resolutions it used last in a small direct-mapped
// table of pointers into the shared cache, so a repeated call (the host asks
// every zopster about every link) takes no lock. A slot is checked against the
// whole key, so a collision only costs a trip to the shared cache.
class ThreadMemo {
 public:
  const Entry* Find(const ShapeView& key) const {
    const MethodCache::Found& slot = m_slots[Index(key)];
    return slot.key != nullptr && KeyEqual{}(*slot.key, key) ? slot.entry : nullptr;
  }
  void Remember(const ShapeView& key, MethodCache::Found found) { m_slots[Index(key)] = found; }

 private:
  static constexpr size_t kSlots = 256;
  // Mixes the class pointer, the name's length, its first and last characters and the argument
  // count, then keeps the top 8 bits of the product, giving a slot from 0 to 255. Names with the
  // same length and the same ends share a slot, and Find tells them apart by the full key.
  static size_t Index(const ShapeView& key) {
    uint64_t h = reinterpret_cast<uintptr_t>(key.klass);
    h ^= key.name.size() | (key.args.size() << 8);
    if (!key.name.empty()) h ^= (uint64_t{key.name.front()} << 16) ^ (uint64_t{key.name.back()} << 32);
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 56) % kSlots;
  }
  // Zero-filled: a null key marks an empty slot.
  std::array<MethodCache::Found, kSlots> m_slots{};
};

const Entry& Lookup(MonoObject* target, const ShapeView& key, std::span<const ManagedArg> args) {
  // Created on each thread's first call; it holds only pointers into the shared cache.
  thread_local std::unique_ptr<ThreadMemo> memo = std::make_unique<ThreadMemo>();
  if (const Entry* e = memo->Find(key)) return *e;
  MethodCache::Found found = Cache().Find(key);
  if (found.entry == nullptr) found = Cache().Add(key, Resolve(target, key.name, args));
  memo->Remember(key, found);
  // The reference stays valid after return because cache entries are never removed or replaced.
  return *found.entry;
}

template <typename R, size_t... I>
R CallThunk(void* fn, MonoObject* const* p, MonoException** exc, std::index_sequence<I...>) {
  using F = R (*)(decltype((void)I, static_cast<MonoObject*>(nullptr))..., MonoException**);
  return reinterpret_cast<F>(fn)(p[I]..., exc);
}

// Turns the runtime pointer count into a compile-time arity. Describe allows at most
// kMaxThunkPointers pointers, which the default case covers.
template <typename R>
R DispatchThunk(void* fn, MonoObject* const* p, size_t n, MonoException** exc) {
  switch (n) {
    case 0:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<0>{});
    case 1:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<1>{});
    case 2:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<2>{});
    case 3:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<3>{});
    case 4:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<4>{});
    case 5:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<5>{});
    case 6:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<6>{});
    case 7:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<7>{});
    case 8:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<8>{});
    case 9:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<9>{});
    case 10:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<10>{});
    case 11:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<11>{});
    default:
      return CallThunk<R>(fn, p, exc, std::make_index_sequence<kMaxThunkPointers>{});
  }
}

ManagedValue CallThunkEntry(const Entry& e, MonoObject* target, std::span<const ManagedArg> args) {
  std::array<MonoObject*, kMaxThunkPointers> p;  // only the first n are passed
  size_t n = 0;
  if (!e.isStatic) p[n++] = target;
  // Each argument is boxed, which matches the thunk because Describe chose a thunk only when every
  // parameter is a reference type.
  for (const ManagedArg& a : args) p[n++] = Box(a);
  MonoException* exc = nullptr;
  ManagedValue value;
  switch (e.returns) {
    case Returns::Void:
      DispatchThunk<void>(e.thunk, p.data(), n, &exc);
      break;
    case Returns::Bool: {
      const MonoBoolean b = DispatchThunk<MonoBoolean>(e.thunk, p.data(), n, &exc);
      if (!exc) value = {ManagedValue::Kind::Bool, b != 0, 0, {}};
      break;
    }
    case Returns::Int32: {
      const int32_t i = DispatchThunk<int32_t>(e.thunk, p.data(), n, &exc);
      if (!exc) value = {ManagedValue::Kind::Int32, false, i, {}};
      break;
    }
    case Returns::Object: {
      MonoObject* o = DispatchThunk<MonoObject*>(e.thunk, p.data(), n, &exc);
      if (!exc) value = Convert(o);
      break;
    }
  }
  // When the method threw, the exception is traced with the method and the caller gets an empty
  // value instead of a partial one.
  if (exc == nullptr) return value;
  TraceManagedException(reinterpret_cast<MonoObject*>(exc), e.method);
  return {};
}

ManagedValue CallRuntimeInvokeEntry(const Entry& e, MonoObject* target, std::span<const ManagedArg> args) {
  std::array<void*, kMaxShape> params{};
  std::array<uint32_t, kMaxShape> numbers{};
  // Reference parameters get a boxed object; value parameters get a pointer into numbers, which
  // lives in this frame until Invoke returns.
  for (size_t i = 0; i < args.size(); ++i) {
    if (e.referenceParams & (1u << i)) {
      params[i] = Box(args[i]);
    } else {
      numbers[i] = args[i].number;  // the resolver guarantees the exact value type here
      params[i] = &numbers[i];
    }
  }
  return Convert(Invoke(e.method, e.isStatic ? nullptr : target, params.data()));
}

}  // namespace

ManagedValue InvokeMember(MonoObject* target, std::u16string_view name, std::span<const ManagedArg> args) noexcept {
  if (target == nullptr || Plugin() == nullptr) return {};
  try {
    ThreadScope attached;
    GcUnsafeScope unsafe;
    // More than kMaxShape arguments cannot form a shape, so such calls go uncached through the
    // reflective road.
    if (args.size() > kMaxShape) return Convert(CallGeneral(target, name, args));

    std::array<MonoClass*, kMaxShape> shape;  // only the first args.size() are read
    for (size_t i = 0; i < args.size(); ++i) shape[i] = ArgClass(args[i]);
    // The argument classes, not the values, form the key, so calls that differ only in text or
    // numbers share one resolution.
    const ShapeView key{mono_object_get_class(target), name, std::span(shape.data(), args.size())};

    const Entry& entry = Lookup(target, key, args);
    switch (entry.road) {
      case Road::NoMethod:
        return {};
      case Road::Thunk:
        return CallThunkEntry(entry, target, args);
      case Road::RuntimeInvoke:
        return CallRuntimeInvokeEntry(entry, target, args);
      case Road::General:
        break;
    }
    return Convert(CallGeneral(target, name, args));
  } catch (...) {
    return {};
  }
}

ManagedValue InvokeMember(const GcHandle& target, std::u16string_view name, std::span<const ManagedArg> args) noexcept {
  if (!target) return {};
  ThreadScope attached;
  GcUnsafeScope unsafe;  // the handle's target must not move while it is in a register
  // The raw target is read while the unsafe scope is held, so the collector cannot move it before
  // the call.
  return InvokeMember(target.Target(), name, args);
}

ManagedValue InvokeMemberUncached(MonoObject* target, std::u16string_view name,
                                  std::span<const ManagedArg> args) noexcept {
  if (target == nullptr || Plugin() == nullptr) return {};
  try {
    ThreadScope attached;
    GcUnsafeScope unsafe;
    // Always the reflective road: nothing is looked up in or added to the cache.
    return Convert(CallGeneral(target, name, args));
  } catch (...) {
    return {};
  }
}

ArgList& ArgList::Str(std::u16string_view s) {
  m_args.push_back({ManagedArg::Kind::Text, std::u16string(s), 0});
  return *this;
}
ArgList& ArgList::UInt(uint32_t n) {
  m_args.push_back({ManagedArg::Kind::UInt32, {}, n});
  return *this;
}
ArgList& ArgList::Int(int32_t n) {
  // Kept as unsigned bits; Box casts them back to int32.
  m_args.push_back({ManagedArg::Kind::Int32, {}, static_cast<uint32_t>(n)});
  return *this;
}
ArgList& ArgList::Null() {
  m_args.push_back({ManagedArg::Kind::Null, {}, 0});
  return *this;
}

// Builds the ManagedArg list that InvokeMember takes, one entry per added argument in the order
// added.
std::vector<ManagedArg> ArgList::Views() const {
  std::vector<ManagedArg> views;
  views.reserve(m_args.size());
  for (const Owned& a : m_args) views.push_back({a.kind, a.text, a.number});
  return views;
}

namespace {

// Why a threaded call made on this thread did not return normally; empty
// when it did.
std::string RunThreadedCall(const std::function<GcHandle()>& lookup, const std::u16string& name, const ArgList& args) {
  // A missing lookup and an empty handle both end as the same failure text.
  const GcHandle zopster = lookup ? lookup() : GcHandle();
  if (!zopster) return "the zopster is not loaded";
  const auto views = args.Views();
  GcUnsafeScope unsafe;
  // The take before the call clears any failure left from earlier, so the one returned afterwards
  // belongs to this call.
  KeepManagedFailures();
  TakeManagedFailure();
  InvokeMember(zopster.Target(), name, views);
  return TakeManagedFailure();
}

}  // namespace

// Returns false only when the thread cannot be created; otherwise onEnd later receives empty text
// on success or the reason for failure, and any exception it throws is swallowed.
bool StartThreadedCall(std::function<GcHandle()> lookup, std::u16string name, ArgList args, CallEnd onEnd) noexcept {
  try {
    std::thread([lookup = std::move(lookup), name = std::move(name), args = std::move(args),
                 onEnd = std::move(onEnd)]() noexcept {
      // Stays the reported failure when this thread cannot attach to the runtime.
      std::string strFailure = "the managed runtime could not run the call";
      try {
        ThreadScope attached;
        if (attached) strFailure = RunThreadedCall(lookup, name, args);
      } catch (...) {
        strFailure = "the call failed";
      }
      try {
        if (onEnd) onEnd(strFailure);
      } catch (...) {
      }
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zop::managed
