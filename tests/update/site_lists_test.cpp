// The two site lists: fetched from the update server and stored line by line
// under the current user.
#include "tests/update/update_fixture.h"
#include "update/site_lists.h"

namespace zop::updatetest {
namespace {

using Values = std::map<std::u16string, std::u16string>;

class SiteLists : public UpdateFixture {
 protected:
  // Five entries from an earlier refresh.
  void StoreOldList(const char16_t* pKey) {
    for (int i = 1; i <= 5; ++i) {
      CRegistryEdit().SetString(HKEY_CURRENT_USER, pKey, platform::FromUtf8(std::to_string(i)), u"old");
    }
  }
};

TEST_F(SiteLists, BodiesBecomeNumberedValues) {
  const Values kOld{{u"1", u"old"}, {u"2", u"old"}, {u"3", u"old"}, {u"4", u"old"}, {u"5", u"old"}};
  const struct {
    const char* what;
    Reply reply;
    Values expected;
  } kCases[] = {
      {"blank line between two", Reply{200, "first.example\n\nsecond.example"},
       Values{{u"1", u"first.example"}, {u"2", u"second.example"}}},
      {"blanks kept, mixed line ends", Reply{200, "  a b , c \r\nx\ry\r\n"},
       Values{{u"1", u"  a b , c "}, {u"2", u"x"}, {u"3", u"y"}}},
      {"only empty lines", Reply{200, "\r\n\n\r"}, Values{}},
      {"empty body", Reply{200, ""}, kOld},
      {"server error", Reply{500, "1\n2"}, kOld},
  };
  for (const auto& c : kCases) {
    for (const auto& [path, key] : {std::pair{"/xml/UnsupportedZopsters.aspx", update::kUnsupportedListKey},
                                    std::pair{"/xml/UrlParsers.aspx", update::kUrlParsersListKey}}) {
      StoreOldList(key);
      web.Serve(path, c.reply);
    }
    update::UpdateUnsupportedList({env.limits});
    update::UpdateUrlParsersList({env.limits});
    for (const char16_t* key : {update::kUnsupportedListKey, update::kUrlParsersListKey}) {
      EXPECT_EQ(KeyValues(key), c.expected) << c.what;
    }
  }
}

TEST_F(SiteLists, AStraySubKeyDoesNotBlockTheRefresh) {
  CRegistryEdit().SetString(HKEY_CURRENT_USER, std::u16string(update::kUrlParsersListKey) + u"\\Stray", u"x", u"y");
  web.Serve("/xml/UrlParsers.aspx", Reply{200, "parser"});
  update::UpdateUrlParsersList({env.limits});
  EXPECT_EQ(KeyValues(update::kUrlParsersListKey), (Values{{u"1", u"parser"}}));
  platform::UniqueKey stray;
  EXPECT_NE(platform::RegOpenKeyEx(HKEY_CURRENT_USER, (std::u16string(update::kUrlParsersListKey) + u"\\Stray").c_str(),
                                   0, platform::KEY_READ, stray.put()),
            0);
}

}  // namespace
}  // namespace zop::updatetest
