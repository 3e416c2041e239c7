/*
 * Checks the printf-style UTF-16 formatter through Format16, which returns a string, and through
 * Append and ToBuffer, which forward variadic arguments to the va_list versions that append to a
 * string or fill a fixed buffer. Results are compared after Show renders them, so a failure prints
 * readable text. The cases cover integer flags and length modifiers, wide and narrow strings,
 * characters, floats, malformed formats, append counts and truncation in a fixed buffer.
 */
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/u16format.h"

namespace {

using zop::platform::Format16;

// Readable failure output: ASCII as is, anything else as \uXXXX.
std::string Show(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// va_start and va_end bracket the single call, so the va_list is used once and released before the
// count is returned.
int Append(std::u16string& out, const char16_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  const int n = zop::platform::VFormatAppend16(out, pFormat, args);
  va_end(args);
  return n;
}

int ToBuffer(char16_t* pBuffer, size_t nCapacity, const char16_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  const int n = zop::platform::VFormatToBuffer16(pBuffer, nCapacity, pFormat, args);
  va_end(args);
  return n;
}

struct Case {
  std::u16string got;
  std::u16string want;
};

void Check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The case index identifies which row of the table failed.
    EXPECT_EQ(Show(cases[i].got), Show(cases[i].want)) << "case " << i;
  }
}

// Among the edge cases: a precision turns off the 0 flag ("%08.3d" pads with spaces), "%.0d"
// prints nothing for 0, and "%#x" of 0 has no prefix. Length modifiers truncate, so 65541 as %hu
// is 65541 - 65536 = 5, and a negative * width left-justifies while a negative precision is
// ignored.
TEST(Format16, Integers) {
  const Case cases[] = {
      {Format16(u"%d", 42), u"42"},
      {Format16(u"%d", -7), u"-7"},
      {Format16(u"%i", INT_MIN), u"-2147483648"},
      {Format16(u"%u", 4294967295u), u"4294967295"},
      {Format16(u"%5d|%-5d|", 42, 42), u"   42|42   |"},
      {Format16(u"%05d", -42), u"-0042"},
      {Format16(u"%+d % d", 5, 5), u"+5  5"},
      {Format16(u"%.3d", 7), u"007"},
      {Format16(u"[%.0d]", 0), u"[]"},
      {Format16(u"%8.3d", -7), u"    -007"},
      {Format16(u"%08.3d", 7), u"     007"},
      {Format16(u"%x %X", 255, 0xABCDEFu), u"ff ABCDEF"},
      {Format16(u"%#x %#X %#x", 255, 255, 0), u"0xff 0XFF 0"},
      {Format16(u"%#010x", 255), u"0x000000ff"},
      {Format16(u"%o %#o %#o", 8, 8, 0), u"10 010 0"},
      {Format16(u"%hd %hu %hhd", 65535, 65541, 255), u"-1 5 -1"},
      {Format16(u"%ld %lu", -1L, 4294967295UL), u"-1 4294967295"},
      {Format16(u"%I32d %I32X", -3, 0xDEADBEEFu), u"-3 DEADBEEF"},
      {Format16(u"%lld %llu", LLONG_MIN, ULLONG_MAX), u"-9223372036854775808 18446744073709551615"},
      {Format16(u"%I64d %I64X", -5LL, 0x1234567890ABCDEFULL), u"-5 1234567890ABCDEF"},
      {Format16(u"%zu %Iu", size_t{1} << 40, size_t{1} << 40), u"1099511627776 1099511627776"},
      {Format16(u"%*d|%*d|%-*d|", 5, 42, -5, 42, 4, 1), u"   42|42   |1   |"},
      {Format16(u"%.*d %.*d", 3, 7, -1, 7), u"007 7"},
      {Format16(u"%p", reinterpret_cast<void*>(0x1234)), u"0000000000001234"},
      {Format16(u"100%% %%d"), u"100% %d"},
  };
  Check(cases, std::size(cases));
}

// %s, %ls and %ws take UTF-16, while %S, %hs and %hS take UTF-8 bytes and convert them. A null
// pointer prints "(null)", and a precision limits how far the unterminated arrays are read. The
// precision counts source bytes, so "%.2S" over three two-byte "ü" gives one "ü", and a lone byte
// 0xE9 through %C is not valid UTF-8 and becomes U+FFFD.
TEST(Format16, TextAndCharacters) {
  const char unterminated[3] = {'a', 'b', 'c'};
  const char16_t unterminated16[3] = {u'x', u'y', u'z'};
  const Case cases[] = {
      {Format16(u"%s|%ls|%ws", u"wide", u"l", u"w"), u"wide|l|w"},
      {Format16(u"%S|%hs|%hS", "narrow", "h", "hS"), u"narrow|h|hS"},
      {Format16(u"%S",
                "Gr\xC3\xBC\xC3\x9F"
                "e \xE2\x82\xAC"),
       u"Grüße €"},
      {Format16(u"%s %S", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)), u"(null) (null)"},
      {Format16(u"%.2s|%6s|%-6s|", u"abcdef", u"ab", u"ab"), u"ab|    ab|ab    |"},
      {Format16(u"%.3S|%.3s", unterminated, unterminated16), u"abc|xyz"},
      {Format16(u"%.2S", "\xC3\xBC\xC3\xBC\xC3\xBC"), u"ü"},
      {Format16(u"%c%c%C%hc%lc", u'Z', 0x263A, 'n', 'h', u'\u00E9'), u"Z\u263Anh\u00E9"},
      {Format16(u"%3c|%-3c|", u'a', u'b'), u"  a|b  |"},
      {Format16(u"%C", 0xE9), u"\uFFFD"},
      {Format16(u"\u00C4%s\u00D6", u"\U0001F600"), u"\u00C4\U0001F600\u00D6"},
  };
  Check(cases, std::size(cases));
}

// Doubles and a long double sit between other arguments, so the later %s, %lld and %c only match
// if each float consumed exactly its own argument.
TEST(Format16, FloatsKeepLaterArgumentsInStep) {
  const Case cases[] = {
      {Format16(u"%f %.2f %10.3f|%-8.1f|", 3.14159, 3.14159, 2.5, 2.5), u"3.141590 3.14      2.500|2.5     |"},
      {Format16(u"%e %+.1E %g %G", 12345.678, 0.5, 0.0001, 1e20), u"1.234568e+04 +5.0E-01 0.0001 1E+20"},
      {Format16(u"%Lf", 1.5L), u"1.500000"},
      {Format16(u"%d %f %s %lld %c", 1, 2.0, u"three", 4LL, u'5'), u"1 2.000000 three 4 5"},
  };
  Check(cases, std::size(cases));
  // "1." followed by 200 zeros is 202 units.
  EXPECT_EQ(Format16(u"%.200f", 1.0).size(), 202u);
}

// An unknown conversion, a trailing %, %n, and a width or precision too large to parse each return
// -1 and keep what was already added; a null format returns -1 too.
TEST(Format16, MalformedConversionsFailAndKeepWhatWasMade) {
  struct Bad {
    const char16_t* format;
    const char16_t* kept;
  } cases[] = {
      {u"ab%q", u"ab"}, {u"abc%", u"abc"}, {u"x%n", u"x"}, {u"%99999999999d", u""}, {u"%.99999999999d", u""},
  };
  for (const Bad& c : cases) {
    std::u16string out;
    EXPECT_EQ(Append(out, c.format, 1), -1) << Show(c.format);
    EXPECT_EQ(Show(out), Show(c.kept));
  }
  std::u16string out;
  EXPECT_EQ(Append(out, nullptr), -1);
}

TEST(Format16, AppendCountsOnlyWhatItAdds) {
  std::u16string out = u"head:";
  // The return value counts only "12-é", 4 units, and not the "head:" already in the string.
  EXPECT_EQ(Append(out, u"%d-%s", 12, u"\u00E9"), 4);
  EXPECT_EQ(Show(out), Show(u"head:12-\u00E9"));
}

// Capacity 8 holds 7 units plus the terminator, and a cut-off result returns the 7 units it wrote.
TEST(Format16, FixedBufferCutsAndTerminates) {
  char16_t buffer[8];
  EXPECT_EQ(ToBuffer(buffer, 8, u"%s", u"abcdefghij"), 7);
  EXPECT_EQ(Show(buffer), "abcdefg");
  EXPECT_EQ(ToBuffer(buffer, 8, u"%10d", 42), 7);
  EXPECT_EQ(Show(buffer), "       ");
  EXPECT_EQ(ToBuffer(buffer, 8, u"%d:%s", 12345, u"xyz"), 7);
  EXPECT_EQ(Show(buffer), "12345:x");
  // Capacity 1 has room only for the terminator.
  EXPECT_EQ(ToBuffer(buffer, 1, u"%d", 5), 0);
  EXPECT_EQ(buffer[0], u'\0');
  // A failing conversion still leaves what came before it, "5", terminated in the buffer.
  EXPECT_EQ(ToBuffer(buffer, 8, u"%d%q", 5), -1);
  EXPECT_EQ(Show(buffer), "5");
  // Capacity 0 writes nothing at all.
  buffer[0] = u'!';
  // With capacity 0 nothing is written, not even a terminator, so the '!' survives.
  EXPECT_EQ(ToBuffer(buffer, 0, u"%d", 5), 0);
  EXPECT_EQ(buffer[0], u'!');
}

}  // namespace
