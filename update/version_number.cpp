/*
 * Parses dotted decimal versions into parts stripped of leading zeros and compares them part by
 * part, where a shorter part is the smaller number and parts of equal length compare digit by
 * digit.
 */
#include "update/version_number.h"

#include <vector>

namespace zop::update {
namespace {

// Space and the controls from tab through carriage return (0x09 to 0x0D).
bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The parts without their leading zeros ("007" gives "7", "0" gives ""), so
// that parts compare by length first and then digit by digit.
std::optional<std::vector<std::u16string_view>> Parts(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(u'.', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view part = text.substr(start, end - start);
    // Rejects "1..2", ".1" and "1." alike, since each holds an empty part.
    if (part.empty()) return std::nullopt;
    for (char16_t c : part) {
      if (!IsDigit(c)) return std::nullopt;
    }
    while (!part.empty() && part.front() == u'0') part.remove_prefix(1);
    parts.push_back(part);
    if (end == text.size()) return parts;
    start = end + 1;
  }
}

int ComparePart(std::u16string_view a, std::u16string_view b) {
  // Correct only because Parts dropped leading zeros: "10" beats "9" on length, and "12" beats
  // "11" on the last digit.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<int> CompareVersions(std::u16string_view a, std::u16string_view b) {
  const auto pa = Parts(a);
  const auto pb = Parts(b);
  if (!pa || !pb) return std::nullopt;
  const size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    const std::u16string_view x = i < pa->size() ? (*pa)[i] : std::u16string_view();
    const std::u16string_view y = i < pb->size() ? (*pb)[i] : std::u16string_view();
    if (const int c = ComparePart(x, y); c != 0) return c;
  }
  return 0;
}

bool IsVersionText(std::u16string_view version) { return Parts(version).has_value(); }

}  // namespace zop::update
