/*
 * Converts between GUID values and their text: WriteText emits the upper-case 8-4-4-4-12 form that
 * Format and GuidToString share, and ParseGuidText trims white space, strips one matching pair of
 * braces or parentheses, gathers 32 digits through Digits, then reads them into the fields. Format
 * writes into the object's own buffer, while ToString returns a new string.
 */
#include "boundary/guid.h"

namespace zop {
namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Writes the 36 characters of the text form (no terminator).
void WriteText(const GUID& g, char16_t* p) {
  // Emits digits from the most significant nibble down: the value 0x1A with 2 digits gives '1'
  // then 'A'.
  auto hex = [&p](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) *p++ = kHexDigits[(value >> (4 * i)) & 0xF];
  };
  hex(g.Data1, 8);
  *p++ = u'-';
  hex(g.Data2, 4);
  *p++ = u'-';
  hex(g.Data3, 4);
  *p++ = u'-';
  hex(g.Data4[0], 2);
  hex(g.Data4[1], 2);
  *p++ = u'-';
  for (int i = 2; i < 8; ++i) hex(g.Data4[i], 2);
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The 32 digits of the 36-character hyphenated form or of the bare form.
bool Digits(std::u16string_view text, std::u16string& digits) {
  // The bare form is taken as it is; its characters are checked as hex digits later by HexValue.
  if (text.size() == 32) {
    digits = text;
    return true;
  }
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphenSlot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenSlot != (text[i] == u'-')) return false;
    if (!hyphenSlot) digits += text[i];
  }
  return true;
}

}  // namespace

CGUID::CGUID(const char16_t* pText) : m_guid{} {
  if (pText != nullptr) ParseGuidText(pText, &m_guid);
}

bool ParseGuidText(std::u16string_view text, GUID* pGuid) {
  text = Trim(text);
  // 38 is the 36-character form plus one bracket on each side; mismatched pairs such as '{' with
  // ')' are left in place and then fail the length check.
  if (text.size() == 38 &&
      ((text.front() == u'{' && text.back() == u'}') || (text.front() == u'(' && text.back() == u')'))) {
    text = text.substr(1, 36);
  }
  std::u16string digits;
  if (!Digits(text, digits)) return false;
  uint8_t bytes[16];
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(digits[2 * i]), lo = HexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  GUID g{};
  // The digits are read in text order, so text starting 01234567 gives Data1 0x01234567 whatever
  // the machine's byte order.
  g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  if (pGuid != nullptr) *pGuid = g;
  return true;
}

const char16_t* CGUID::Format() {
  WriteText(m_guid, m_szText);
  m_szText[kTextLength] = u'\0';
  return m_szText;
}

std::u16string CGUID::ToString() const { return GuidToString(m_guid); }

std::u16string GuidToString(const GUID& guid) {
  std::u16string s(CGUID::kTextLength, u'\0');
  WriteText(guid, s.data());
  return s;
}

}  // namespace zop
