/*
 * Parses the "Serial" and "Expires" texts of an update document and decides from them whether the
 * document is refused. ReplayRefusal checks expiry first and then the serial, turning each text
 * into a number through ParseUtcTime or ParseSerial; an element the document lacks is not checked
 * at all. The serial to remember is handed back only for a document that passes, and it is left to
 * the caller to store it.
 */
#include "update/document_checks.h"

#include "platform/text.h"

namespace zop::update {
namespace {

// Only space, tab, CR and LF are stripped. The result is a view into the same text, so it must not
// outlive it.
std::u16string_view Trimmed(std::u16string_view s) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The caller must ensure that at + n is within s, because the index is not checked here; for
// example, "2027" read from 0 with n 4 gives 2027.
bool Digits(std::u16string_view s, size_t at, size_t n, int& value) {
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    value = value * 10 + (s[i] - u'0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of the year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Leading zeros are allowed, so "007" gives 7. Twenty digits is the most a 64-bit value can need.
std::optional<uint64_t> ParseSerial(std::u16string_view text) {
  text = Trimmed(text);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    const uint64_t digit = c - u'0';
    // The overflow is caught before the multiplication, so "18446744073709551616" is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> ParseUtcTime(std::u16string_view text) {
  text = Trimmed(text);
  // 2027-01-31T12:00:00Z
  if (text.size() != 20 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' ||
      text[16] != u':' || text[19] != u'Z') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, y) || !Digits(text, 5, 2, mo) || !Digits(text, 8, 2, d) || !Digits(text, 11, 2, h) ||
      !Digits(text, 14, 2, mi) || !Digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 29 February passes only in a leap year, so 2100-02-29 is refused. A seconds value of 60 is
  // refused as well.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && IsLeap(y)) || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

std::u16string ReplayRefusal(const ZopstersUpdate& document, std::optional<uint64_t> lastSerial, int64_t now,
                             std::optional<uint64_t>& serialToStore) {
  // The output is cleared first, so a refused document never hands back a serial.
  serialToStore.reset();
  if (document.Expires) {
    const std::optional<int64_t> expires = ParseUtcTime(*document.Expires);
    if (!expires) return u"expiry time unreadable";
    // A document is refused from the very second of its expiry onwards.
    if (now >= *expires) return u"document expired at " + std::u16string(Trimmed(*document.Expires));
  }
  if (document.Serial) {
    const std::optional<uint64_t> serial = ParseSerial(*document.Serial);
    if (!serial) return u"serial unreadable";
    // With a last accepted serial of 5, serial 4 is refused, serial 5 is accepted but nothing is
    // stored, and serial 7 is accepted and 7 is to be stored.
    if (lastSerial && *serial < *lastSerial) {
      return u"serial " + platform::FromUtf8(std::to_string(*serial)) + u" lower than the accepted " +
             platform::FromUtf8(std::to_string(*lastSerial));
    }
    if (!lastSerial || *serial > *lastSerial) serialToStore = serial;
  }
  return {};
}

}  // namespace zop::update
