// Compiles a link pattern once with PCRE2, caseless and UTF-aware, and answers whether a URL
// contains a match. The compiled code sits behind an owned opaque pointer: a failed compile leaves
// it null and keeps the message, and a move hands the pointer over, leaving the source empty and
// invalid.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "zophost/pattern.h"

#include <pcre2.h>

#include <memory>

namespace zop::zophost {

struct LinkPattern::Code {
  pcre2_code* p = nullptr;
  ~Code() { pcre2_code_free(p); }
};

LinkPattern::LinkPattern(const std::string& strPattern) {
  int nError = 0;
  PCRE2_SIZE nOffset = 0;
  // PCRE2_MATCH_INVALID_UTF lets a URL holding bad UTF-8 bytes still be searched instead of making
  // every match fail.
  pcre2_code* p = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(strPattern.data()), strPattern.size(),
                                PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &nError, &nOffset, nullptr);
  if (p == nullptr) {
    PCRE2_UCHAR szMessage[256] = {};
    pcre2_get_error_message(nError, szMessage, sizeof szMessage);
    // A failure at code unit 7 reads "<PCRE2 message> at offset 7".
    m_strError = reinterpret_cast<const char*>(szMessage) + std::string(" at offset ") + std::to_string(nOffset);
    return;
  }
  m_pCode = new Code{p};
}

LinkPattern::~LinkPattern() { delete m_pCode; }

LinkPattern::LinkPattern(LinkPattern&& other) noexcept
    : m_pCode(other.m_pCode), m_strError(std::move(other.m_strError)) {
  other.m_pCode = nullptr;
}

LinkPattern& LinkPattern::operator=(LinkPattern&& other) noexcept {
  if (this != &other) {
    delete m_pCode;
    m_pCode = other.m_pCode;
    other.m_pCode = nullptr;
    m_strError = std::move(other.m_strError);
  }
  return *this;
}

bool LinkPattern::Matches(const std::string& strUrl) const {
  if (m_pCode == nullptr) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(m_pCode->p, nullptr), pcre2_match_data_free);
  // The search is unanchored, so a match anywhere in the URL is enough; any negative result,
  // whether no match or a matching error, counts as no match.
  return pcre2_match(m_pCode->p, reinterpret_cast<PCRE2_SPTR>(strUrl.data()), strUrl.size(), 0, 0, match.get(),
                     nullptr) >= 0;
}

}  // namespace zop::zophost
