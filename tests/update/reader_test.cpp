// The pure readers of the update run: version numbers, the update document,
// the list lines and the names of downloaded files.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "update/site_lists.h"
#include "update/update_document.h"
#include "update/update_run.h"
#include "update/version_number.h"
#include "update/web_client.h"

namespace zop::update {
namespace {

// Parts are compared as numbers ("10" is greater than "9"). Missing trailing parts count as zero,
// and leading zeros and outer blanks are ignored. A 23-digit part, too long for any integer type,
// still orders correctly.
TEST(CompareVersions, PartByPartAsNumbers) {
  const struct {
    const char16_t* a;
    const char16_t* b;
    int expected;  // sign of the comparison of a with b
  } kCases[] = {
      {u"1.0.0.10", u"1.0.0.9", 1},
      {u"10.0.5.1", u"1.0.1.3", 1},
      {u"2.0.0.0", u"1.9.9.9", 1},
      {u"1.0.1.3", u"1.0.1.3", 0},
      {u"1.2", u"1.2.0.0", 0},
      {u"1.2", u"1.2.0.1", -1},
      {u"01.002", u"1.2", 0},
      {u" 1.0 ", u"1.0", 0},
      {u"0.0.0.0", u"0", 0},
      {u"1.0.0.9", u"1.0.0.10", -1},
      {u"1.10", u"1.9.9", 1},
      {u"99999999999999999999999.1", u"1.0", 1},
      {u"99999999999999999999999", u"99999999999999999999998", 1},
  };
  for (const auto& c : kCases) {
    const std::optional<int> v = CompareVersions(c.a, c.b);
    ASSERT_TRUE(v.has_value()) << platform::ToUtf8(c.a) << " vs " << platform::ToUtf8(c.b);
    // Only the sign of the result is checked, so any positive or negative value passes.
    EXPECT_EQ((*v > 0) - (*v < 0), c.expected) << platform::ToUtf8(c.a) << " vs " << platform::ToUtf8(c.b);
  }
}

TEST(CompareVersions, TextsThatAreNotVersionsFail) {
  // Any of these texts on either side gives no result: empty parts, signs, commas, exponents,
  // letters, inner blanks, a hex prefix or a full-width digit.
  for (const char16_t* text : {u"", u".", u" ", u"abc", u"1.0a", u"1 0", u"1..3", u"1.", u".1", u"-1.0", u"+1",
                               u"1,000", u"1e4", u"1.0.0.0-beta", u"\uFF11", u"0x10"}) {
    EXPECT_FALSE(CompareVersions(text, u"1.0").has_value()) << platform::ToUtf8(text);
    EXPECT_FALSE(CompareVersions(u"1.0", text).has_value()) << platform::ToUtf8(text);
  }
}

TEST(UpdateDocument, FieldsInAnyOrderUnknownsIgnoredTextUntrimmed) {
  // Element order does not matter. Unknown elements and attributes are skipped, entities and CDATA
  // are decoded, and text is kept untrimmed. Names are case sensitive, so "id" is unknown and
  // leaves the CDATA ID in place.
  const auto doc = ParseUpdateDocument(
      u"<?xml version='1.0'?><VOzereZuvaderaUpdate extra='1'><Unknown><ID>x</ID></Unknown>"
      u"<RevividAzado><Download>http://t/R.dll</Download><Version> 1.2 </Version></RevividAzado>"
      u"<Zopsters><Zopster><Version>1.0</Version><Download>http://z/a.zip</Download><ID>abc</ID>"
      u"<Other/><SourceFileName>A.cs</SourceFileName><Name>A &amp; B</Name></Zopster>"
      u"<NotZopster/><Zopster><ID><![CDATA[ x<y ]]></ID><id>lower is unknown</id></Zopster></Zopsters>"
      u"</VOzereZuvaderaUpdate>");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->RevividAzadoItem);
  EXPECT_EQ(doc->RevividAzadoItem->Version, u" 1.2 ");
  EXPECT_EQ(doc->RevividAzadoItem->URL, u"http://t/R.dll");
  ASSERT_TRUE(doc->ZopsterItems);
  ASSERT_EQ(doc->ZopsterItems->size(), 2u);
  const ZopsterUpdateInfo& a = (*doc->ZopsterItems)[0];
  EXPECT_EQ(a.ZopsterID, u"abc");
  EXPECT_EQ(a.Name, u"A & B");
  EXPECT_EQ(a.SourceFileName, u"A.cs");
  EXPECT_EQ(a.Version, u"1.0");
  EXPECT_EQ(a.URL, u"http://z/a.zip");
  EXPECT_FALSE(a.bUpdated);
  const ZopsterUpdateInfo& b = (*doc->ZopsterItems)[1];
  EXPECT_EQ(b.ZopsterID, u" x<y ");
  // A field with no element stays an empty optional rather than an empty string.
  EXPECT_FALSE(b.Version.has_value());  // missing stays absent
  EXPECT_FALSE(b.URL.has_value());
}

TEST(UpdateDocument, RootAndNamespacesDecide) {
  const struct {
    const char16_t* xml;
    bool bAccepted;
    bool bHasItems;
  } kCases[] = {
      {u"<VOzereZuvaderaUpdate/>", true, false},
      {u"<VOzereZuvaderaUpdate><Zopsters/></VOzereZuvaderaUpdate>", true, true},
      {u"<VOzereZuvaderaUpdate xmlns=''><Zopsters>  </Zopsters></VOzereZuvaderaUpdate>", true, true},
      {u"<vozerezuvaderaupdate><Zopsters/></vozerezuvaderaupdate>", false, false},
      {u"<Update><Zopsters/></Update>", false, false},
      {u"<VOzereZuvaderaUpdate xmlns='urn:x'><Zopsters/></VOzereZuvaderaUpdate>", false, false},
      {u"<p:VOzereZuvaderaUpdate xmlns:p='urn:x'/>", false, false},
      // A child in another namespace is an unknown element.
      {u"<VOzereZuvaderaUpdate><Zopsters xmlns='urn:x'/></VOzereZuvaderaUpdate>", true, false},
      {u"<VOzereZuvaderaUpdate><Zopsters>", false, false},
      {u"", false, false},
      {u"not xml at all", false, false},
  };
  // The root must have exactly this name and no namespace; an empty xmlns counts as none. A child
  // in another namespace is ignored. Unclosed, empty or non-XML input is rejected.
  for (const auto& c : kCases) {
    const auto doc = ParseUpdateDocument(c.xml);
    EXPECT_EQ(doc.has_value(), c.bAccepted) << platform::ToUtf8(c.xml);
    if (doc) {
      EXPECT_EQ(doc->ZopsterItems.has_value(), c.bHasItems) << platform::ToUtf8(c.xml);
      // Every accepted case has no Zopster items, even when Zopsters holds only blanks.
      EXPECT_TRUE(doc->ZopsterItems.value_or(std::vector<ZopsterUpdateInfo>{}).empty());
    }
  }
}

TEST(NonEmptyLines, EveryLineEndCountsAndEmptyLinesGo) {
  const struct {
    const char16_t* text;
    std::vector<std::u16string> lines;
  } kCases[] = {
      {u"a\n\nb", {u"a", u"b"}},
      {u"a\r\nb\rc\n", {u"a", u"b", u"c"}},
      {u"  padded  \r\n\r\n", {u"  padded  "}},
      {u"x,y z\n", {u"x,y z"}},
      {u"\n\r\n\r", {}},
      {u"", {}},
  };
  // A lone "\r", "\n" and "\r\n" each end a line. Empty lines go, but blanks inside a line stay.
  for (const auto& c : kCases) EXPECT_EQ(NonEmptyLines(c.text), c.lines) << platform::ToUtf8(c.text);
}

TEST(DownloadNames, OnlyNamesThatStayInTheFolder) {
  // The name is the part after the last '/' or '\', even inside a query.
  EXPECT_EQ(LocalFileName(u"http://h/a/b/Zop.cs"), "Zop.cs");
  EXPECT_EQ(LocalFileName(u"http://h/a\\b\\Zop.zip"), "Zop.zip");
  EXPECT_EQ(LocalFileName(u"Zop.cs"), "Zop.cs");
  EXPECT_EQ(LocalFileName(u"http://h/get?f=dir/x.zip"), "x.zip");
  // A name that is empty, "." or ".." after the last separator is rejected.
  for (const char16_t* url : {u"http://h/", u"http://h/..", u"http://h/a/.", u""}) {
    EXPECT_FALSE(LocalFileName(url).has_value()) << platform::ToUtf8(url);
  }
  EXPECT_TRUE(IsPlainFileName(u"Host.Name.ecs"));
  // Plain names reject dot names and any separator.
  for (const char16_t* name : {u"", u".", u"..", u"../x.cs", u"sub/x.cs", u"sub\\x.cs", u"/etc/x.cs"}) {
    EXPECT_FALSE(IsPlainFileName(name)) << platform::ToUtf8(name);
  }
}

TEST(HostVersionText, CommasBecomeDotsAndBlanksGo) {
  // This is the form used by the host record in host_version.cpp.
  EXPECT_EQ(HostVersionText(u"10, 0, 5, 1"), u"10.0.5.1");
  EXPECT_EQ(HostVersionText(u"1.0.1.3"), u"1.0.1.3");
}

TEST(DecodeBody, ByteOrderMarkThenCharsetThenUtf8) {
  EXPECT_EQ(DecodeBody("\xEF\xBB\xBF"
                       "caf\xC3\xA9",
                       ""),
            u"caf\u00E9");
  // A UTF-16 little-endian byte order mark outweighs the declared charset.
  EXPECT_EQ(DecodeBody(std::string("\xFF\xFE"
                                   "a\0b\0",
                                   6),
                       "text/plain; charset=iso-8859-1"),
            u"ab");
  // A charset may be quoted and in any case. With no charset the body is read as UTF-8.
  EXPECT_EQ(DecodeBody("caf\xE9", "text/plain; charset=\"ISO-8859-1\""), u"caf\u00E9");
  EXPECT_EQ(DecodeBody("caf\xC3\xA9", "text/xml"), u"caf\u00E9");
  // An unknown charset falls back to UTF-8, and the invalid byte becomes U+FFFD.
  EXPECT_EQ(DecodeBody("bad\xFF", "text/xml; charset=no-such-charset"), u"bad\uFFFD");
  // A space becomes %20 and non-ASCII becomes escaped UTF-8. URL punctuation and an existing
  // escape ("%41") are left as they are.
  EXPECT_EQ(EscapeUrl(u"http://h/a b?v=1.0&x=\u00E9%41"), "http://h/a%20b?v=1.0&x=%C3%A9%41");
}

}  // namespace
}  // namespace zop::update
