// The manager's small pure pieces: identifier parsing, icon bytes, the
// default icon URL and zopster naming.
#include <gtest/gtest.h>

#include "manager/zopsters_manager_impl.h"

namespace zop {

namespace {

TEST(ZopsterIdentifier, AcceptsTheRuntimesGuidFormsOnly) {
  const GUID expected{0x6F1C2A10, 0x3B4D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
  const struct {
    std::u16string_view text;
    bool ok;
  } kCases[] = {
      {u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B", true},
      {u"6f1c2a10-3b4d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {u"{6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B}", true},
      {u"(6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B)", true},
      {u"6F1C2A103B4D4E5F8A9B0C1D2E3F4A5B", true},
      {u"  6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B\t", true},
      {u"{6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B)", false},
      {u"6F1C2A10-3B4D-4E5F-8A9B0C1D2E3F4A5B-", false},
      {u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5G", false},
      {u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5", false},
      {u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B0", false},
      {u"\"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B\"", false},
      {u"", false},
  };
  for (const auto& c : kCases) {
    GUID g{};
    EXPECT_EQ(ParseGuidText(c.text, &g), c.ok) << std::string(c.text.begin(), c.text.end());
    if (c.ok) EXPECT_EQ(g, expected);
  }
}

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
      {u"+/+/", std::string("\xfb\xff\xbf", 3)},
      {u"TWF", std::nullopt},
      {u"TQ=", std::nullopt},
      {u"T===", std::nullopt},
      {u"TW=u", std::nullopt},
      {u"TWFu*", std::nullopt},
      {u"not*base64!", std::nullopt},
  };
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
