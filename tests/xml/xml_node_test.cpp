/*
 * Checks the XML parser and its node handles. parseString turns UTF-16 text into a tree and fills
 * an optional results record with an error kind, a line and a column. Each node holds children,
 * texts, clear items (comments, CDATA and verbatim tags) and attributes, plus an order list that
 * records where each item stood in the document. Dump prints a whole tree on one line, so a table
 * of cases can compare complete results, and Narrow makes UTF-16 strings printable. The later
 * tests cover the nesting limit, array growth, case-insensitive lookup with a resumable index,
 * out-of-range reads, and handles that share a tree, outlive their parent and are copied across
 * threads.
 */
#include "xml/xml_node.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zop {
namespace {

// ASCII as is, everything else as \uXXXX, so expectations stay readable.
std::string Narrow(const char16_t* s) {
  // A null string prints as "(null)" so the failure message shows it instead of crashing.
  if (!s) return "(null)";
  std::string out;
  for (; *s; ++s) {
    if (*s >= 0x20 && *s < 0x7F) {
      out += char(*s);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04X", unsigned(*s));
      out += buf;
    }
  }
  return out;
}

// One line per tree: name[attr=value][flag]{items in document order}, a
// declaration prefixed with "?", the unnamed top-level node as "#top", texts
// in double quotes, clear items as open text + value + close text.
std::string Dump(const XMLNode& n) {
  // An empty handle, which parse errors return, prints only "<empty>".
  if (n.isEmpty()) return "<empty>";
  std::string out = n.isDeclaration() ? "?" : "";
  // The unnamed node appears when the document has several top-level items, as in "#top{a{},b{}}".
  out += n.getName() ? Narrow(n.getName()) : "#top";
  for (int i = 0; i < n.nAttribute(); ++i) {
    XMLAttribute a = n.getAttribute(i);
    // An attribute without a value prints as [name]; one with a value prints as [name=value].
    out += "[" + Narrow(a.lpszName) + (a.lpszValue ? "=" + Narrow(a.lpszValue) : "") + "]";
  }
  out += "{";
  // Walks the order list instead of each kind's array, so children, texts and clear items come out
  // in document order. e.index counts within the array named by e.type.
  for (int i = 0; i < n.nElement(); ++i) {
    if (i) out += ",";
    XMLElementRef e = n.getElement(i);
    switch (e.type) {
      case XMLElementType::Child:
        out += Dump(n.getChildNode(e.index));
        break;
      case XMLElementType::Text:
        out += "\"" + Narrow(n.getText(e.index)) + "\"";
        break;
      case XMLElementType::Clear: {
        XMLClear c = n.getClear(e.index);
        out += Narrow(c.lpszOpenTag) + Narrow(c.lpszValue) + Narrow(c.lpszCloseTag);
        break;
      }
    }
  }
  return out + "}";
}

// One table row: the document, a tag to search for (null for none), the expected error, the line
// and column (0 and 0 when there is no error), and the expected Dump.
struct ParseCase {
  const char* what;
  const char16_t* doc;
  const char16_t* tag;
  XMLError error;
  int line;
  int column;
  const char* tree;
};

// MissingEndTag and NoElements still return a tree, as their rows show; every other error row,
// FirstTagNotFound included, expects an empty node.
const ParseCase kCases[] = {
    {"nested element", u"<a><b>x</b></a>", nullptr, XMLError::None, 0, 0, "a{b{\"x\"}}"},
    {"white space trimmed, blank text dropped", u"<a> \r\n\t x  y \n</a><b> \t\r\n </b>", nullptr, XMLError::None, 0, 0,
     "#top{a{\"x  y\"},b{}}"},
    {"entities and references", u"<a>&amp;&LT;&Gt;&quot;&apos;&#65;&#x42;&#X43;&#0169;</a>", nullptr, XMLError::None, 0,
     0, "a{\"&<>\"'ABC\\u00A9\"}"},
    {"reference above 16 bits becomes a pair", u"<a>&#x1F600;&#128512;</a>", nullptr, XMLError::None, 0, 0,
     "a{\"\\uD83D\\uDE00\\uD83D\\uDE00\"}"},
    {"entities in attribute values", u"<a v=\"1&lt;2\" w='&#x41;'/>", nullptr, XMLError::None, 0, 0, "a[v=1<2][w=A]{}"},
    {"unknown entity", u"<a>\n&foo;</a>", nullptr, XMLError::BadEntity, 2, 8, "<empty>"},
    {"reference without semicolon", u"<a>&#65</a>", nullptr, XMLError::BadEntity, 1, 10, "<empty>"},
    {"reference with a bad digit", u"<a>&#6A;</a>", nullptr, XMLError::BadEntity, 1, 11, "<empty>"},
    {"reference to NUL", u"<a>x&#0;y</a>", nullptr, XMLError::BadEntity, 1, 12, "<empty>"},
    {"empty reference", u"<a>&#x;</a>", nullptr, XMLError::BadEntity, 1, 10, "<empty>"},
    {"reference beyond the last character", u"<a>&#x110000;</a>", nullptr, XMLError::BadEntity, 1, 16, "<empty>"},
    {"truncated entity", u"<a v='&am'/>", nullptr, XMLError::BadEntity, 1, 11, "<empty>"},
    {"implicit close at the parent's end tag", u"<a>\n<b>\n</a>", nullptr, XMLError::MissingEndTag, 3, 5, "a{b{}}"},
    {"implicit close keeps later siblings", u"<r><a><b></a><c/></r>", nullptr, XMLError::MissingEndTag, 1, 14,
     "r{a{b{}},c{}}"},
    {"unclosed at end of text", u"<a><b>x", nullptr, XMLError::MissingEndTag, 1, 8, "a{b{\"x\"}}"},
    {"end tag matching no open element", u"<a>\n</b>", nullptr, XMLError::UnmatchedEndTag, 2, 5, "<empty>"},
    {"lone end tag", u"</a>", nullptr, XMLError::NoElements, 1, 5, "#top{}"},
    {"empty document", u"", nullptr, XMLError::NoElements, 1, 1, "#top{}"},
    {"text only", u" just text ", nullptr, XMLError::NoElements, 1, 12, "#top{\"just text\"}"},
    {"less-than then greater-than", u"<>", nullptr, XMLError::MissingTagName, 1, 3, "<empty>"},
    {"declaration start without name", u"<a><? ></a>", nullptr, XMLError::MissingTagName, 1, 8, "<empty>"},
    {"end tag without name", u"<a></>", nullptr, XMLError::BadEndTag, 1, 7, "<empty>"},
    {"end tag without close", u"<a></a", nullptr, XMLError::BadEndTag, 1, 7, "<empty>"},
    {"comment without close", u"<a><!-- x</a>", nullptr, XMLError::UnclosedClearTag, 1, 8, "<empty>"},
    {"CDATA without close", u"<a><![CDATA[x]]</a>", nullptr, XMLError::UnclosedClearTag, 1, 13, "<empty>"},
    {"equals without value", u"<a b=>", nullptr, XMLError::UnexpectedToken, 1, 7, "<empty>"},
    {"quoted text as attribute name", u"<a 'b'>", nullptr, XMLError::UnexpectedToken, 1, 7, "<empty>"},
    {"end tag inside a tag", u"<a b</a>", nullptr, XMLError::UnexpectedToken, 1, 7, "<empty>"},
    {"comment joining", u"<a>x <!-- c --> y</a>", nullptr, XMLError::None, 0, 0, "a{\"xy\"}"},
    {"comment joining only after a text", u"<a><!--c-->y<b/>z<!--d-->w</a>", nullptr, XMLError::None, 0, 0,
     "a{<!--c-->,\"y\",b{},\"zw\"}"},
    {"clear items are verbatim", u"<a><![CDATA[<x>&y;]]><PRE> &bad; </PRE><Script>if(a<b)</Script></a>", nullptr,
     XMLError::None, 0, 0, "a{<![CDATA[<x>&y;]]>,<PRE> &bad; </PRE>,<Script>if(a<b)</Script>}"},
    {"doctype closed by >", u"<!DOCTYPE a><a/>", nullptr, XMLError::None, 0, 0, "#top{<!DOCTYPE a>,a{}}"},
    {"doctype with internal subset", u"<!DOCTYPE a [<!ENTITY x 'y'>]><a/>", nullptr, XMLError::None, 0, 0,
     "#top{<!DOCTYPE a [<!ENTITY x 'y'>]>,a{}}"},
    {"declaration holds the document", u"<?xml version=\"1.0\" encoding='UTF-16'?>\r\n<a><b>x</b></a>", nullptr,
     XMLError::None, 0, 0, "?xml[version=1.0][encoding=UTF-16]{a{b{\"x\"}}}"},
    {"tag found through the declaration", u"<?xml version=\"1.0\"?><a><b>x</b></a>", u"A", XMLError::None, 0, 0,
     "a{b{\"x\"}}"},
    {"tag found among children", u"<r><x/><Args><u>1</u></Args></r>", u"args", XMLError::None, 0, 0, "Args{u{\"1\"}}"},
    {"tag naming the result itself", u"<a/>", u"A", XMLError::None, 0, 0, "a{}"},
    {"tag not found", u"<a>\n<b/></a>", u"c", XMLError::FirstTagNotFound, 0, 0, "<empty>"},
    {"fatal error wins over tag search", u"<a>&x;</a>", u"a", XMLError::BadEntity, 1, 9, "<empty>"},
    {"nested declaration closes itself", u"<a><?pi x?>t</a>", nullptr, XMLError::None, 0, 0, "a{?pi[x]{},\"t\"}"},
    {"attributes without values, repeated names", u"<a b c=1 b d = \"2\"/>", nullptr, XMLError::None, 0, 0,
     "a[b][c=1][b][d=2]{}"},
    {"attribute list ended by >", u"<a b c><d/></a>", nullptr, XMLError::None, 0, 0, "a[b][c]{d{}}"},
    {"quotes in content", u"<a>\"x>y\" it's 'z</a>", nullptr, XMLError::None, 0, 0, "a{\"\"x>y\" it's 'z\"}"},
    {"equals and slash in content", u"<a>x = 1/2 /> y</a>", nullptr, XMLError::None, 0, 0, "a{\"x = 1/2 /> y\"}"},
    {"end tag with space and other case", u"<Url>x</URL >", nullptr, XMLError::None, 0, 0, "Url{\"x\"}"},
    {"end tag name is a prefix", u"<ab></a>", nullptr, XMLError::UnmatchedEndTag, 1, 9, "<empty>"},
    {"several top-level elements", u"<a/><b/>", nullptr, XMLError::None, 0, 0, "#top{a{},b{}}"},
    {"embedded NUL ends the text", u"<a>x</a>\0<b", nullptr, XMLError::None, 0, 0, "a{\"x\"}"},
};

TEST(XMLParseTest, DocumentsGiveTheirTreeAndError) {
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // The record starts with values no row expects, so a parse that left it unfilled cannot pass.
    XMLResults r{XMLError::OutOfMemory, -1, -1};
    XMLNode n = XMLNode::parseString(c.doc, c.tag, &r);
    EXPECT_EQ(Dump(n), c.tree);
    EXPECT_EQ(int(r.error), int(c.error));
    EXPECT_EQ(r.nLine, c.line);
    EXPECT_EQ(r.nColumn, c.column);
    // The same result without a results record.
    EXPECT_EQ(Dump(XMLNode::parseString(c.doc, c.tag)), c.tree);
  }
}

TEST(XMLParseTest, NullTextIsError9) {
  XMLResults r{XMLError::None, -1, -1};
  // Null text gives NullText at position 0,0 and an empty node, with or without a record.
  EXPECT_TRUE(XMLNode::parseString(nullptr, u"a", &r).isEmpty());
  EXPECT_EQ(r.error, XMLError::NullText);
  EXPECT_EQ(r.nLine, 0);
  EXPECT_EQ(r.nColumn, 0);
  EXPECT_TRUE(XMLNode::parseString(nullptr).isEmpty());
}

// Wraps one x in depth nested e elements; for example Nested(2) is "<e><e>x</e></e>".
std::u16string Nested(int depth) {
  std::u16string doc;
  for (int i = 0; i < depth; ++i) doc += u"<e>";
  doc += u"x";
  for (int i = 0; i < depth; ++i) doc += u"</e>";
  return doc;
}

TEST(XMLParseTest, NestingIsLimited) {
  XMLResults r{};
  // Exactly kMaxDepth levels still parse without error.
  XMLNode n = XMLNode::parseString(Nested(XMLNode::kMaxDepth).c_str(), nullptr, &r);
  EXPECT_EQ(r.error, XMLError::None);
  // kMaxDepth - 1 steps down from the outermost e reach the innermost one, whose text is x.
  for (int i = 1; i < XMLNode::kMaxDepth; ++i) n = n.getChildNode(0);
  EXPECT_EQ(Narrow(n.getText()), "x");

  // One level more gives TooDeep and an empty node.
  EXPECT_TRUE(XMLNode::parseString(Nested(XMLNode::kMaxDepth + 1).c_str(), nullptr, &r).isEmpty());
  EXPECT_EQ(r.error, XMLError::TooDeep);
  // Far deeper than any stack would take without the limit.
  std::u16string deep;
  // 700000 unclosed opening tags. The result is TooDeep rather than MissingEndTag, so the depth
  // limit stops the parse before the missing end tags matter.
  for (int i = 0; i < 700'000; ++i) deep += u"<a>";
  EXPECT_TRUE(XMLNode::parseString(deep.c_str(), nullptr, &r).isEmpty());
  EXPECT_EQ(r.error, XMLError::TooDeep);
}

TEST(XMLParseTest, ArraysGrowPastTheirSteps) {
  // 50 children, 150 order entries and 50 attributes are the growth steps.
  std::u16string doc = u"<a";
  // 120 attributes named n plus a letter, so each name repeats every 26; repeated names are all
  // kept.
  for (int i = 0; i < 120; ++i) doc += u" n" + std::u16string(1, char16_t(u'A' + i % 26)) + u"=\"v\"";
  doc += u">";
  // Each round adds a text, a child, a comment and a CDATA. The comment follows <c/>, not a text,
  // so it stays a clear item. That gives 160 texts, 160 children, 320 clear items and 640 order
  // entries, all past their growth steps.
  for (int i = 0; i < 160; ++i) doc += u"t<c/><!--k--><![CDATA[d]]>";
  doc += u"</a>";
  XMLNode a = XMLNode::parseString(doc.c_str());
  ASSERT_FALSE(a.isEmpty());
  EXPECT_EQ(a.nAttribute(), 120);
  EXPECT_EQ(a.nChildNode(), 160);
  EXPECT_EQ(a.nText(), 160);
  EXPECT_EQ(a.nClear(), 320);
  EXPECT_EQ(a.nElement(), 640);
  // The last order entry is the final CDATA, the 320th clear item, at index 319.
  XMLElementRef last = a.getElement(639);
  EXPECT_EQ(last.type, XMLElementType::Clear);
  EXPECT_EQ(last.index, 319);
  EXPECT_EQ(Narrow(a.getClear(319).lpszValue), "d");
}

TEST(XMLParseTest, LongRunOfTextsAndCommentsJoinsIntoOneText) {
  std::u16string doc = u"<a>";
  std::string expected;
  // Each comment lies between two texts, so it is dropped and 3000 copies of "ab" join into one
  // text.
  for (int i = 0; i < 3000; ++i) {
    doc += u"ab<!--c-->";
    expected += "ab";
  }
  // "x<!--d-->y" joins into "xy" in the same way.
  doc += u"<b/>x<!--d-->y</a>";
  XMLNode a = XMLNode::parseString(doc.c_str());
  // The last comment has no text after it, so it stays.
  EXPECT_EQ(Dump(a), "a{\"" + expected + "\",<!--c-->,b{},\"xy\"}");
}

TEST(XMLNodeTest, ChildLookupIgnoresCaseAndIterates) {
  // Names compare without regard to case, beyond ASCII too: "ä" finds <Ä>.
  XMLNode a = XMLNode::parseString(u"<a><b>1</b><c/><B>2</B><Ä>3</Ä></a>");
  EXPECT_EQ(Narrow(a.getChildNode(u"C").getName()), "c");
  EXPECT_EQ(Narrow(a.getChildNode(u"ä").getText()), "3");

  // index is both input and output. A search starts at child index, and a hit sets index one past
  // the found child: b at 0 gives 1, then B at 2 gives 3.
  int32_t index = 0;
  std::vector<std::string> seen;
  for (XMLNode b = a.getChildNode(u"b", &index); !b.isEmpty(); b = a.getChildNode(u"b", &index))
    seen.push_back(Narrow(b.getText()));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  // The final failed search left the index at 3, unchanged.
  EXPECT_EQ(index, 3);

  // The search finds b at 0 and sets the index to 1.
  index = -5;  // "at or after" a negative position starts at the first child
  EXPECT_EQ(Narrow(a.getChildNode(u"b", &index).getText()), "1");
  EXPECT_EQ(index, 1);
  // A miss past the end leaves the index where it was.
  index = 7;
  EXPECT_TRUE(a.getChildNode(u"b", &index).isEmpty());
  EXPECT_EQ(index, 7);
  EXPECT_TRUE(a.getChildNode(u"bb").isEmpty());
  EXPECT_TRUE(a.getChildNode(nullptr).isEmpty());
}

TEST(XMLNodeTest, OutOfRangeAndEmptyNodeReads) {
  XMLNode a = XMLNode::parseString(u"<a k>t<b/></a>");
  // a has one child, one text, one attribute and no clear items, so -1, 1 and 1000 are all out of
  // range and read as empty or null.
  for (int32_t bad : {-1, 1, 1000}) {
    EXPECT_TRUE(a.getChildNode(bad).isEmpty());
    EXPECT_EQ(a.getText(bad), nullptr);
    EXPECT_EQ(a.getAttribute(bad).lpszName, nullptr);
    EXPECT_EQ(a.getClear(bad).lpszValue, nullptr);
  }
  // a's order list is the text t, then the child b. Entry 1 is that child, at index 0 of the child
  // array, and entry 2 lies past the end and reads index -1.
  EXPECT_EQ(a.getElement(1).index, 0);
  EXPECT_EQ(a.getElement(2).index, -1);

  // The shared empty node answers every read with null, empty or zero.
  const XMLNode& e = emptyXMLNode;
  EXPECT_TRUE(e.isEmpty());
  EXPECT_EQ(e.getName(), nullptr);
  EXPECT_EQ(e.getText(0), nullptr);
  EXPECT_TRUE(e.getChildNode(0).isEmpty());
  EXPECT_TRUE(e.getChildNode(u"a").isEmpty());
  EXPECT_EQ(e.getAttribute(u"a"), nullptr);
  EXPECT_FALSE(e.isAttributeSet(u"a"));
  EXPECT_EQ(e.nChildNode() + e.nText() + e.nClear() + e.nAttribute() + e.nElement(), 0);
}

TEST(XMLNodeTest, AttributeReads) {
  // Name and name differ only in case, flag has no value, and empty has an empty one.
  XMLNode a = XMLNode::parseString(u"<a Name=x flag name='y' empty=''/>");
  // Lookup ignores case and returns the first match, Name=x.
  EXPECT_EQ(Narrow(a.getAttribute(u"NAME")), "x");
  // Starting at attribute 1 skips Name and finds name at 2; the index then points one past it, at
  // 3.
  int32_t index = 1;
  EXPECT_EQ(Narrow(a.getAttribute(u"name", &index)), "y");
  EXPECT_EQ(index, 3);
  // An attribute without a value reads as null yet counts as set, while an empty value reads as
  // "".
  EXPECT_EQ(a.getAttribute(u"flag"), nullptr);
  EXPECT_TRUE(a.isAttributeSet(u"FLAG"));
  EXPECT_EQ(Narrow(a.getAttribute(u"empty")), "");
  EXPECT_FALSE(a.isAttributeSet(u"missing"));
}

TEST(XMLNodeTest, ChildOutlivesItsParent) {
  XMLNode b;
  const char16_t* text = nullptr;
  {
    // a dies at the closing brace while b and text stay in use. The same pointer read afterwards
    // shows the strings stay in place while any handle to the tree lives.
    XMLNode a = XMLNode::parseString(u"<a><b><c>deep</c></b><d/></a>");
    b = a.getChildNode(u"b");
    XMLNode copy = a;
    copy = copy;  // self-assignment keeps the node
    text = b.getChildNode(0).getText();
  }
  EXPECT_EQ(Narrow(b.getName()), "b");
  EXPECT_EQ(Narrow(b.getChildNode(u"c").getText()), "deep");
  EXPECT_EQ(b.getChildNode(0).getText(), text);
  // Moving empties the source handle.
  XMLNode moved = std::move(b);
  EXPECT_TRUE(b.isEmpty());  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
  EXPECT_EQ(Narrow(moved.getChildNode(0).getText()), "deep");
}

TEST(XMLNodeTest, HandlesMayBeCopiedAndReleasedOnManyThreads) {
  for (int round = 0; round < 20; ++round) {
    XMLNode root = XMLNode::parseString(u"<a><b>1</b><c><d>2</d></c></a>");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread captures by value its own handle to child 0 (b) or child 1 (c), taken before
      // the root is released.
      threads.emplace_back([child = root.getChildNode(t % 2)] {
        for (int i = 0; i < 200; ++i) {
          XMLNode copy = child;
          // For c, child 0 is d with text "2". b has no children, so deeper is empty and b's own
          // text "1" is checked instead.
          XMLNode deeper = copy.getChildNode(0);
          EXPECT_FALSE(copy.isEmpty());
          if (!deeper.isEmpty())
            EXPECT_EQ(Narrow(deeper.getText()), "2");
          else
            EXPECT_EQ(Narrow(copy.getText()), "1");
        }
      });
    }
    // Dropping the root while the threads run means the last release of the tree may happen on any
    // of them.
    root = XMLNode();  // the children outlive the root on the other threads
    for (std::thread& t : threads) t.join();
  }
}

TEST(XMLNodeTest, AdapterStyleRead) {
  const char16_t* doc =
      u"<DownloadFree>\r\n"
      u"  <Url>http://example.test/f?a=1&amp;b=2</Url>\r\n"
      u"  <DownloadID>42</DownloadID>\r\n"
      u"  <FileIndex> 3 </FileIndex>\r\n"
      u"  <Refferer></Refferer>\r\n"
      u"</DownloadFree>\r\n";
  XMLNode n = XMLNode::parseString(doc);
  ASSERT_FALSE(n.isEmpty());
  int32_t i = 0;
  // i is reset before each lookup because a hit moves it past the found child. The entity is
  // decoded, the spaces around 3 are trimmed, and the empty Refferer has no text, so getText(0) is
  // null.
  EXPECT_EQ(Narrow(n.getChildNode(u"url", &i).getText(0)), "http://example.test/f?a=1&b=2");
  i = 0;
  EXPECT_EQ(Narrow(n.getChildNode(u"FileIndex", &i).getText(0)), "3");
  i = 0;
  EXPECT_EQ(n.getChildNode(u"Refferer", &i).getText(0), nullptr);
  i = 0;
  EXPECT_TRUE(n.getChildNode(u"MoreData", &i).isEmpty());
}

}  // namespace
}  // namespace zop
