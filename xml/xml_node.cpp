#include "xml/xml_node.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

namespace zop {

const XMLNode emptyXMLNode;

namespace {

// Arrays grow by a fixed step and are cut to their exact size when the
// element closes: argument documents are small, and the trees stay compact.
constexpr int32_t kGrowStep = 50;
constexpr int32_t kOrderGrowStep = 150;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using OwnedStr = std::unique_ptr<char16_t, FreeDeleter>;

struct OwnedClear {
  char16_t* value;
  const char16_t* open;
  const char16_t* close;
};

struct OwnedAttribute {
  char16_t* name;
  char16_t* value;
};

struct ClearTag {
  const char16_t* open;
  const char16_t* close;
  size_t openLen;
};

// Checked in this order; the comparison is exact and case-sensitive.
constexpr ClearTag kClearTags[] = {
    {u"<![CDATA[", u"]]>", 9}, {u"<!DOCTYPE", u">", 9}, {u"<!--", u"-->", 4},
    {u"<PRE>", u"</PRE>", 5},  {u"<Script>", u"</Script>", 8},
};
constexpr size_t kDoctypeRow = 1;
constexpr size_t kCommentRow = 2;
constexpr const char16_t* kDoctypeSubsetClose = u"]>";

struct Entity {
  const char16_t* name;
  size_t len;
  char16_t ch;
};
constexpr Entity kEntities[] = {
    {u"&amp;", 5, u'&'}, {u"&lt;", 4, u'<'}, {u"&gt;", 4, u'>'}, {u"&quot;", 6, u'"'}, {u"&apos;", 6, u'\''},
};

inline bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Case folding for names and entities: ASCII and Latin-1 letters.
inline char16_t Fold(char16_t c) {
  if (c >= u'A' && c <= u'Z') return char16_t(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 0x20);
  return c;
}

bool EqualsNoCase(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i] && Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Both texts NUL-terminated.
bool EqualsNoCase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b && Fold(*a) != Fold(*b)) return false;
    if (*a == 0) return true;
  }
}

size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

char16_t* AllocText(size_t len) {
  if (len >= SIZE_MAX / sizeof(char16_t) - 1) throw std::bad_alloc();
  void* p = std::malloc((len + 1) * sizeof(char16_t));
  if (!p) throw std::bad_alloc();
  return static_cast<char16_t*>(p);
}

OwnedStr stringDup(const char16_t* s, size_t len) {
  char16_t* p = AllocText(len);
  std::memcpy(p, s, len * sizeof(char16_t));
  p[len] = 0;
  return OwnedStr(p);
}

// Makes room for one more item. Items are plain data, so realloc may move them.
template <class T>
void GrowFor(T*& items, int32_t count, int32_t& capacity, int32_t step) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (count < capacity) return;
  int64_t wanted = int64_t(count) + step;
  if (wanted > INT32_MAX) throw std::bad_alloc();
  void* p = std::realloc(items, size_t(wanted) * sizeof(T));
  if (!p) throw std::bad_alloc();
  items = static_cast<T*>(p);
  capacity = int32_t(wanted);
}

template <class T>
void ShrinkToFit(T*& items, int32_t count, int32_t& capacity) {
  if (count == capacity) return;
  if (count == 0) {
    std::free(items);
    items = nullptr;
    capacity = 0;
    return;
  }
  // A failed shrink keeps the larger block, which is still valid.
  if (void* p = std::realloc(items, size_t(count) * sizeof(T))) {
    items = static_cast<T*>(p);
    capacity = count;
  }
}

}  // namespace

struct XMLNode::XMLNodeData {
  char16_t* lpszName = nullptr;
  int32_t nChild = 0;
  int32_t nText = 0;
  int32_t nClear = 0;
  int32_t nAttribute = 0;
  bool isDeclaration = false;
  XMLNodeData* pParent = nullptr;
  XMLNodeData** pChild = nullptr;
  char16_t** pText = nullptr;
  OwnedClear* pClear = nullptr;
  OwnedAttribute* pAttribute = nullptr;
  // (index within its own array) * 4 + XMLElementType, in document order.
  int32_t* pOrder = nullptr;
  std::atomic<int32_t> nRef{1};
  // Capacities are kept so that an array cut to size is grown again before
  // it is written past its end.
  int32_t capChild = 0;
  int32_t capText = 0;
  int32_t capClear = 0;
  int32_t capAttribute = 0;
  int32_t capOrder = 0;

  int32_t nElement() const { return nChild + nText + nClear; }

  void AppendOrder(int32_t index, XMLElementType type) {
    pOrder[nElement()] = index * 4 + int32_t(type);
  }

  void Shrink() {
    ShrinkToFit(pChild, nChild, capChild);
    ShrinkToFit(pText, nText, capText);
    ShrinkToFit(pClear, nClear, capClear);
    ShrinkToFit(pAttribute, nAttribute, capAttribute);
    ShrinkToFit(pOrder, nElement(), capOrder);
  }
};

namespace {

using NodeData = XMLNode::XMLNodeData;

void Release(NodeData* d) noexcept;

// Removes a child from its parent's child and order arrays.
void Detach(NodeData* parent, NodeData* child) noexcept {
  int32_t at = 0;
  while (at < parent->nChild && parent->pChild[at] != child) ++at;
  if (at == parent->nChild) return;
  std::memmove(parent->pChild + at, parent->pChild + at + 1, size_t(parent->nChild - at - 1) * sizeof(NodeData*));
  int32_t n = parent->nElement();
  int32_t out = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t e = parent->pOrder[i];
    if ((e & 3) == int32_t(XMLElementType::Child)) {
      if (e >> 2 == at) continue;
      if (e >> 2 > at) e -= 4;
    }
    parent->pOrder[out++] = e;
  }
  --parent->nChild;
}

void Destroy(NodeData* d) noexcept {
  if (d->pParent) Detach(d->pParent, d);
  for (int32_t i = 0; i < d->nChild; ++i) {
    d->pChild[i]->pParent = nullptr;
    Release(d->pChild[i]);
  }
  for (int32_t i = 0; i < d->nText; ++i) std::free(d->pText[i]);
  for (int32_t i = 0; i < d->nClear; ++i) std::free(d->pClear[i].value);
  for (int32_t i = 0; i < d->nAttribute; ++i) {
    std::free(d->pAttribute[i].name);
    std::free(d->pAttribute[i].value);
  }
  std::free(d->pChild);
  std::free(d->pText);
  std::free(d->pClear);
  std::free(d->pAttribute);
  std::free(d->pOrder);
  std::free(d->lpszName);
  delete d;
}

void Release(NodeData* d) noexcept {
  if (d && d->nRef.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(d);
}

void AddRef(NodeData* d) noexcept {
  if (d) d->nRef.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

XMLNode::XMLNode(const XMLNode& other) noexcept : d(other.d) { AddRef(d); }

XMLNode& XMLNode::operator=(const XMLNode& other) noexcept {
  AddRef(other.d);
  Release(d);
  d = other.d;
  return *this;
}

XMLNode& XMLNode::operator=(XMLNode&& other) noexcept {
  if (this != &other) {
    Release(d);
    d = other.d;
    other.d = nullptr;
  }
  return *this;
}

XMLNode::~XMLNode() { Release(d); }

// Parse state and the recursive element parser.
class XMLParser {
 public:
  XMLParser(const char16_t* text, size_t len) : lpXML(text), nLen(len) {}

  XMLNode Run(const char16_t* tag, XMLResults* results);

 private:
  static constexpr size_t kNone = SIZE_MAX;

  enum class Tok { End, Text, Quoted, TagStart, DeclStart, EndTagStart, Equals, Close, ShortClose, Clear };

  struct Token {
    Tok type;
    size_t start;
    size_t len;
    size_t clearRow;
  };

  Token GetNextToken();
  bool ParseXMLElement(NodeData* node, int depth);
  bool ParseContentTag(NodeData* node, const Token& open, int depth, bool& closed);
  bool ParseEndTag(NodeData* node, const Token& open);
  bool parseClearTag(NodeData* node, size_t row);
  bool maybeAddTxT(NodeData* node, size_t end);
  bool fromXMLString(size_t start, size_t len, OwnedStr& out, size_t& outLen);
  bool myTagCompare(const char16_t* name, size_t pos) const;

  NodeData* AddChild(NodeData* node, const Token& name, bool declaration);
  void AddText(NodeData* node, OwnedStr text);
  void AddClear(NodeData* node, OwnedStr value, size_t row, const char16_t* close);
  void AddAttribute(NodeData* node, size_t nameStart, size_t nameLen, OwnedStr value);
  void JoinText(NodeData* node, OwnedStr text, size_t len);

  void SetFatal(XMLError e) { error = e; }
  void SetMissingEndTag() {
    if (error == XMLError::None) {
      error = XMLError::MissingEndTag;
      nIndexMissingEndTag = nIndex;
    }
  }
  // Parsing stops at these; a missing end tag or a document without element still gives a tree.
  bool Failed() const {
    return error != XMLError::None && error != XMLError::MissingEndTag && error != XMLError::NoElements;
  }
  void Locate(size_t index, XMLResults& r) const;

  const char16_t* lpXML;
  size_t nLen;
  size_t lpszText = kNone;  // start of the pending text
  size_t nIndex = 0;
  size_t nIndexMissingEndTag = 0;
  XMLError error = XMLError::None;
  size_t lpEndTag = 0;  // pending end-tag name, when cbEndTag > 0
  size_t cbEndTag = 0;
  bool nFirst = true;
};

XMLParser::Token XMLParser::GetNextToken() {
  size_t i = nIndex;
  while (i < nLen && IsSpace(lpXML[i])) ++i;
  Token t{Tok::End, i, 0, 0};
  if (i >= nLen) {
    nIndex = i;
    return t;
  }
  const char16_t c = lpXML[i];
  const size_t left = nLen - i;
  switch (c) {
    case u'<':
      for (size_t row = 0; row < std::size(kClearTags); ++row) {
        const ClearTag& ct = kClearTags[row];
        if (left >= ct.openLen && std::memcmp(lpXML + i, ct.open, ct.openLen * sizeof(char16_t)) == 0) {
          t = {Tok::Clear, i, ct.openLen, row};
          nIndex = i + ct.openLen;
          return t;
        }
      }
      if (left >= 2 && lpXML[i + 1] == u'/') {
        t.type = Tok::EndTagStart, t.len = 2;
      } else if (left >= 2 && lpXML[i + 1] == u'?') {
        t.type = Tok::DeclStart, t.len = 2;
      } else {
        t.type = Tok::TagStart, t.len = 1;
      }
      nIndex = i + t.len;
      return t;
    case u'"':
    case u'\'': {
      size_t j = i + 1;
      while (j < nLen && lpXML[j] != c && lpXML[j] != u'<') ++j;
      if (j < nLen && lpXML[j] == c) {
        t.type = Tok::Quoted, t.len = j + 1 - i;
        nIndex = j + 1;
        return t;
      }
      break;  // an unclosed quote starts plain text
    }
    case u'=':
      t.type = Tok::Equals, t.len = 1;
      nIndex = i + 1;
      return t;
    case u'>':
      t.type = Tok::Close, t.len = 1;
      nIndex = i + 1;
      return t;
    case u'/':
      if (left >= 2 && lpXML[i + 1] == u'>') {
        t.type = Tok::ShortClose, t.len = 2;
        nIndex = i + 2;
        return t;
      }
      break;
    default:
      break;
  }
  // Plain text; its first character is never a stop character, so it is never empty.
  size_t j = i + 1;
  while (j < nLen) {
    const char16_t d = lpXML[j];
    if (IsSpace(d) || d == u'<' || d == u'>' || d == u'=') break;
    if (d == u'/' && j + 1 < nLen && lpXML[j + 1] == u'>') break;
    ++j;
  }
  t.type = Tok::Text, t.len = j - i;
  nIndex = (j < nLen && IsSpace(lpXML[j])) ? j + 1 : j;
  return t;
}

bool XMLParser::myTagCompare(const char16_t* name, size_t pos) const {
  if (!name) return false;
  size_t n = Length(name);
  if (pos > nLen || nLen - pos <= n) return false;  // the name and one character after it
  if (!EqualsNoCase(name, lpXML + pos, n)) return false;
  const char16_t next = lpXML[pos + n];
  return IsSpace(next) || next == u'/' || next == u'<' || next == u'>' || next == u'=';
}

NodeData* XMLParser::AddChild(NodeData* node, const Token& name, bool declaration) {
  OwnedStr copy = stringDup(lpXML + name.start, name.len);
  GrowFor(node->pChild, node->nChild, node->capChild, kGrowStep);
  GrowFor(node->pOrder, node->nElement(), node->capOrder, kOrderGrowStep);
  NodeData* child = new NodeData;
  child->lpszName = copy.release();
  child->isDeclaration = declaration;
  child->pParent = node;
  node->AppendOrder(node->nChild, XMLElementType::Child);
  node->pChild[node->nChild++] = child;
  return child;
}

void XMLParser::AddText(NodeData* node, OwnedStr text) {
  GrowFor(node->pText, node->nText, node->capText, kGrowStep);
  GrowFor(node->pOrder, node->nElement(), node->capOrder, kOrderGrowStep);
  node->AppendOrder(node->nText, XMLElementType::Text);
  node->pText[node->nText++] = text.release();
}

void XMLParser::AddClear(NodeData* node, OwnedStr value, size_t row, const char16_t* close) {
  GrowFor(node->pClear, node->nClear, node->capClear, kGrowStep);
  GrowFor(node->pOrder, node->nElement(), node->capOrder, kOrderGrowStep);
  node->AppendOrder(node->nClear, XMLElementType::Clear);
  node->pClear[node->nClear++] = {value.release(), kClearTags[row].open, close};
}

void XMLParser::AddAttribute(NodeData* node, size_t nameStart, size_t nameLen, OwnedStr value) {
  OwnedStr name = stringDup(lpXML + nameStart, nameLen);
  GrowFor(node->pAttribute, node->nAttribute, node->capAttribute, kGrowStep);
  node->pAttribute[node->nAttribute++] = {name.release(), value.release()};
}

// Replaces the comment that ends the node's items, and follows a text, by
// appending `text` to that text: a comment inside a text does not split it.
void XMLParser::JoinText(NodeData* node, OwnedStr text, size_t len) {
  OwnedClear& comment = node->pClear[node->nClear - 1];
  char16_t*& prev = node->pText[node->nText - 1];
  size_t prevLen = Length(prev);
  if (len > SIZE_MAX / sizeof(char16_t) - prevLen - 1) throw std::bad_alloc();
  void* p = std::realloc(prev, (prevLen + len + 1) * sizeof(char16_t));
  if (!p) throw std::bad_alloc();
  prev = static_cast<char16_t*>(p);
  std::memcpy(prev + prevLen, text.get(), (len + 1) * sizeof(char16_t));
  std::free(comment.value);
  --node->nClear;  // it was the last order entry, so the order array shrinks with it
}

bool XMLParser::maybeAddTxT(NodeData* node, size_t end) {
  if (lpszText == kNone) return true;
  size_t b = lpszText;
  lpszText = kNone;
  size_t e = std::min(end, nLen);
  while (b < e && IsSpace(lpXML[b])) ++b;
  while (e > b && IsSpace(lpXML[e - 1])) --e;
  if (b == e) return true;
  OwnedStr text;
  size_t len = 0;
  if (!fromXMLString(b, e - b, text, len)) return false;
  int32_t n = node->nElement();
  if (n >= 2 && (node->pOrder[n - 1] & 3) == int32_t(XMLElementType::Clear) &&
      (node->pOrder[n - 2] & 3) == int32_t(XMLElementType::Text) &&
      node->pClear[node->nClear - 1].open == kClearTags[kCommentRow].open) {
    JoinText(node, std::move(text), len);
  } else {
    AddText(node, std::move(text));
  }
  return true;
}

namespace {

int DigitValue(char16_t c, bool hex) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (hex && c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (hex && c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Decodes "&#...;" at s[0] (n units available). Returns the units consumed, 0 when malformed.
// A value of 0 would end the text early and one above U+10FFFF is no character,
// so both are malformed; values above U+FFFF are written as a surrogate pair.
size_t DecodeReference(const char16_t* s, size_t n, char16_t* out, size_t& outLen) {
  size_t j = 2;
  bool hex = j < n && (s[j] == u'x' || s[j] == u'X');
  if (hex) ++j;
  uint32_t value = 0;
  for (; j < n && s[j] != u';'; ++j) {
    int d = DigitValue(s[j], hex);
    if (d < 0) return 0;
    value = value * (hex ? 16 : 10) + uint32_t(d);
    if (value > 0x10FFFF) return 0;
  }
  if (j >= n || value == 0) return 0;
  if (value <= 0xFFFF) {
    out[outLen++] = char16_t(value);
  } else {
    value -= 0x10000;
    out[outLen++] = char16_t(0xD800 + (value >> 10));
    out[outLen++] = char16_t(0xDC00 + (value & 0x3FF));
  }
  return j + 1;
}

}  // namespace

// Decoded text is never longer than its source ("&#x10000;" gives two units
// for nine), so one allocation of the source length suffices.
bool XMLParser::fromXMLString(size_t start, size_t len, OwnedStr& out, size_t& outLen) {
  const char16_t* s = lpXML + start;
  if (std::u16string_view(s, len).find(u'&') == std::u16string_view::npos) {
    out = stringDup(s, len);
    outLen = len;
    return true;
  }
  OwnedStr buf(AllocText(len));
  char16_t* o = buf.get();
  size_t k = 0;
  for (size_t i = 0; i < len;) {
    if (s[i] != u'&') {
      o[k++] = s[i++];
      continue;
    }
    size_t used = 0;
    if (i + 1 < len && s[i + 1] == u'#') {
      used = DecodeReference(s + i, len - i, o, k);
    } else {
      for (const Entity& e : kEntities)
        if (len - i >= e.len && EqualsNoCase(s + i, e.name, e.len)) {
          o[k++] = e.ch;
          used = e.len;
          break;
        }
    }
    if (used == 0) {
      SetFatal(XMLError::BadEntity);
      return false;
    }
    i += used;
  }
  o[k] = 0;
  out = std::move(buf);
  outLen = k;
  return true;
}

bool XMLParser::parseClearTag(NodeData* node, size_t row) {
  const char16_t* close = kClearTags[row].close;
  std::u16string_view rest(lpXML + nIndex, nLen - nIndex);
  if (row == kDoctypeRow) {
    size_t at = rest.find_first_of(u"<>");
    if (at != rest.npos && rest[at] == u'<') close = kDoctypeSubsetClose;
  }
  size_t found = rest.find(close);
  if (found == rest.npos) {
    SetFatal(XMLError::UnclosedClearTag);
    return false;
  }
  AddClear(node, stringDup(rest.data(), found), row, close);
  nIndex += found + Length(close);
  lpszText = nIndex;
  return true;
}

// "</name>" in content mode. A name that does not close this node stays
// pending and closes every open element up to the one it names.
bool XMLParser::ParseEndTag(NodeData* node, const Token& open) {
  if (!maybeAddTxT(node, open.start)) return false;
  Token name = GetNextToken();
  if (name.type != Tok::Text || GetNextToken().type != Tok::Close) {
    SetFatal(XMLError::BadEndTag);
    return false;
  }
  lpszText = nIndex;
  if (!myTagCompare(node->lpszName, name.start)) {
    SetMissingEndTag();
    lpEndTag = name.start;
    cbEndTag = name.len;
  }
  node->Shrink();
  return true;
}

// "<name" or "<?name" in content mode: adds and parses the child. `closed`
// tells that a pending end tag closed this node as well.
bool XMLParser::ParseContentTag(NodeData* node, const Token& open, int depth, bool& closed) {
  if (!maybeAddTxT(node, open.start)) return false;
  Token name = GetNextToken();
  if (name.type != Tok::Text) {
    SetFatal(XMLError::MissingTagName);
    return false;
  }
  if (depth >= XMLNode::kMaxDepth) {
    SetFatal(XMLError::TooDeep);
    return false;
  }
  NodeData* child = AddChild(node, name, open.type == Tok::DeclStart);
  if (!ParseXMLElement(child, depth + 1)) return false;
  closed = cbEndTag > 0;
  if (!closed) return true;
  if (!node->lpszName) {
    SetFatal(XMLError::UnmatchedEndTag);
    return false;
  }
  if (myTagCompare(node->lpszName, lpEndTag)) cbEndTag = 0;
  node->Shrink();
  return true;
}

bool XMLParser::ParseXMLElement(NodeData* node, int depth) {
  enum class Mode { Content, ExpectName, HaveName, HaveEquals };
  Mode mode = nFirst ? Mode::Content : Mode::ExpectName;
  nFirst = false;
  Token candidate{};

  for (Token t = GetNextToken(); t.type != Tok::End; t = GetNextToken()) {
    switch (mode) {
      case Mode::Content:
        switch (t.type) {
          case Tok::TagStart:
          case Tok::DeclStart: {
            bool closed = false;
            if (!ParseContentTag(node, t, depth, closed)) return false;
            if (closed) return true;
            break;
          }
          case Tok::EndTagStart:
            return ParseEndTag(node, t);
          case Tok::Clear:
            if (!maybeAddTxT(node, t.start) || !parseClearTag(node, t.clearRow)) return false;
            break;
          default:
            if (lpszText == kNone) lpszText = t.start;
            break;
        }
        break;

      case Mode::ExpectName:
        if (t.type == Tok::Text) {
          candidate = t;
          mode = Mode::HaveName;
        } else if (t.type == Tok::Close) {
          mode = Mode::Content;
          lpszText = nIndex;
        } else if (t.type == Tok::ShortClose) {
          node->Shrink();
          return true;
        } else {
          SetFatal(XMLError::UnexpectedToken);
          return false;
        }
        break;

      case Mode::HaveName:
        if (t.type == Tok::Text) {
          AddAttribute(node, candidate.start, candidate.len, nullptr);
          candidate = t;
        } else if (t.type == Tok::Equals) {
          mode = Mode::HaveEquals;
        } else if (t.type == Tok::Close || t.type == Tok::ShortClose) {
          bool shortClose = t.type == Tok::ShortClose;
          if (node->isDeclaration) {
            if (candidate.len > 0 && lpXML[candidate.start + candidate.len - 1] == u'?') --candidate.len;
            // A declaration inside an element has no content.
            if (node->pParent && node->pParent->lpszName) shortClose = true;
          }
          if (candidate.len > 0) AddAttribute(node, candidate.start, candidate.len, nullptr);
          if (shortClose) {
            node->Shrink();
            return true;
          }
          mode = Mode::Content;
          lpszText = nIndex;
        } else {
          SetFatal(XMLError::UnexpectedToken);
          return false;
        }
        break;

      case Mode::HaveEquals: {
        if (t.type != Tok::Text && t.type != Tok::Quoted) {
          SetFatal(XMLError::UnexpectedToken);
          return false;
        }
        size_t start = t.start, len = t.len;
        if (node->isDeclaration && lpXML[start + len - 1] == u'?') --len;
        if (t.type == Tok::Quoted) ++start, len -= 2;
        OwnedStr value;
        size_t valueLen = 0;
        if (!fromXMLString(start, len, value, valueLen)) return false;
        AddAttribute(node, candidate.start, candidate.len, std::move(value));
        mode = Mode::ExpectName;
        break;
      }
    }
  }

  if (!node->isDeclaration && node->pParent) SetMissingEndTag();
  maybeAddTxT(node, nLen);
  return false;
}

void XMLParser::Locate(size_t index, XMLResults& r) const {
  int64_t line = 1, column = 1;
  for (size_t i = 0; i < index && i < nLen; ++i) {
    if (lpXML[i] == u'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  r.nLine = int32_t(std::min<int64_t>(line, INT32_MAX));
  r.nColumn = int32_t(std::min<int64_t>(column, INT32_MAX));
}

namespace {

// The first element named `tag` among the node's children, looking into
// declarations (from their first child) as it goes.
NodeData* FindFirstTag(NodeData* node, const char16_t* tag) {
  for (int32_t i = 0; i < node->nChild;) {
    NodeData* c = node->pChild[i];
    if (EqualsNoCase(c->lpszName, tag)) return c;
    if (c->isDeclaration) {
      node = c;
      i = 0;
    } else {
      ++i;
    }
  }
  return nullptr;
}

}  // namespace

XMLNode XMLParser::Run(const char16_t* tag, XMLResults* results) {
  XMLNode top(new NodeData);
  ParseXMLElement(top.d, 0);

  NodeData* t = top.d;
  XMLNode result = top;
  if (t->nChild == 0) {
    if (!Failed()) error = XMLError::NoElements;
  } else if (t->nChild == 1 && t->nText == 0 && t->nClear == 0 && t->nAttribute == 0) {
    result = XMLNode(t->pChild[0]);
    AddRef(result.d);
  }
  if (Failed()) result = XMLNode();

  if (tag && *tag && !result.isEmpty() &&
      !(result.d->lpszName && EqualsNoCase(result.d->lpszName, tag))) {
    NodeData* found = FindFirstTag(result.d, tag);
    if (!found) {
      if (results) *results = {XMLError::FirstTagNotFound, 0, 0};
      return XMLNode();
    }
    AddRef(found);
    result = XMLNode(found);
  }

  if (results) {
    *results = {error, 0, 0};
    if (error != XMLError::None)
      Locate(error == XMLError::MissingEndTag ? nIndexMissingEndTag : nIndex, *results);
  }
  return result;
}

XMLNode XMLNode::parseString(const char16_t* text, const char16_t* tag, XMLResults* results) noexcept {
  if (!text) {
    if (results) *results = {XMLError::NullText, 0, 0};
    return XMLNode();
  }
  try {
    XMLParser parser(text, Length(text));
    return parser.Run(tag, results);
  } catch (const std::bad_alloc&) {
    if (results) *results = {XMLError::OutOfMemory, 0, 0};
    return XMLNode();
  }
}

const char16_t* XMLNode::getName() const noexcept { return d ? d->lpszName : nullptr; }
bool XMLNode::isDeclaration() const noexcept { return d && d->isDeclaration; }
int32_t XMLNode::nChildNode() const noexcept { return d ? d->nChild : 0; }
int32_t XMLNode::nText() const noexcept { return d ? d->nText : 0; }
int32_t XMLNode::nClear() const noexcept { return d ? d->nClear : 0; }
int32_t XMLNode::nAttribute() const noexcept { return d ? d->nAttribute : 0; }
int32_t XMLNode::nElement() const noexcept { return d ? d->nElement() : 0; }

namespace {

// Position of the first item at or after *index (0 when null) whose name
// matches; -1 when none. On success *index moves past it.
template <class T, class NameOf>
int32_t FindNamed(const T* items, int32_t count, const char16_t* name, int32_t* index, NameOf nameOf) {
  if (!name) return -1;
  for (int32_t i = index ? std::max(*index, 0) : 0; i < count; ++i) {
    if (EqualsNoCase(nameOf(items[i]), name)) {
      if (index) *index = i + 1;
      return i;
    }
  }
  return -1;
}

const char16_t* ChildName(const NodeData* c) { return c->lpszName; }
const char16_t* AttributeName(const OwnedAttribute& a) { return a.name; }

}  // namespace

XMLNode XMLNode::getChildNode(const char16_t* name, int32_t* index) const noexcept {
  if (!d) return emptyXMLNode;
  return getChildNode(FindNamed(d->pChild, d->nChild, name, index, ChildName));
}

XMLNode XMLNode::getChildNode(int32_t position) const noexcept {
  if (!d || position < 0 || position >= d->nChild) return emptyXMLNode;
  AddRef(d->pChild[position]);
  return XMLNode(d->pChild[position]);
}

const char16_t* XMLNode::getText(int32_t position) const noexcept {
  if (!d || position < 0 || position >= d->nText) return nullptr;
  return d->pText[position];
}

XMLClear XMLNode::getClear(int32_t position) const noexcept {
  if (!d || position < 0 || position >= d->nClear) return {nullptr, nullptr, nullptr};
  const OwnedClear& c = d->pClear[position];
  return {c.value, c.open, c.close};
}

XMLAttribute XMLNode::getAttribute(int32_t position) const noexcept {
  if (!d || position < 0 || position >= d->nAttribute) return {nullptr, nullptr};
  return {d->pAttribute[position].name, d->pAttribute[position].value};
}

const char16_t* XMLNode::getAttribute(const char16_t* name, int32_t* index) const noexcept {
  if (!d) return nullptr;
  return getAttribute(FindNamed(d->pAttribute, d->nAttribute, name, index, AttributeName)).lpszValue;
}

bool XMLNode::isAttributeSet(const char16_t* name) const noexcept {
  return d && FindNamed(d->pAttribute, d->nAttribute, name, nullptr, AttributeName) >= 0;
}

XMLElementRef XMLNode::getElement(int32_t position) const noexcept {
  if (!d || position < 0 || position >= d->nElement()) return {XMLElementType::Child, -1};
  int32_t e = d->pOrder[position];
  return {XMLElementType(e & 3), e >> 2};
}

}  // namespace zop
