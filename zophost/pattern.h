// A zopster's link pattern, written in .NET regular expression syntax (named
// groups, inline options, look-behind), matched with PCRE2, which reads that
// syntax. Links are compared without regard to case, as the host always has.
#pragma once

#include <memory>
#include <string>

namespace zop::zophost {

class LinkPattern {
 public:
  // Compiles strPattern; on failure Valid() is false and Error() says why.
  explicit LinkPattern(const std::string& strPattern);
  ~LinkPattern();
  LinkPattern(LinkPattern&&) noexcept;
  LinkPattern& operator=(LinkPattern&&) noexcept;

  bool Valid() const { return m_pCode != nullptr; }
  const std::string& Error() const { return m_strError; }
  // False for an invalid pattern: a pattern that cannot be read takes no links.
  bool Matches(const std::string& strUrl) const;

 private:
  struct Code;
  Code* m_pCode = nullptr;
  std::string m_strError;
};

}  // namespace zop::zophost
