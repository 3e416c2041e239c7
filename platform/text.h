// UTF-16 text helpers: the host boundary speaks NUL-terminated char16_t.
// See docs/platform.md
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zop::platform {

// Length in UTF-16 units of a NUL-terminated text; 0 for null.
size_t StrLen16(const char16_t* p);

// Conversions; invalid sequences become U+FFFD. The system's code page is UTF-8.
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);

// Case-insensitive comparison in the manner of the original platform's
// ordinal-ignore-case (simple per-unit upper-casing; ASCII and Latin-1 at least).
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
std::u16string ToLower(std::u16string_view s);
std::u16string ToUpper(std::u16string_view s);
// The upper-case form of one UTF-16 unit, as CompareNoCase folds it. ASCII,
// the usual case, is folded inline.
char16_t UpperOfNonAscii(char16_t c);
inline char16_t UpperOf(char16_t c) {
  if (c >= 0x80) return UpperOfNonAscii(c);
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

// Writes one code point (not a surrogate) as UTF-8 at p, which has room for
// 4 bytes; returns the end of what was written.
char* EncodeUtf8(char* p, char32_t cp);

// Shorthand for literals and std::string inputs.
inline std::u16string U16(std::string_view s) { return FromUtf8(s); }

}  // namespace zop::platform
