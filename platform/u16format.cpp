/*
 * Turns a printf-style UTF-16 format and its arguments into UTF-16 text. FormatAll copies literal
 * runs and passes each '%' to FormatOne, which parses flags, width, precision and size into a
 * Directive and calls the formatter for that conversion. All arguments, including those for '*'
 * widths and precisions, come from one shared va_list in format order. Output goes through a Sink
 * template parameter: StringSink appends to a string, and BufferSink cuts output into a fixed
 * buffer. The first malformed conversion stops formatting and keeps what was already written.
 */
#include "platform/u16format.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/text.h"

namespace zop::platform {
namespace {

// Appends to a growing string.
class StringSink {
 public:
  explicit StringSink(std::u16string& s) : m_s(s) {}
  void Put(char16_t c) { m_s.push_back(c); }
  void Put(const char16_t* p, size_t n) { m_s.append(p, n); }
  void Fill(char16_t c, size_t n) { m_s.append(n, c); }

 private:
  std::u16string& m_s;
};

// Writes into a fixed buffer, silently cutting what does not fit; the last
// unit is kept for the terminating NUL.
class BufferSink {
 public:
  // m_end sits one unit before the end of the buffer, so Finish always has room for the NUL;
  // nCapacity must be at least 1. With capacity 4, at most 3 units are kept.
  BufferSink(char16_t* p, size_t nCapacity) : m_p(p), m_begin(p), m_end(p + nCapacity - 1) {}
  void Put(char16_t c) {
    if (m_p < m_end) *m_p++ = c;
  }
  void Put(const char16_t* p, size_t n) {
    n = Room(n);
    std::memcpy(m_p, p, n * sizeof(char16_t));
    m_p += n;
  }
  void Fill(char16_t c, size_t n) {
    n = Room(n);
    for (size_t i = 0; i < n; ++i) m_p[i] = c;
    m_p += n;
  }
  // m_p never passes m_end. The count returned is the cut length, not the length the full result
  // would have had.
  size_t Finish() {
    *m_p = u'\0';
    return static_cast<size_t>(m_p - m_begin);
  }

 private:
  size_t Room(size_t n) const { return n < static_cast<size_t>(m_end - m_p) ? n : static_cast<size_t>(m_end - m_p); }
  char16_t* m_p;
  char16_t* m_begin;
  char16_t* m_end;
};

// Argument sizes. "l" is 32 bits as on the platform these formats come from
// (its long is 32 bits); "ll" and "I64" are 64 bits, "I" and "z" pointer-sized.
enum class Size { kDefault, kChar, kShort, kLong, kLongLong, kPointer, kIntMax, kLongDouble };

struct Directive {
  bool bLeft = false;
  bool bPlus = false;
  bool bSpace = false;
  bool bAlt = false;
  bool bZero = false;
  int nWidth = 0;
  int nPrecision = -1;  // -1: none given
  Size size = Size::kDefault;
  bool bNarrowHint = false;  // "h": %s/%c take narrow text
  bool bWideHint = false;    // "l"/"w": %s/%c take wide text
};

// Reads a decimal number; false on overflow.
bool ParseNumber(const char16_t*& p, int& n) {
  n = 0;
  while (*p >= u'0' && *p <= u'9') {
    const int d = *p - u'0';
    // The check runs before the multiply: for n = 214748364 and d = 8, (INT_MAX - 8) / 10 is
    // 214748363, so 2147483648 is refused.
    if (n > (INT_MAX - d) / 10) return false;
    n = n * 10 + d;
    ++p;
  }
  return true;
}

// Flags may repeat and come in any order. A '0' counts as a flag only here, before any width
// digit, so "%010d" means zero padding with width 10.
void ParseFlags(const char16_t*& p, Directive& s) {
  for (;; ++p) {
    switch (*p) {
      case u'-':
        s.bLeft = true;
        break;
      case u'+':
        s.bPlus = true;
        break;
      case u' ':
        s.bSpace = true;
        break;
      case u'#':
        s.bAlt = true;
        break;
      case u'0':
        s.bZero = true;
        break;
      default:
        return;
    }
  }
}

// A negative '*' width means left alignment at its magnitude; INT_MIN maps to INT_MAX because it
// cannot be negated. A '.' with no digits gives precision 0.
bool ParseWidthAndPrecision(const char16_t*& p, Directive& s, va_list& args) {
  if (*p == u'*') {
    ++p;
    s.nWidth = va_arg(args, int);
    if (s.nWidth < 0) {
      s.bLeft = true;
      s.nWidth = s.nWidth == INT_MIN ? INT_MAX : -s.nWidth;
    }
  } else if (!ParseNumber(p, s.nWidth)) {
    return false;
  }
  if (*p != u'.') return true;
  ++p;
  if (*p == u'*') {
    ++p;
    s.nPrecision = va_arg(args, int);
    if (s.nPrecision < 0) s.nPrecision = -1;
    return true;
  }
  return ParseNumber(p, s.nPrecision);
}

void ParseSize(const char16_t*& p, Directive& s) {
  switch (*p) {
    case u'h':
    case u'l': {
      const bool bShort = *p++ == u'h';
      // p has already stepped past the first letter, so p[-1] is that letter, and a match means
      // "hh" or "ll". Both "l" and "ll" set the wide hint.
      const bool bDoubled = *p == p[-1];
      if (bDoubled) ++p;
      (bShort ? s.bNarrowHint : s.bWideHint) = true;
      s.size = bShort ? (bDoubled ? Size::kChar : Size::kShort) : (bDoubled ? Size::kLongLong : Size::kLong);
      return;
    }
    case u'w':
      ++p;
      s.bWideHint = true;
      return;
    case u'L':
      ++p;
      s.size = Size::kLongDouble;
      return;
    case u'z':
    case u't':
      ++p;
      s.size = Size::kPointer;
      return;
    case u'j':
      ++p;
      s.size = Size::kIntMax;
      return;
    case u'I':
      if (p[1] == u'6' && p[2] == u'4') {
        p += 3;
        s.size = Size::kLongLong;
      } else if (p[1] == u'3' && p[2] == u'2') {
        p += 3;
        s.size = Size::kLong;
      } else {
        ++p;
        s.size = Size::kPointer;
      }
      return;
    default:
      return;
  }
}

// Reads an integer argument at its size; the result holds its bits, sign
// extended when bSigned.
uint64_t IntegerArg(const Directive& s, bool bSigned, va_list& args) {
  // char and short arrive promoted to int, and long is cut to 32 bits as well. For example, %hhd
  // of 200 keeps 0xC8, whose sign bit 0x80 is set, so the value is extended to the bits of -56.
  uint64_t raw;
  unsigned nBits = 32;
  switch (s.size) {
    case Size::kChar:
      raw = static_cast<unsigned>(va_arg(args, int));
      nBits = 8;
      break;
    case Size::kShort:
      raw = static_cast<unsigned>(va_arg(args, int));
      nBits = 16;
      break;
    case Size::kLong:
      raw = static_cast<unsigned long>(va_arg(args, long));
      break;
    case Size::kLongLong:
      raw = va_arg(args, unsigned long long);
      nBits = 64;
      break;
    case Size::kPointer:
      raw = va_arg(args, uintptr_t);
      nBits = 64;
      break;
    case Size::kIntMax:
      raw = static_cast<uint64_t>(va_arg(args, uintmax_t));
      nBits = 64;
      break;
    default:
      raw = static_cast<unsigned>(va_arg(args, int));
      break;
  }
  if (nBits == 64) return raw;
  const uint64_t mask = (uint64_t{1} << nBits) - 1;
  raw &= mask;
  const uint64_t sign = uint64_t{1} << (nBits - 1);
  return (bSigned && (raw & sign) != 0) ? raw | ~mask : raw;
}

// Lays out [sign/prefix][zeros][digits] in a field of the directive's width.
template <class Sink>
void EmitNumber(Sink& sink, const Directive& s, const char16_t* pPrefix, size_t nPrefix, const char16_t* pDigits,
                size_t nDigits) {
  // Precision zeros come first; any leftover width becomes spaces, or zeros under the '0' flag.
  // "%05d" of -42 has the 3-unit body "-42", so the 2 pad units become zeros and give "-0042".
  // "%6.3x" of 0x1f gives "   01f".
  size_t nZeros = 0;
  if (s.nPrecision >= 0 && static_cast<size_t>(s.nPrecision) > nDigits) nZeros = s.nPrecision - nDigits;
  const size_t nBody = nPrefix + nZeros + nDigits;
  const size_t nWidth = static_cast<size_t>(s.nWidth);
  size_t nPad = nWidth > nBody ? nWidth - nBody : 0;
  // Zero padding applies only when no precision was given.
  if (s.bZero && !s.bLeft && s.nPrecision < 0) {
    nZeros += nPad;
    nPad = 0;
  }
  if (!s.bLeft) sink.Fill(u' ', nPad);
  sink.Put(pPrefix, nPrefix);
  sink.Fill(u'0', nZeros);
  sink.Put(pDigits, nDigits);
  if (s.bLeft) sink.Fill(u' ', nPad);
}

// Writes the digits of v right-aligned ending at pEnd; returns the start.
char16_t* Digits(uint64_t v, unsigned nBase, bool bUpper, char16_t* pEnd) {
  const char* table = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  char16_t* p = pEnd;
  // Bases 8 and 16 are powers of two, so v & (nBase - 1) is the low digit and a shift drops it.
  // Both loops emit at least one digit, so 0 prints "0".
  if (nBase == 10) {
    while (v >= 10) {
      *--p = static_cast<char16_t>(u'0' + v % 10);
      v /= 10;
    }
    *--p = static_cast<char16_t>(u'0' + v);
    return p;
  }
  const unsigned nShift = nBase == 16 ? 4 : 3;
  do {
    *--p = static_cast<char16_t>(table[v & (nBase - 1)]);
    v >>= nShift;
  } while (v != 0);
  return p;
}

template <class Sink>
void FormatInteger(Sink& sink, const Directive& s, char16_t conv, va_list& args) {
  char16_t buffer[24];
  char16_t* pEnd = buffer + 24;
  char16_t prefix[2];
  size_t nPrefix = 0;
  uint64_t v = 0;
  unsigned nBase = 10;
  if (conv == u'd' || conv == u'i') {
    v = IntegerArg(s, true, args);
    // After sign extension, bit 63 marks a negative value. 0 - v then gives its magnitude in
    // unsigned arithmetic, which also works for the most negative 64-bit value.
    const bool bNegative = (v >> 63) != 0;
    if (bNegative) v = 0 - v;
    if (bNegative) {
      prefix[nPrefix++] = u'-';
    } else if (s.bPlus) {
      prefix[nPrefix++] = u'+';
    } else if (s.bSpace) {
      prefix[nPrefix++] = u' ';
    }
  } else {
    v = IntegerArg(s, false, args);
    nBase = conv == u'o' ? 8 : conv == u'u' ? 10 : 16;
    if (s.bAlt && v != 0 && nBase == 16) {
      prefix[nPrefix++] = u'0';
      prefix[nPrefix++] = conv;
    }
  }
  const char16_t* pDigits = Digits(v, nBase, conv == u'X', pEnd);
  size_t nDigits = static_cast<size_t>(pEnd - pDigits);
  if (v == 0 && s.nPrecision == 0) nDigits = 0;  // "%.0d" of 0 prints no digit
  // The octal '#' adds a 0 only when neither the digits nor the precision already lead with one.
  // "%#o" of 8 gives "010", and "%#.0o" of 0, which has no digits, gives "0".
  if (s.bAlt && nBase == 8 && (nDigits == 0 || pDigits[0] != u'0') &&
      (s.nPrecision < 0 || static_cast<size_t>(s.nPrecision) <= nDigits)) {
    prefix[nPrefix++] = u'0';
  }
  EmitNumber(sink, s, prefix, nPrefix, pEnd - nDigits, nDigits);
}

// Pointers print as the platform's fixed-width upper-case hexadecimal.
template <class Sink>
void FormatPointer(Sink& sink, const Directive& s, va_list& args) {
  Directive directive = s;
  // Two digits per pointer byte zero-fill the full width, so 0x1234 with 8-byte pointers gives
  // "0000000000001234". Clearing '0' and '#' makes a width pad with spaces and drops any "0x".
  directive.nPrecision = static_cast<int>(sizeof(void*) * 2);
  directive.bZero = false;
  directive.bAlt = false;
  char16_t buffer[24];
  char16_t* pEnd = buffer + 24;
  const char16_t* pDigits = Digits(reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, true, pEnd);
  EmitNumber(sink, directive, nullptr, 0, pDigits, static_cast<size_t>(pEnd - pDigits));
}

template <class Sink>
void EmitPadded(Sink& sink, const Directive& s, const char16_t* p, size_t n) {
  const size_t nWidth = static_cast<size_t>(s.nWidth);
  const size_t nPad = nWidth > n ? nWidth - n : 0;
  // Text and characters pad on the left with zeros under the '0' flag and with spaces otherwise.
  if (!s.bLeft) sink.Fill(s.bZero ? u'0' : u' ', nPad);
  sink.Put(p, n);
  if (s.bLeft) sink.Fill(u' ', nPad);
}

size_t BoundedLength16(const char16_t* p, int nPrecision) {
  // Without a precision the text must be NUL-terminated. With one, no more than nPrecision units
  // are read.
  if (nPrecision < 0) return std::char_traits<char16_t>::length(p);
  size_t n = 0;
  while (n < static_cast<size_t>(nPrecision) && p[n] != u'\0') ++n;
  return n;
}

template <class Sink>
void FormatString(Sink& sink, const Directive& s, bool bWide, va_list& args) {
  static constexpr char16_t kNull[] = u"(null)";
  if (bWide) {
    const char16_t* p = va_arg(args, const char16_t*);
    if (p == nullptr) p = kNull;
    EmitPadded(sink, s, p, BoundedLength16(p, s.nPrecision));
    return;
  }
  const char* p = va_arg(args, const char*);
  if (p == nullptr) {
    EmitPadded(sink, s, kNull, BoundedLength16(kNull, s.nPrecision));
    return;
  }
  // A precision bounds what is read as well: the text need not be terminated.
  const size_t nBytes = s.nPrecision < 0 ? std::strlen(p) : strnlen(p, static_cast<size_t>(s.nPrecision));
  const std::u16string wide = FromUtf8(std::string_view(p, nBytes));
  // The precision limits both the bytes read and the units written. A cut inside a multi-byte
  // sequence leaves bytes that convert as an invalid sequence.
  size_t n = wide.size();
  if (s.nPrecision >= 0 && n > static_cast<size_t>(s.nPrecision)) n = static_cast<size_t>(s.nPrecision);
  EmitPadded(sink, s, wide.data(), n);
}

template <class Sink>
void FormatChar(Sink& sink, const Directive& s, bool bWide, va_list& args) {
  const int c = va_arg(args, int);
  char16_t ch;
  if (bWide) {
    ch = static_cast<char16_t>(c);
  } else {
    const auto b = static_cast<unsigned char>(c);
    ch = b < 0x80 ? static_cast<char16_t>(b) : u'\uFFFD';  // a lone byte above ASCII is no UTF-8 text
  }
  Directive directive = s;
  directive.nPrecision = -1;
  EmitPadded(sink, directive, &ch, 1);
}

// Floating point goes through the C library, whose output is ASCII.
template <class Sink>
void FormatFloat(Sink& sink, const Directive& s, char16_t conv, va_list& args) {
  // Rebuilds an equivalent narrow format such as "%-+*.*Le" and passes width and precision through
  // '*'. The longest form fits in 16 bytes, and the precision defaults to 6 because '*' needs a
  // value.
  char fmt[16];
  char* f = fmt;
  *f++ = '%';
  if (s.bLeft) *f++ = '-';
  if (s.bPlus) *f++ = '+';
  if (s.bSpace) *f++ = ' ';
  if (s.bAlt) *f++ = '#';
  if (s.bZero) *f++ = '0';
  *f++ = '*';
  *f++ = '.';
  *f++ = '*';
  if (s.size == Size::kLongDouble) *f++ = 'L';
  *f++ = static_cast<char>(conv);
  *f = '\0';
  const int nPrecision = s.nPrecision < 0 ? 6 : s.nPrecision;
  char small[128];
  std::string large;
  char* out = small;
  int n;
  if (s.size == Size::kLongDouble) {
    const long double v = va_arg(args, long double);
    n = std::snprintf(small, sizeof small, fmt, s.nWidth, nPrecision, v);
    // snprintf returns the full length even when it cuts the output, so a result of 128 bytes or
    // more is formatted again into a string of that size.
    if (n >= static_cast<int>(sizeof small)) {
      large.resize(static_cast<size_t>(n) + 1);
      std::snprintf(large.data(), large.size(), fmt, s.nWidth, nPrecision, v);
      out = large.data();
    }
  } else {
    const double v = va_arg(args, double);
    n = std::snprintf(small, sizeof small, fmt, s.nWidth, nPrecision, v);
    if (n >= static_cast<int>(sizeof small)) {
      large.resize(static_cast<size_t>(n) + 1);
      std::snprintf(large.data(), large.size(), fmt, s.nWidth, nPrecision, v);
      out = large.data();
    }
  }
  // The C library writes ASCII here, so each byte widens to one unit; a negative n writes nothing.
  for (int i = 0; i < n; ++i) sink.Put(static_cast<char16_t>(static_cast<unsigned char>(out[i])));
}

// Handles one conversion after the '%'; false when it is malformed.
template <class Sink>
bool FormatOne(Sink& sink, const char16_t*& p, va_list& args) {
  Directive s;
  ParseFlags(p, s);
  if (!ParseWidthAndPrecision(p, s, args)) return false;
  ParseSize(p, s);
  const char16_t conv = *p++;
  switch (conv) {
    case u'd':
    case u'i':
    case u'u':
    case u'x':
    case u'X':
    case u'o':
      FormatInteger(sink, s, conv, args);
      return true;
    case u'e':
    case u'E':
    case u'f':
    case u'F':
    case u'g':
    case u'G':
    case u'a':
    case u'A':
      FormatFloat(sink, s, conv, args);
      return true;
    // %s and %c take wide text unless "h" was given; %S and %C take narrow text unless "l" or "w"
    // was given.
    case u's':
      FormatString(sink, s, !s.bNarrowHint, args);
      return true;
    case u'S':
      FormatString(sink, s, s.bWideHint, args);
      return true;
    case u'c':
      FormatChar(sink, s, !s.bNarrowHint, args);
      return true;
    case u'C':
      FormatChar(sink, s, s.bWideHint, args);
      return true;
    case u'p':
      FormatPointer(sink, s, args);
      return true;
    case u'%':
      // Consumes no argument, and any flags or width given before it are ignored.
      sink.Put(u'%');
      return true;
    default:
      // Unknown conversions, a format ending after '%', and "%n" (which
      // would write through an argument) are refused.
      if (conv == u'\0') --p;
      return false;
  }
}

template <class Sink>
bool FormatAll(Sink& sink, const char16_t* p, va_list& args) {
  if (p == nullptr) return false;
  while (*p != u'\0') {
    const char16_t* q = p;
    while (*q != u'\0' && *q != u'%') ++q;
    if (q != p) sink.Put(p, static_cast<size_t>(q - p));
    if (*q == u'\0') break;
    p = q + 1;
    if (!FormatOne(sink, p, args)) return false;
  }
  return true;
}

}  // namespace

int VFormatAppend16(std::u16string& out, const char16_t* pFormat, va_list args) {
  const size_t nBefore = out.size();
  StringSink sink(out);
  va_list copy;
  // The parameter is copied into a local va_list that FormatAll can take by reference. The count
  // returned is how much out grew.
  va_copy(copy, args);
  const bool bOk = FormatAll(sink, pFormat, copy);
  va_end(copy);
  return bOk ? static_cast<int>(out.size() - nBefore) : -1;
}

std::u16string VFormat16(const char16_t* pFormat, va_list args) {
  std::u16string out;
  // The status is dropped, so a malformed format yields the text made before the failing
  // conversion.
  VFormatAppend16(out, pFormat, args);
  return out;
}

std::u16string Format16(const char16_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  std::u16string out = VFormat16(pFormat, args);
  va_end(args);
  return out;
}

int VFormatToBuffer16(char16_t* pBuffer, size_t nCapacity, const char16_t* pFormat, va_list args) {
  // With no room, nothing is written; the result is 0, or -1 when the format is null.
  if (pBuffer == nullptr || nCapacity == 0) return pFormat == nullptr ? -1 : 0;
  BufferSink sink(pBuffer, nCapacity);
  va_list copy;
  va_copy(copy, args);
  const bool bOk = FormatAll(sink, pFormat, copy);
  va_end(copy);
  const size_t n = sink.Finish();
  return bOk ? static_cast<int>(n) : -1;
}

int FormatToBuffer16(char16_t* pBuffer, size_t nCapacity, const char16_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  const int n = VFormatToBuffer16(pBuffer, nCapacity, pFormat, args);
  va_end(args);
  return n;
}

int AppendFormat16(std::u16string& out, const char16_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  const int n = VFormatAppend16(out, pFormat, args);
  va_end(args);
  return n;
}

}  // namespace zop::platform
