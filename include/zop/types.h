// Basic types shared by the plug-in and every host that loads it.
#pragma once

#include <cstdint>
#include <cstring>

namespace zop {

// Results at the host boundary are signed 32-bit status codes.
using ZRESULT = int32_t;
using BOOL = int32_t;

constexpr ZRESULT Z_OK = 0;
constexpr ZRESULT Z_FAIL = static_cast<ZRESULT>(0x80004005u);
constexpr ZRESULT Z_INVALIDARG = 87;            // invalid argument (system error 87)
constexpr ZRESULT Z_INSUFFICIENT_BUFFER = 122;  // caller's text buffer too small

// A failure status built from a system error number: 0x80070000 | low 16 bits.
constexpr ZRESULT StatusFromSystemError(uint32_t err) { return static_cast<ZRESULT>(0x80070000u | (err & 0xFFFFu)); }

// 16-byte identifier, passed by value.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// Opaque handles. A registry root key is one of the predefined values below or
// a key opened through the platform registry; a module handle names a loaded
// module (null: the main executable); an event handle names a platform event.
struct HKEY__;
using HKEY = HKEY__*;
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003u});

using HMODULE = void*;
using HANDLE = void*;

}  // namespace zop
