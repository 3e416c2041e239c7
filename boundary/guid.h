// A GUID value with its text form ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX",
// upper case, no braces) and the byte-wise order used as the key order of
// every interface table.
// See docs/boundary.md
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "zop/types.h"

namespace zop {

class CGUID {
 public:
  static constexpr size_t kTextLength = 36;

  CGUID() : m_guid{} {}
  CGUID(const GUID& guid) : m_guid(guid) {}  // NOLINT: implicit on purpose, keys are built from GUIDs
  // Reads the text with ParseGuidText; a text it refuses, and a null text,
  // give the zero GUID.
  explicit CGUID(const char16_t* pText);

  CGUID(const CGUID& other) : m_guid(other.m_guid) {}
  CGUID& operator=(const CGUID& other) {
    m_guid = other.m_guid;
    return *this;
  }

  const GUID& Get() const { return m_guid; }
  operator const GUID&() const { return m_guid; }  // NOLINT

  // Formats into this object's own buffer; the text stays valid while the
  // object lives and until it is formatted again.
  const char16_t* Format();
  std::u16string ToString() const;

  friend bool operator<(const CGUID& a, const CGUID& b) { return std::memcmp(&a.m_guid, &b.m_guid, sizeof(GUID)) < 0; }
  friend bool operator==(const CGUID& a, const CGUID& b) {
    return std::memcmp(&a.m_guid, &b.m_guid, sizeof(GUID)) == 0;
  }

 private:
  GUID m_guid;
  char16_t m_szText[kTextLength + 1] = {};
};

// Text form of a GUID (the same as CGUID::Format).
std::u16string GuidToString(const GUID& guid);

// The one reader of GUID text. Accepts 32 hexadecimal digits or 8-4-4-4-12
// groups, either of those in braces or parentheses, surrounded by white space
// or not, digits in either case; refuses anything else as a whole (no partial
// reads). pGuid is written only on success and may be null.
bool ParseGuidText(std::u16string_view text, GUID* pGuid);

}  // namespace zop
