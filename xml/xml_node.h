// A small non-validating XML parser over UTF-16 texts. It reads the argument
// documents the host hands to the zopster adapters and turns them into a tree
// of reference-counted nodes. It never throws and never reads outside the text
// it was given: every failure yields the empty node and, when asked, an error
// code with its line and column.
#pragma once

#include <cstdint>

namespace zop {

// Stored in XMLResults::error; the numbers are part of the interface.
enum class XMLError : int32_t {
  None = 0,
  MissingEndTag = 1,      // an element was not closed, or an end tag closed an outer one
  NoElements = 2,         // the document holds no element
  MissingTagName = 4,     // "<" or "<?" not followed by a name
  BadEndTag = 5,          // end tag without a name or without its ">"
  UnmatchedEndTag = 6,    // end tag that matches no open element
  UnclosedClearTag = 7,   // CDATA, DOCTYPE, comment, PRE or Script without its closing text
  UnexpectedToken = 8,    // unexpected token inside a tag
  NullText = 9,           // the text to parse is null
  FirstTagNotFound = 11,  // the requested first tag was not found
  BadEntity = 12,         // unknown or malformed character entity or reference
  TooDeep = 13,           // elements nested deeper than XMLNode::kMaxDepth
  OutOfMemory = 14,       // memory ran out while the tree was built
};

struct XMLResults {
  XMLError error;
  int32_t nLine;    // 1-based; 0 when the error has no position
  int32_t nColumn;  // 1-based; 0 when the error has no position
};

struct XMLAttribute {
  const char16_t* lpszName;
  const char16_t* lpszValue;  // null for an attribute written without a value
};

// Text copied verbatim between an open and a close text (CDATA, DOCTYPE,
// comment, PRE, Script). The open and close texts are static.
struct XMLClear {
  const char16_t* lpszValue;
  const char16_t* lpszOpenTag;
  const char16_t* lpszCloseTag;
};

enum class XMLElementType : int32_t { Child = 0, Text = 2, Clear = 3 };

// One entry of a node's document order: which kind of item, and its index
// among the items of that kind.
struct XMLElementRef {
  XMLElementType type;
  int32_t index;
};

// A counted handle over shared node data; the default handle is the empty node.
// Handles may be copied and released on different threads; a tree itself is
// read-only once parsed.
class XMLNode {
 public:
  struct XMLNodeData;

  // Elements nested deeper than this make parsing fail with XMLError::TooDeep.
  // Argument documents are two or three levels deep; the limit keeps the
  // recursive parser well inside any thread's stack.
  static constexpr int kMaxDepth = 256;

  constexpr XMLNode() noexcept = default;
  XMLNode(const XMLNode& other) noexcept;
  XMLNode(XMLNode&& other) noexcept : d(other.d) { other.d = nullptr; }
  XMLNode& operator=(const XMLNode& other) noexcept;
  XMLNode& operator=(XMLNode&& other) noexcept;
  ~XMLNode();

  // Parses `text` (NUL-terminated). With a non-empty `tag`, the result is the
  // first element of that name (case-insensitive) found in the document's top
  // element, looking into declarations. `results` may be null.
  static XMLNode parseString(const char16_t* text, const char16_t* tag = nullptr,
                             XMLResults* results = nullptr) noexcept;

  bool isEmpty() const noexcept { return d == nullptr; }

  // Null for the empty node and for the unnamed top-level node.
  const char16_t* getName() const noexcept;
  bool isDeclaration() const noexcept;

  int32_t nChildNode() const noexcept;
  int32_t nText() const noexcept;
  int32_t nClear() const noexcept;
  int32_t nAttribute() const noexcept;
  // Number of children, texts and clear items together, in document order.
  int32_t nElement() const noexcept;

  // The first child at or after *index whose name equals `name` without
  // regard to case; on success *index becomes the found position plus one, so
  // a loop walks all children of that name. A null index starts at 0.
  XMLNode getChildNode(const char16_t* name, int32_t* index = nullptr) const noexcept;
  // The child at `position`, or the empty node.
  XMLNode getChildNode(int32_t position) const noexcept;
  // The text at `position`, or null. It lives as long as a handle on the node.
  const char16_t* getText(int32_t position = 0) const noexcept;
  // The clear item at `position`, or all nulls.
  XMLClear getClear(int32_t position = 0) const noexcept;
  // The attribute at `position`, or all nulls.
  XMLAttribute getAttribute(int32_t position) const noexcept;
  // The value of the first attribute at or after *index named `name` (without
  // regard to case); null when there is none or it has no value. The index
  // moves past the found attribute like getChildNode's.
  const char16_t* getAttribute(const char16_t* name, int32_t* index = nullptr) const noexcept;
  bool isAttributeSet(const char16_t* name) const noexcept;
  // The document-order entry at `position`; {Child, -1} when out of range.
  XMLElementRef getElement(int32_t position) const noexcept;

 private:
  explicit XMLNode(XMLNodeData* data) noexcept : d(data) {}
  friend class XMLParser;

  XMLNodeData* d = nullptr;
};

// The shared empty node returned by every failed lookup.
extern const XMLNode emptyXMLNode;

}  // namespace zop
