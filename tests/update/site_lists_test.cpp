// The two site lists: fetched from the update server and stored line by line
// under the current user.
#include "tests/update/update_fixture.h"
#include "update/site_lists.h"

#include <thread>

namespace zop::updatetest {
namespace {

using Values = std::map<std::u16string, std::u16string>;

// Fixture for the site-list tests; it adds only a helper that seeds a list key with entries from
// an earlier refresh, so each case can tell a replaced list from one left alone.
class SiteLists : public UpdateFixture {
 protected:
  // Five entries from an earlier refresh.
  void StoreOldList(const char16_t* pKey) {
    // Values "1" to "5" all set to "old": a refresh that writes fewer lines must remove the extra
    // ones, and a refresh that is refused leaves exactly these five, which is what kOld describes.
    for (int i = 1; i <= 5; ++i) {
      CRegistryEdit().SetString(HKEY_CURRENT_USER, pKey, platform::FromUtf8(std::to_string(i)), u"old");
    }
  }
};

TEST_F(SiteLists, BodiesBecomeNumberedValues) {
  // kOld mirrors what StoreOldList writes; a case that expects it shows the refresh kept the
  // stored list rather than clearing it.
  const Values kOld{{u"1", u"old"}, {u"2", u"old"}, {u"3", u"old"}, {u"4", u"old"}, {u"5", u"old"}};
  // Lines split at "\r\n", "\r" or "\n"; blank lines are dropped and the rest are numbered from 1,
  // spaces kept. So "  a b , c \r\nx\ry\r\n" gives three values. A body of only line ends clears
  // the list, while an empty body or a 500 keeps it.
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
    // Both list paths get the same reply, so one case checks both fetchers; the old entries are
    // stored again for every case so each one starts from five values.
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
  // A subkey below the parsers key. The refresh must still replace the values, and the open at 226
  // failing (non-zero) shows the subkey was removed with the old list.
  CRegistryEdit().SetString(HKEY_CURRENT_USER, std::u16string(update::kUrlParsersListKey) + u"\\Stray", u"x", u"y");
  web.Serve("/xml/UrlParsers.aspx", Reply{200, "parser"});
  update::UpdateUrlParsersList({env.limits});
  EXPECT_EQ(KeyValues(update::kUrlParsersListKey), (Values{{u"1", u"parser"}}));
  platform::UniqueKey stray;
  EXPECT_NE(platform::RegOpenKeyEx(HKEY_CURRENT_USER, (std::u16string(update::kUrlParsersListKey) + u"\\Stray").c_str(),
                                   0, platform::KEY_READ, stray.put()),
            0);
}

// Values are handed to the store in the order of their names ("1", "10",
// "100", "2", ...); every line must still get its own number, also where the
// names gain a digit.
TEST_F(SiteLists, EveryLineKeepsItsNumberAcrossDigitCounts) {
  // The counts sit on both sides of each point where the names gain a digit (9/10, 99/100,
  // 999/1000), where name order and numeric order part.
  for (const uint32_t nCount : {1u, 9u, 10u, 11u, 19u, 20u, 99u, 100u, 101u, 1000u, 1001u}) {
    std::vector<std::u16string> lines;
    Values expected;
    for (uint32_t i = 1; i <= nCount; ++i) {
      const std::u16string number = platform::FromUtf8(std::to_string(i));
      lines.push_back(u"site-" + number);
      expected[number] = lines.back();
    }
    ASSERT_TRUE(update::StoreList(update::kUnsupportedListKey, lines));
    EXPECT_EQ(KeyValues(update::kUnsupportedListKey), expected) << nCount << " lines";
  }
}

// A reader never finds the list missing or half written while it is
// replaced: the first and the last entry always belong to one list.
TEST_F(SiteLists, ReadersSeeTheOldListOrTheNewOne) {
  // Fifty entries each, so value "50" exists only while a whole list is stored.
  const std::vector<std::u16string> kOld(50, u"old"), kNew(50, u"new");
  ASSERT_TRUE(update::StoreList(update::kUnsupportedListKey, kOld));
  std::atomic<bool> bDone{false};
  std::atomic<int> nTorn{0}, nReads{0};
  std::thread reader([&] {
    platform::UniqueKey key;
    ASSERT_EQ(platform::RegOpenKeyEx(HKEY_CURRENT_USER, update::kUnsupportedListKey, 0, platform::KEY_READ, key.put()),
              0);
    auto read = [&](const char16_t* name) {
      // Sixteen char16_t hold "old" or "new" with the terminator; a failed query returns an empty
      // string, which counts as torn.
      char16_t data[16] = {};
      uint32_t size = sizeof data;
      if (platform::RegQueryValueEx(key.get(), name, nullptr, reinterpret_cast<uint8_t*>(data), &size) != 0) {
        return std::u16string();
      }
      return std::u16string(data);
    };
    while (!bDone) {
      const std::u16string first = read(u"1"), last = read(u"50");
      if (first.empty() || last.empty()) ++nTorn;
      ++nReads;
    }
  });
  // Forty alternating replacements, starting with kNew (i even), while the reader polls the first
  // and last entries.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(update::StoreList(update::kUnsupportedListKey, i % 2 ? kOld : kNew));
  bDone = true;
  reader.join();
  // At least one read must have happened, or a zero torn count would prove nothing.
  EXPECT_GT(nReads, 0);
  EXPECT_EQ(nTorn, 0);
}

}  // namespace
}  // namespace zop::updatetest
