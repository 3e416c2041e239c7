/*
 * Checks that GUID text is produced and read the same way along every route. Formatting goes
 * through CGUID::Format, CGUID::ToString and GuidToString, and all three must give the same
 * upper-case 8-4-4-4-12 text. Parsing goes through ParseGuidText and CGUID's text constructor,
 * using one table of accepted and refused spellings. Ordering compares the bytes as they lie in
 * memory. Each table row is run through every route, so a routine that drifts from the others
 * fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "boundary/guid.h"
#include "zop/iids.h"

namespace zop {
namespace {

TEST(CGUID, FormatsUpperCaseEightFourFourFourTwelve) {
  struct Case {
    GUID guid;
    const char16_t* pText;
  };
  // The zero GUID and the all-0xFF GUID pin both ends of every hex digit, so dropped leading zeros
  // or lower-case letters would show.
  const Case cases[] = {
      {CSHARP_ZOPSTERS_IDENTITY, u"189AE673-13C1-4133-A470-8C4DDD1ACB8C"},
      {IID_DownloadCommands, u"132C7D16-9D74-49A1-9708-1E15C92FA340"},
      {GUID{}, u"00000000-0000-0000-0000-000000000000"},
      {GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       u"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
  };
  // All three routes are held to one expected text per row, so they cannot disagree with each
  // other.
  for (const Case& c : cases) {
    CGUID g(c.guid);
    EXPECT_EQ(std::u16string(g.Format()), c.pText);
    EXPECT_EQ(g.ToString(), c.pText);
    EXPECT_EQ(GuidToString(c.guid), c.pText);
  }
}

// Every reader of GUID text goes through ParseGuidText; CGUID's text
// constructor gives the zero GUID for any text it refuses.
TEST(CGUID, ParsesTheAcceptedFormsAndRefusesTheRestWhole) {
  // Every accepted row spells this same identity, so any successful parse must yield exactly this
  // GUID.
  const GUID id = CSHARP_ZOPSTERS_IDENTITY;
  const struct {
    const char16_t* pText;
    bool ok;
  } cases[] = {
      {u"189AE673-13C1-4133-A470-8C4DDD1ACB8C", true},
      {u"189ae673-13c1-4133-a470-8c4ddd1acb8c", true},
      {u"{189AE673-13C1-4133-A470-8C4DDD1ACB8C}", true},
      {u"(189AE673-13C1-4133-A470-8C4DDD1ACB8C)", true},
      {u"189AE67313C14133A4708C4DDD1ACB8C", true},
      {u"{189AE67313C14133A4708C4DDD1ACB8C}", false},  // braces only around the full 36 characters
      {u"  189AE673-13C1-4133-A470-8C4DDD1ACB8C\t", true},
      {u"{189AE673-13C1-4133-A470-8C4DDD1ACB8C)", false},
      {u"189AE673-13C1-4133-A4708C4DDD1ACB8C-", false},
      {u"189AE673-13C1-4133-A470-8C4DDD1ACB8G", false},
      {u"189AE673-13C1-4133-A470-8C4DDD1ACB8", false},
      {u"189AE673-13C1-4133-A470-8C4DDD1ACB8C0", false},
      {u"\"189AE673-13C1-4133-A470-8C4DDD1ACB8C\"", false},
      {u"\"189AE673-13C1-4133-A470-8C4DDD1ACB8C", false},
      {u"189AE673-13C1", false},
      {u"189AE673/13C1-4133-A470-8C4DDD1ACB8C", false},
      {u"", false},
  };
  // Each row is checked on both paths: ParseGuidText reports success directly, while the
  // constructor shows a refusal only as the zero GUID. The streamed text names the failing row.
  for (const auto& c : cases) {
    const std::u16string_view text(c.pText);
    GUID g{};
    EXPECT_EQ(ParseGuidText(text, &g), c.ok) << std::string(text.begin(), text.end());
    EXPECT_EQ(CGUID(c.pText).Get(), c.ok ? id : GUID{}) << std::string(text.begin(), text.end());
    // g is compared only on success, because this test pins nothing about what g holds after a
    // refusal.
    if (c.ok) EXPECT_EQ(g, id);
  }
  // A null text is refused like any bad text and gives the zero GUID.
  EXPECT_EQ(CGUID(nullptr).Get(), GUID{});
  // With a null output pointer, ParseGuidText still validates the text and returns true, so it can
  // serve as a check alone.
  EXPECT_TRUE(ParseGuidText(u"189AE673-13C1-4133-A470-8C4DDD1ACB8C", nullptr));
}

// The order is that of the bytes in memory: 0x100 lies as 00 01 00 00 and so
// sorts before 0x1 (01 00 00 00), unlike a numeric comparison.
TEST(CGUID, OrdersByteWise) {
  const CGUID small(GUID{0x00000100, 0, 0, {}});
  const CGUID large(GUID{0x00000001, 0, 0, {}});
  EXPECT_TRUE(small < large);
  EXPECT_FALSE(large < small);
  EXPECT_FALSE(small < small);
  // The two rows with a zero Data1 start 00 00, while small starts 00 01, so both zero rows sort
  // first, and their last Data4 byte orders them (1 before 2).
  std::vector<CGUID> keys{CGUID(GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}}), large, small,
                          CGUID(GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}})};
  std::sort(keys.begin(), keys.end());
  // The expected order after sorting is: last byte 1, last byte 2, then small (0x100), then large
  // (0x1).
  EXPECT_EQ(keys[0].Get().Data4[7], 1);
  EXPECT_EQ(keys[1].Get().Data4[7], 2);
  EXPECT_EQ(keys[2].Get().Data1, 0x100u);
  EXPECT_EQ(keys[3].Get().Data1, 0x1u);
}

}  // namespace
}  // namespace zop
