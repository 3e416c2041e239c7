#include "boundary/guid.h"

namespace zop {
namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Writes the 36 characters of the text form (no terminator).
void WriteText(const GUID& g, char16_t* p) {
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

// Reads one field of at most nDigits hexadecimal digits (at least one).
bool ReadHex(const char16_t*& p, int nDigits, uint64_t& value) {
  value = 0;
  int n = 0;
  for (; n < nDigits; ++n) {
    const int v = HexValue(p[n]);
    if (v < 0) break;
    value = (value << 4) | static_cast<uint64_t>(v);
  }
  if (n == 0) return false;
  p += n;
  return true;
}

bool Expect(const char16_t*& p, char16_t c) {
  if (*p != c) return false;
  ++p;
  return true;
}

void Parse(const char16_t* p, GUID& g) {
  if (*p == u'"') ++p;
  uint64_t v = 0;
  if (!ReadHex(p, 8, v)) return;
  g.Data1 = static_cast<uint32_t>(v);
  if (!Expect(p, u'-') || !ReadHex(p, 4, v)) return;
  g.Data2 = static_cast<uint16_t>(v);
  if (!Expect(p, u'-') || !ReadHex(p, 4, v)) return;
  g.Data3 = static_cast<uint16_t>(v);
  if (!Expect(p, u'-')) return;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && !Expect(p, u'-')) return;
    if (!ReadHex(p, 2, v)) return;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
}

}  // namespace

CGUID::CGUID(const char16_t* pText) : m_guid{} {
  if (pText != nullptr) Parse(pText, m_guid);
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
