// The manager's small pure pieces: icon bytes, the
// default icon URL and zopster naming.
#include <gtest/gtest.h>

#include "manager/zopsters_manager_impl.h"

namespace zop {

namespace {

// Each text is paired with the bytes DecodeBase64 must return, or with nullopt where it must
// reject the text. Spaces, tabs, vertical tabs, form feeds, CR and LF are skipped wherever they
// appear. Padding must finish a four-character group, and nothing may follow it.
TEST(ZopsterIcon, Base64IsDecodedStrictly) {
  const struct {
    std::u16string_view text;
    std::optional<std::string> bytes;
  } kCases[] = {
      {u"", std::string()},
      {u"AAABAAEAEBA=", std::string("\0\0\1\0\1\0\x10\x10", 8)},
      {u"TWFu", std::string("Man")},
      {u"TWE=", std::string("Ma")},
      {u"TQ==", std::string("M")},
      {u"TW\r\nFu", std::string("Man")},
      {u" TW\tF\vu\f", std::string("Man")},
      {u"TR==", std::string("M")},  // unused low bits are not checked
      {u"TWFuTQ==", std::string("ManM")},
      {u"+/+/", std::string("\xfb\xff\xbf", 3)},
      {u"TWF", std::nullopt},
      {u"TQ=", std::nullopt},
      {u"T===", std::nullopt},
      {u"TW=u", std::nullopt},
      {u"TWFu*", std::nullopt},
      {u"not*base64!", std::nullopt},
      {u"-TWFu", std::nullopt},  // not an end marker
      {u"TWFu-", std::nullopt},
      {u"TQ==TWFu", std::nullopt},  // nothing after the padding
      {u"TWFu=", std::nullopt},
      {u"TWFu====", std::nullopt},
      {u"TW\u00C4u", std::nullopt},
  };
  // The failure message narrows each char16_t to a char only to show which case failed.
  for (const auto& c : kCases) {
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << std::string(c.text.begin(), c.text.end());
  }
}

TEST(ZopsterIcon, DefaultUrlIsTheHomepagesFavicon) {
  const struct {
    std::u16string_view homepage, url;
  } kCases[] = {
      {u"good.example", u"http://good.example/favicon.ico"},
      {u"http://good.example/", u"http://good.example/favicon.ico"},
      {u"https://good.example/dir", u"https://good.example/dir/favicon.ico"},
      {u"HTTP://good.example/", u"http://HTTP://good.example/favicon.ico"},  // the scheme test keeps case
      {u"", u"http://favicon.ico"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ZopstersManager::GetFaviconURL(c.homepage), c.url);
}

// The name is the file name without its last extension, either .cs or .ecs in any case. The class
// name is that name lowercased with its dots dropped, so "a.b.c.cs" gives "a.b.c" and then "abc".
TEST(ZopsterNaming, NameAndClassComeFromTheFileName) {
  const struct {
    const char* path;
    const char* name;
    const char* className;
  } kCases[] = {
      {"/p/Zopsters/Host.Name.ecs", "Host.Name", "hostname"},
      {"/p/Zopsters/Host.Name.cs", "Host.Name", "hostname"},
      {"/p/Zopsters/UPPER.CS", "UPPER", "upper"},
      {"/p/Zopsters/a.b.c.cs", "a.b.c", "abc"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ZopstersManager::GetZopsterName(c.path), c.name);
    EXPECT_EQ(ZopstersManager::GetZopsterClassName(c.path), c.className);
  }
}

}  // namespace
}  // namespace zop
