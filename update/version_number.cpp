#include "update/version_number.h"

#include <charconv>
#include <cmath>
#include <string>

namespace zop::update {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The number in the manner of the platform's float parsing with group
// separators: [blanks][sign]digits[,digits...][e[sign]digits][blanks]. The
// result is the ASCII text from_chars reads, or empty when the text is not such
// a number.
std::string NumberText(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  size_t end = s.size();
  while (end > i && IsBlank(s[end - 1])) --end;
  std::string out;
  if (i < end && s[i] == u'-') out += '-';
  if (i < end && (s[i] == u'+' || s[i] == u'-')) ++i;
  bool digits = false;
  for (; i < end && (IsDigit(s[i]) || (s[i] == u',' && digits)); ++i) {
    if (s[i] == u',') continue;
    out += static_cast<char>(s[i]);
    digits = true;
  }
  if (!digits) return {};
  if (i < end && (s[i] == u'e' || s[i] == u'E')) {
    out += 'e';
    ++i;
    if (i < end && (s[i] == u'+' || s[i] == u'-')) out += static_cast<char>(s[i++]);
    bool exponentDigits = false;
    for (; i < end && IsDigit(s[i]); ++i) {
      out += static_cast<char>(s[i]);
      exponentDigits = true;
    }
    if (!exponentDigits) return {};
  }
  return i == end ? out : std::string();
}

}  // namespace

std::optional<double> VersionToDouble(std::u16string_view version) {
  std::u16string withoutDots;
  for (char16_t c : version) {
    if (c != u'.') withoutDots += c;
  }
  const std::string number = NumberText(withoutDots);
  if (number.empty()) return std::nullopt;
  // Locale-independent: the embedded runtime may have changed the C locale.
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value >= 10000 ? value / 10000 : value / 1000;
}

}  // namespace zop::update
