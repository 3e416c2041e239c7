/*
 * Tests the text form of a key's values. FormatValues renders Value records (a name, a numeric
 * type and raw bytes) as a header line followed by one tab-separated line per value. ParseValues
 * reads that text back, and WriteValues and LoadValues do the same through kValuesFile in a
 * folder. The tests check round trips, the exact bytes written, escaping at every position,
 * skipping of damaged lines, duplicate names and the mapping of key names to folder names.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/common/files.h"

namespace zop::platform::registry_store {
namespace {

std::vector<uint8_t> Bytes(std::u16string_view s) {
  std::vector<uint8_t> d;
  // Little-endian UTF-16 bytes with no terminator, low byte first; for example u"A" gives {0x41,
  // 0x00}.
  for (char16_t c : s) d.push_back(static_cast<uint8_t>(c)), d.push_back(static_cast<uint8_t>(c >> 8));
  return d;
}

// Compares all three fields, so a round trip must keep the type and bytes as well as the name.
bool operator==(const Value& a, const Value& b) { return a.name == b.name && a.nType == b.nType && a.data == b.data; }

TEST(RegistryStore, EveryValueSurvivesTheTextFormat) {
  // Includes cases that cannot take a readable form: a two-byte dword, odd-length string data,
  // lone surrogates, embedded terminators and an unknown type number.
  const std::vector<Value> values = {
      {u"", 1, Bytes(u"default")},
      {u"Dword", 4, {0x2A, 0, 0, 0x80}},
      {u"Short dword", 4, {0x01, 0x02}},
      {u"Qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Text without terminator", 1, Bytes(u"caf\u00e9 \"q\" \\ \t\r\n")},
      {u"Text with terminator", 2, Bytes(std::u16string(u"%PATH%\0", 7))},
      {u"Lone surrogates", 1, Bytes(std::u16string(u"\xD800x\xDC00\U0001F600"))},
      {u"Odd string", 1, {0x41, 0x00, 0x42}},
      {u"Multi", 7, Bytes(std::u16string(u"a\0b\0\0", 5))},
      {u"Binary", 3, {0x00, 0xFF, 0x10}},
      {u"Empty", 3, {}},
      {u"Unknown type", 0x12345678, {9}},
      {u"name\twith\nodd \"chars\" \x01", 4, {1, 0, 0, 0}},
  };
  const std::string text = FormatValues(values);
  const std::vector<Value> back = ParseValues(text);
  // The count is checked first, so a value that was dropped or merged fails here with the whole
  // text shown.
  ASSERT_EQ(back.size(), values.size()) << text;
  for (const auto& v : values) {
    auto it = std::find_if(back.begin(), back.end(), [&](const Value& b) { return b.name == v.name; });
    ASSERT_NE(it, back.end()) << ToUtf8(v.name);
    EXPECT_TRUE(*it == v) << ToUtf8(v.name) << "\n" << text;
  }
  // Readable forms for the common types.
  EXPECT_NE(text.find("\"Dword\"\tREG_DWORD\tdword:8000002a"), std::string::npos) << text;
  // The dword bytes 2A 00 00 80, read little-endian, are 0x8000002a; the string shows UTF-8 for é
  // and escapes for quote, backslash, tab, CR and LF.
  EXPECT_NE(text.find("str:\"caf\xc3\xa9 \\\"q\\\" \\\\ \\t\\r\\n\""), std::string::npos) << text;
}

// The exact bytes of a values file: files already on users' machines must
// keep reading, and files written now must read with older builds. Lines are
// in name order without regard to case; equal names keep their order.
TEST(RegistryStore, TheFileTextIsStable) {
  // Given out of order, with case-equal pairs (b/B, été/ÉTÉ), names that start with digits, and
  // names that need escaping.
  const std::vector<Value> values = {
      {u"b", 4, {1, 0, 0, 0}},
      {u"B", 1, Bytes(std::u16string(u"second b\0", 9))},
      {u"", 1, Bytes(u"default")},
      {u"_under", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"a2", 3, {0x00, 0xFF, 0x10}},
      {u"\u00e9t\u00e9", 2, Bytes(u"caf\u00e9 \"q\" \\ \t\r\n\x7f\x01 \u20ac \U0001F600")},
      {u"\u00c9T\u00c9", 7, Bytes(std::u16string(u"a\0b\0\0", 5))},
      {u"lone \xD800", 1, Bytes(std::u16string(u"\xD800x\xDC00"))},
      {u"odd", 1, {0x41, 0x00, 0x42}},
      {u"empty", 3, {}},
      {u"unknown", 0x12345678, {9}},
      {u"short dword", 4, {1, 2}},
      {u"name\twith\nodd \"chars\" \\", 0, {}},
      {u"10", 1, Bytes(std::u16string(u"x\0", 2))},
      {u"9", 1, Bytes(std::u16string(u"y\0", 2))},
      {u"\u0431", 1, {}},
      {u"\u0410", 1, {}},
  };
  // "10" comes before "9" because names are compared as text. "_under" follows "unknown" as if
  // letters were compared in upper case. Short dword and odd-length string data fall back to hex.
  // The type 0x12345678 appears as decimal 305419896. The qword bytes 01..08 are printed in
  // reverse as 0807060504030201.
  const std::string expected =
      "# zop registry values 1\n"
      "\"\"\tREG_SZ\tstr:\"default\"\n"
      "\"10\"\tREG_SZ\tstr:\"x\\0\"\n"
      "\"9\"\tREG_SZ\tstr:\"y\\0\"\n"
      "\"a2\"\tREG_BINARY\thex:00ff10\n"
      "\"b\"\tREG_DWORD\tdword:00000001\n"
      "\"B\"\tREG_SZ\tstr:\"second b\\0\"\n"
      "\"empty\"\tREG_BINARY\thex:\n"
      "\"lone \\ud800\"\tREG_SZ\tstr:\"\\ud800x\\udc00\"\n"
      "\"name\\twith\\nodd \\\"chars\\\" \\\\\"\tREG_NONE\thex:\n"
      "\"odd\"\tREG_SZ\thex:410042\n"
      "\"short dword\"\tREG_DWORD\thex:0102\n"
      "\"unknown\"\t305419896\thex:09\n"
      "\"_under\"\tREG_QWORD\tqword:0807060504030201\n"
      "\"\xc3\xa9t\xc3\xa9\"\tREG_EXPAND_SZ\tstr:\"caf\xc3\xa9 \\\"q\\\" \\\\ \\t\\r\\n\\x7f\\x01 \xe2\x82\xac "
      "\xf0\x9f\x98\x80\"\n"
      "\"\xc3\x89T\xc3\x89\"\tREG_MULTI_SZ\tstr:\"a\\0b\\0\\0\"\n"
      "\"\xd0\x90\"\tREG_SZ\tstr:\"\"\n"
      "\"\xd0\xb1\"\tREG_SZ\tstr:\"\"\n";
  // FormatValues keeps both spellings of a case-equal name; only reading drops one of them.
  EXPECT_EQ(FormatValues(values), expected);
  // Read back, the first of two equal names wins ("b" over "B", "\u00e9t\u00e9"
  // over "\u00c9T\u00c9"), as it did before.
  const std::vector<Value> back = ParseValues(expected);
  // Two fewer: the second of each case-equal pair is dropped.
  ASSERT_EQ(back.size(), values.size() - 2);
  for (const auto& v : back) {
    if (v.name == u"B" || v.name == u"\u00c9T\u00c9") ADD_FAILURE() << ToUtf8(v.name);
  }
}

// Runs of plain characters are copied several at a time: a unit that needs
// other treatment must be caught wherever it stands in or after such a run,
// in names and in string data alike.
TEST(RegistryStore, EveryUnitIsQuotedWhereverItStands) {
  // Each unit paired with how it must appear, in names and string data alike.
  const struct {
    char16_t unit;
    const char* quoted;
  } kUnits[] = {
      {u'"', "\\\""},          {u'\\', "\\\\"},         {0x1F, "\\x1f"},           {0x20, " "},
      {0x7E, "~"},             {0x7F, "\\x7f"},         {0x80, "\xc2\x80"},        {0xFFFF, "\xef\xbf\xbf"},
      {0xD800, "\\ud800"},     {0xDFFF, "\\udfff"},     {0x0100, "\xc4\x80"},      {0, "\\0"},
  };
  for (const auto& u : kUnits) {
    // Puts the unit at each of the 18 offsets of a run of 'a', first and last included, so copying
    // runs in bulk cannot step over it.
    for (size_t at = 0; at < 18; ++at) {
      std::u16string text(18, u'a');
      text[at] = u.unit;
      // For example, '"' at offset 3 gives a quote, "aaa", an escaped quote, 14 more 'a' and a
      // closing quote.
      const std::string expected = "\"" + std::string(at, 'a') + u.quoted + std::string(17 - at, 'a') + "\"";
      // The data holds the same units with no terminator, so the same quoted text is expected
      // after str:.
      const std::string line = FormatValues({{text, 1, Bytes(text)}});
      EXPECT_EQ(line, std::string("# zop registry values 1\n") + expected + "\tREG_SZ\tstr:" + expected + "\n")
          << "unit " << static_cast<int>(u.unit) << " at " << at;
      const std::vector<Value> back = ParseValues(line);
      ASSERT_EQ(back.size(), 1u);
      // The name must come back unit for unit, even for NUL and lone surrogates.
      EXPECT_EQ(back[0].name, text);
    }
  }
}

// The file is written in blocks: many lines that cross block ends, and one
// line longer than a block, come out as the one text and read back whole.
TEST(RegistryStore, AFileOfManyBlocksIsTheWholeText) {
  zop::testing::TempFolder folder;
  std::vector<Value> values;
  // 5000 lines that each carry an escaped quote and backslash and a two-byte UTF-8 character, so
  // block ends fall in varied places.
  for (int i = 0; i < 5000; ++i) {
    const std::u16string text = u"line " + FromUtf8(std::to_string(i)) + u" \u00e9\"\\ of a long list";
    values.push_back({FromUtf8("v" + std::to_string(i)), 1, Bytes(text)});
  }
  // 100000 copies of é are about 200000 bytes of UTF-8, making a line longer than a block.
  values.push_back({u"long", 1, Bytes(std::u16string(100000, u'\u00e9'))});
  ASSERT_EQ(WriteValues(folder.path(), values), 0);
  // The file must match FormatValues byte for byte, so nothing is added or lost where blocks meet.
  EXPECT_EQ(zop::testing::ReadFile(folder.path() + "/" + kValuesFile), FormatValues(values));
  std::vector<Value> back;
  ASSERT_EQ(LoadValues(folder.path(), back), 0);
  // Matched by name, because loading returns name order ("v10" before "v2"), not the order of
  // writing.
  ASSERT_EQ(back.size(), values.size());
  for (const Value& v : back) {
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& w) { return w.name == v.name; });
    ASSERT_NE(it, values.end());
    EXPECT_TRUE(*it == v) << ToUtf8(v.name);
  }
}

TEST(RegistryStore, DamagedLinesAreSkippedAndTheRestKept) {
  // Each line is broken in a different way: an unclosed name, an unknown type name, a seven-digit
  // dword, a bad or odd hex digit, an unknown or short escape, trailing text, bad UTF-8, a missing
  // field, an unquoted name, an oversized type number, a lone quote, or an empty line.
  const char* damaged[] = {
      "\"unterminated\tREG_DWORD\tdword:00000001",
      "\"bad type\"\tREG_NOPE\tdword:00000001",
      "\"bad dword\"\tREG_DWORD\tdword:0000001",
      "\"bad hex\"\tREG_BINARY\thex:0g",
      "\"odd hex\"\tREG_BINARY\thex:0",
      "\"bad escape\"\tREG_SZ\tstr:\"\\q\"",
      "\"short escape\"\tREG_SZ\tstr:\"\\u12\"",
      "\"trailing\"\tREG_SZ\tstr:\"x\"junk",
      "\"bad utf8 \xff\"\tREG_DWORD\tdword:00000001",
      "\"no data\"\tREG_DWORD",
      "no quotes\tREG_DWORD\tdword:00000001",
      "\"huge type\"\t99999999999\thex:",
      "\"",
      "",
  };
  for (const char* pLine : damaged) {
    // A good line stands on each side of the damage. The last one has a numeric type and ends in
    // CRLF, and the first line is not the usual header, yet parsing goes on.
    const std::string text =
        std::string("# header\n\"good\"\tREG_DWORD\tdword:00000005\n") + pLine + "\n\"z\"\t3\thex:01\r\n";
    const auto values = ParseValues(text);
    // Neither neighbour of the damaged line may be lost or merged into it.
    ASSERT_EQ(values.size(), 2u) << pLine;
    EXPECT_EQ(values[0].name, u"good");
    EXPECT_EQ(values[1].name, u"z");
    EXPECT_EQ(values[1].data, std::vector<uint8_t>{1});
  }
}

TEST(RegistryStore, DuplicateNamesKeepTheFirstAndOrderIgnoresCase) {
  // "B" repeats "b" ignoring case and is dropped; the result is sorted with "A" ahead of "b".
  const auto values = ParseValues(
      "\"b\"\tREG_DWORD\tdword:00000001\n\"A\"\tREG_DWORD\tdword:00000002\n\"B\"\tREG_DWORD\tdword:00000003\n");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, u"A");
  EXPECT_EQ(values[1].name, u"b");
  // The kept "b" is the first one, with data 1, not the later 3.
  EXPECT_EQ(values[1].data[0], 1);
}

TEST(RegistryStore, KeyNamesMapToSafeFolderNames) {
  // '/' and '%' become %2f and %25, and a leading '.' becomes %2e, so ".values" and ".." cannot be
  // taken for the values file or a parent folder; é passes through as UTF-8.
  const std::pair<std::u16string, std::string> cases[] = {
      {u"Software", "Software"}, {u"a/b", "a%2fb"}, {u"100%", "100%25"},
      {u".values", "%2evalues"}, {u"..", "%2e."},   {u"caf\u00e9", "caf\xc3\xa9"},
  };
  for (const auto& [name, folder] : cases) {
    EXPECT_EQ(EncodeKeyName(name), folder);
    EXPECT_EQ(DecodeKeyName(folder), name);
  }
  // Malformed escapes, whether truncated or not hex, decode as the literal text.
  EXPECT_EQ(DecodeKeyName("bad%2"), u"bad%2");
  EXPECT_EQ(DecodeKeyName("bad%zz"), u"bad%zz");
}

}  // namespace
}  // namespace zop::platform::registry_store
