/*
 * Checks the text helpers: UTF-8 and UTF-16 conversion in both directions, with invalid input
 * mapped to U+FFFD, case-insensitive comparison and case mapping across several scripts, and
 * StrLen16 on null input and on text that ends right before an unreadable page. It also checks how
 * errno values map to system error codes, and that the last error belongs to each thread.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/errors.h"
#include "platform/text.h"

namespace zop::platform {
namespace {

struct Utf8Case {
  const char* pName;
  std::string utf8;
  std::u16string utf16;
};

// The embedded-nul case builds both strings with explicit lengths, so the nul is part of the text
// and must survive both conversions.
TEST(Text, ValidTextRoundTrips) {
  const Utf8Case cases[] = {
      {"ascii", "plain", u"plain"},
      {"latin1", "caf\xc3\xa9", u"caf\u00e9"},
      {"bmp", "\xe2\x82\xac", u"\u20ac"},
      {"pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromUtf8(c.utf8), c.utf16) << c.pName;
    EXPECT_EQ(ToUtf8(c.utf16), c.utf8) << c.pName;
  }
}

// Each undecodable byte becomes its own U+FFFD: the overlong pair gives two and the F5 sequence
// gives four, while a truncated sequence or an encoded surrogate gives one.
TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
  const Utf8Case decode[] = {
      {"overlong", "\xc0\x80x", u"\uFFFD\uFFFDx"},
      {"truncated", "\xe2\x82", u"\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD"},
      {"beyond range", "\xf5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"lead then ascii", "\xe2z", u"\uFFFDz"},
  };
  for (const auto& c : decode) EXPECT_EQ(FromUtf8(c.utf8), c.utf16) << c.pName;

  // Unpaired or reversed surrogates encode as EF BF BD, the UTF-8 form of U+FFFD, one for each bad
  // unit.
  const Utf8Case encode[] = {
      {"lone high",
       "\xef\xbf\xbd"
       "a",
       std::u16string(u"\xD800"
                      u"a")},
      {"lone low", "a\xef\xbf\xbd", std::u16string(u"a\xDC00")},
      {"reversed pair", "\xef\xbf\xbd\xef\xbf\xbd", std::u16string(u"\xDC00\xD800")},
  };
  for (const auto& c : encode) EXPECT_EQ(ToUtf8(c.utf16), c.utf8) << c.pName;
}

TEST(Text, CaseInsensitiveComparison) {
  struct Case {
    std::u16string a, b;
    int nExpected;  // sign
  };
  const Case cases[] = {
      {u"Software", u"SOFTWARE", 0},
      {u"caf\u00e9", u"CAF\u00c9", 0},
      {u"\u00ff", u"\u0178", 0},
      {u"\u0101\u0148\u017e", u"\u0100\u0147\u017d", 0},  // Latin Extended-A, both parities
      {u"\u043f\u0440\u0438\u0432\u0435\u0442", u"\u041f\u0420\u0418\u0412\u0415\u0422", 0},
      {u"\u03b1\u03c9", u"\u0391\u03a9", 0},
      {u"\u0131", u"I", 1},  // dotless i stays distinct
      {u"abc", u"ABD", -1},
      {u"ab", u"ABC", -1},
      {u"b", u"A", 1},
      {u"", u"", 0},
  };
  for (const auto& c : cases) {
    const int n = CompareNoCase(c.a, c.b);
    // Only the sign is compared, because CompareNoCase may return any magnitude; "ab" against
    // "ABC" is negative because the shorter prefix sorts first.
    EXPECT_EQ((n > 0) - (n < 0), c.nExpected) << ToUtf8(c.a) << " vs " << ToUtf8(c.b);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.nExpected == 0);
  }
  EXPECT_EQ(ToUpper(u"mixed \u00e9\u0430"), u"MIXED \u00c9\u0410");
  EXPECT_EQ(ToLower(u"MIXED \u00c9\u0410\u0178"), u"mixed \u00e9\u0430\u00ff");
}

TEST(Text, LengthOfNullAndText) {
  EXPECT_EQ(StrLen16(nullptr), 0u);
  EXPECT_EQ(StrLen16(u"four"), 4u);
}

// The length is found a block at a time: every start within a block, every
// length across block ends, and texts that end flush against an unreadable
// page, with non-zero units (0x0100, 0xFF00) whose one byte is zero.
TEST(Text, LengthAtEveryAlignmentUpToAGuardPage) {
  // Two pages, where the second is made PROT_NONE; any read past the terminator into it faults.
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* map = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(::mprotect(map + page, page, PROT_NONE), 0);
  auto* end = reinterpret_cast<char16_t*>(map + page);  // first unit of the guard page
  for (size_t length = 0; length < 40; ++length) {
    for (size_t shift = 0; shift < 8; ++shift) {
      // The terminator lands shift units before the guard, and the gap is filled with 'x'. For
      // example, length 3 and shift 0 place the text at end-4 and the zero at end-1, flush against
      // the guard.
      char16_t* text = end - 1 - length - shift;
      // Both 0xFF00 and 0x0100 have one zero byte, so the length must not come from a scan for
      // zero bytes.
      for (size_t i = 0; i < length; ++i) text[i] = i % 2 ? u'\u0100' : u'\uFF00';
      text[length] = 0;
      for (char16_t* p = text + length + 1; p < end; ++p) *p = u'x';
      ASSERT_EQ(StrLen16(text), length) << "shift " << shift;
    }
  }
  ::munmap(map, 2 * page);
}

TEST(Errors, ErrnoMapping) {
  const std::pair<int, uint32_t> cases[] = {
      {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},      {EPERM, 5},  {EBADF, 6},  {ENOMEM, 8}, {EINVAL, 87},
      {ENOSPC, 112}, {EEXIST, 183}, {ENOTEMPTY, 145}, {EMFILE, 4}, {EBUSY, 32}, {EPIPE, 31}, {0, 0},
  };
  // EACCES and EPERM both give 5, and errno 0 gives 0.
  for (const auto& [nErrno, nExpected] : cases) EXPECT_EQ(SystemErrorFromErrno(nErrno), nExpected) << nErrno;
}

TEST(Errors, LastErrorBelongsToTheThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  uint32_t nOther = 1;
  // A new thread starts with last error 0, and what it sets there does not reach the main thread's
  // value.
  std::thread([&] {
    nOther = GetLastError();
    errno = ENOENT;
    SetLastErrorFromErrno();
  }).join();
  EXPECT_EQ(nOther, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace zop::platform
