// Parses a byte string as UTF-16 and checks what the parser promises about
// any input: shared by the fuzzer and by the test that replays its corpus.
#pragma once

#include "xml/xml_node.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zop::xmlfuzz {

inline size_t Length16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

inline bool IsFatal(XMLError e) {
  return e != XMLError::None && e != XMLError::MissingEndTag && e != XMLError::NoElements;
}

class Walker {
 public:
  // Empty when every check held; otherwise what failed first.
  std::string problem;
  // The name of the last element visited, to search for as a tag.
  std::u16string lastName;

  void Check(bool ok, const char* what) {
    if (!ok && problem.empty()) problem = what;
  }

  void CheckResults(const XMLNode& n, const XMLResults& r, bool withTag) {
    int e = int(r.error);
    Check((e >= 0 && e <= 14 && e != 3 && e != 10), "error code outside the table");
    Check(n.isEmpty() == (IsFatal(r.error)), "empty node does not match the error");
    Check(withTag || r.error != XMLError::FirstTagNotFound, "tag error without a tag");
    if (r.error == XMLError::None || r.error == XMLError::FirstTagNotFound || r.error == XMLError::OutOfMemory)
      Check(r.nLine == 0 && r.nColumn == 0, "position given without an error position");
    else
      Check(r.nLine >= 1 && r.nColumn >= 1, "error without a position");
  }

  void Walk(const XMLNode& n, int depth) {
    Check(depth <= XMLNode::kMaxDepth + 1, "tree deeper than the limit");
    if (depth > XMLNode::kMaxDepth + 1 || n.isEmpty()) return;
    const int32_t children = n.nChildNode(), texts = n.nText(), clears = n.nClear();
    Check(n.nElement() == children + texts + clears, "order count differs from item counts");
    std::vector<char> seen(size_t(n.nElement()), 0);
    for (int32_t i = 0; i < n.nElement(); ++i) {
      XMLElementRef e = n.getElement(i);
      int32_t base = e.type == XMLElementType::Child ? 0 : e.type == XMLElementType::Text ? children : children + texts;
      int32_t limit = e.type == XMLElementType::Child ? children : e.type == XMLElementType::Text ? texts : clears;
      Check(e.index >= 0 && e.index < limit, "order entry out of range");
      if (e.index < 0 || e.index >= limit) continue;
      Check(!seen[size_t(base + e.index)], "order entry repeated");
      seen[size_t(base + e.index)] = 1;
    }
    for (int32_t i = 0; i < texts; ++i) {
      const char16_t* t = n.getText(i);
      Check(t && Length16(t) > 0, "missing or empty text");
    }
    for (int32_t i = 0; i < clears; ++i) {
      XMLClear c = n.getClear(i);
      Check(c.lpszValue && c.lpszOpenTag && c.lpszCloseTag, "clear item incomplete");
      if (c.lpszValue) Length16(c.lpszValue);
    }
    for (int32_t i = 0; i < n.nAttribute(); ++i) {
      XMLAttribute a = n.getAttribute(i);
      Check(a.lpszName && Length16(a.lpszName) > 0, "attribute without name");
      if (a.lpszValue) Length16(a.lpszValue);
      if (a.lpszName) {
        int32_t index = 0;
        n.getAttribute(a.lpszName, &index);
        Check(index >= 1 && index <= i + 1, "attribute lookup missed");
      }
    }
    for (int32_t i = 0; i < children; ++i) {
      XMLNode c = n.getChildNode(i);
      Check(!c.isEmpty() && c.getName() && Length16(c.getName()) > 0, "child without name");
      if (c.isEmpty() || !c.getName()) continue;
      int32_t index = 0;
      XMLNode first = n.getChildNode(c.getName(), &index);
      Check(!first.isEmpty() && index >= 1 && index <= i + 1, "child lookup missed");
      lastName = c.getName();
      Walk(c, depth + 1);
    }
    Check(n.getChildNode(children).isEmpty() && n.getText(texts) == nullptr, "read past the end");
  }

  // Parses without a tag, with the name of an element found in the tree, and
  // with a name absent from most documents; keeps a deep node after the root
  // is gone and reads it again.
  void Run(const uint8_t* data, size_t size) {
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);

    XMLResults r{};
    XMLNode deep;
    {
      XMLNode root = XMLNode::parseString(text.c_str(), nullptr, &r);
      CheckResults(root, r, false);
      Walk(root, 0);
      deep = root;
      while (deep.nChildNode() > 0) deep = deep.getChildNode(deep.nChildNode() - 1);
    }
    Walk(deep, 0);

    const std::u16string tags[] = {lastName, u"Url"};
    for (const std::u16string& tag : tags) {
      XMLNode n = XMLNode::parseString(text.c_str(), tag.c_str(), &r);
      CheckResults(n, r, !tag.empty());
      Walk(n, 0);
    }
  }
};

}  // namespace zop::xmlfuzz
