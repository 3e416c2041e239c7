// printf-style formatting of UTF-16 text with the original platform's wide
// conventions: in a wide format %s takes a wide (char16_t) text and %S or %hs
// a narrow (UTF-8) one; %ls is wide too. Supported: %d %i %u %x %X %o %c %C
// %p %s %S %e %f %g %%, flags "-+ #0", widths and precisions (also "*"),
// sizes h, hh, l, ll, I64, I32, I, z, t, j, L. As on that platform, "l" on an
// integer means 32 bits, and %p prints the full width in upper-case hex.
// %n is refused.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace zop::platform {

// Appends the formatted text to out. Returns the number of UTF-16 units
// appended, or -1 for a malformed conversion (out then holds what was made).
int VFormatAppend16(std::u16string& out, const char16_t* pFormat, va_list args);
std::u16string Format16(const char16_t* pFormat, ...);
std::u16string VFormat16(const char16_t* pFormat, va_list args);

// Formats into a fixed buffer of nCapacity units, always NUL-terminated when
// nCapacity > 0; a longer result is cut. Returns the units written (without
// the NUL), or -1 for a malformed conversion.
int VFormatToBuffer16(char16_t* pBuffer, size_t nCapacity, const char16_t* pFormat, va_list args);
int FormatToBuffer16(char16_t* pBuffer, size_t nCapacity, const char16_t* pFormat, ...);
int AppendFormat16(std::u16string& out, const char16_t* pFormat, ...);

}  // namespace zop::platform
