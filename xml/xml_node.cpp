#include "xml/xml_node.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zop {

const XMLNode emptyXMLNode;

namespace {

// First sizes of the arrays an element's items are gathered in (see Level);
// a closed element keeps arrays of exactly its item counts.
constexpr int32_t kGrowStep = 50;
constexpr int32_t kOrderGrowStep = 150;

struct ClearItem {
  char16_t* value;
  const char16_t* open;
  const char16_t* close;
};

struct AttributeItem {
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
    {u"<![CDATA[", u"]]>", 9}, {u"<!DOCTYPE", u">", 9},        {u"<!--", u"-->", 4},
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

// Space, tab, CR and LF, tested with one shift instead of four compares.
inline bool IsSpace(char16_t c) {
  constexpr uint64_t kSpaces =
      (uint64_t(1) << ' ') | (uint64_t(1) << '\t') | (uint64_t(1) << '\r') | (uint64_t(1) << '\n');
  return c <= u' ' && ((kSpaces >> c) & 1) != 0;
}

// Case folding for names and entities: ASCII and Latin-1 letters.
inline char16_t Fold(char16_t c) {
  if (c >= u'A' && c <= u'Z') return char16_t(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 0x20);
  return c;
}

// Letters that fold together differ at most in bit 0x20, which settles most mismatches at once.
inline bool SameNoCase(char16_t a, char16_t b) { return a == b || ((a ^ b) == 0x20 && Fold(a) == Fold(b)); }

inline bool EqualsNoCase(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!SameNoCase(a[i], b[i])) return false;
  return true;
}

// Both texts NUL-terminated.
inline bool EqualsNoCase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (!SameNoCase(*a, *b)) return false;
    if (*a == 0) return true;
  }
}

size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Length of the document text, eight units at a time. The loads are aligned
// to 16 bytes, so they never cross into a page the text does not touch, but
// they may read the bytes around the text within that block; the address
// checker cannot tell this apart from an overread, hence the attribute.
#if defined(__SSE2__)
__attribute__((no_sanitize("address", "thread"))) size_t DocumentLength(const char16_t* s) {
  size_t n = 0;
  while ((reinterpret_cast<uintptr_t>(s + n) & 15) != 0) {
    if (!s[n]) return n;
    ++n;
  }
  const __m128i zero = _mm_setzero_si128();
  for (;; n += 8) {
    __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(s + n));
    if (int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(v, zero))) return n + size_t(__builtin_ctz(unsigned(mask)) >> 1);
  }
}
#else
size_t DocumentLength(const char16_t* s) { return Length(s); }
#endif

// Position of the first character in s[i, n) that is not white space, or n.
// The white space between elements is a line break and an indent, which one
// 8-unit step passes.
inline size_t SkipSpaces(const char16_t* s, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi16(' '), tab = _mm_set1_epi16('\t'), cr = _mm_set1_epi16('\r'),
                lf = _mm_set1_epi16('\n');
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, space), _mm_cmpeq_epi16(v, tab)),
                             _mm_or_si128(_mm_cmpeq_epi16(v, cr), _mm_cmpeq_epi16(v, lf)));
    if (unsigned other = ~unsigned(_mm_movemask_epi8(m)) & 0xFFFF) return i + size_t(__builtin_ctz(other) >> 1);
  }
#endif
  while (i < n && IsSpace(s[i])) ++i;
  return i;
}

// Position of the first `c` in s[i, n), or n.
inline size_t FindUnit(const char16_t* s, size_t i, size_t n, char16_t c) {
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi16(short(c));
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(v, needle))) return i + size_t(__builtin_ctz(unsigned(mask)) >> 1);
  }
#endif
  while (i < n && s[i] != c) ++i;
  return i;
}

// The memory of one parsed document: its nodes, names, texts, values and
// arrays are carved from a few chunks, and the chunks go back together when
// the last node of the document is released (each node holds a reference).
// A handle kept on one node therefore keeps the whole document's memory, a
// small price for argument documents against an allocation per string.
class Arena {
 public:
  // The first chunk shares the arena's own allocation.
  static Arena* Create(size_t textLen) {
    // Nodes and copies take about four bytes per document unit.
    size_t first = std::clamp<size_t>(std::min(textLen, kMaxChunk) * 4 + 512, kMinChunk, kMaxChunk);
    void* p = std::malloc(sizeof(Arena) + first);
    if (!p) throw std::bad_alloc();
    return new (p) Arena(static_cast<char*>(p) + sizeof(Arena), first);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate(size_t bytes) {
    if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (size_t(end_ - cur_) < bytes) NewChunk(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }

  char16_t* AllocText(size_t len) {
    if (len >= SIZE_MAX / sizeof(char16_t) / 2) throw std::bad_alloc();
    return static_cast<char16_t*>(Allocate((len + 1) * sizeof(char16_t)));
  }

  // One reference per node. While the document is parsed, the parser holds a
  // large bias instead of counting each new node atomically; FinishParse
  // trades it for the number of nodes made. Nodes released meanwhile (when
  // parsing is abandoned) only lower the bias.
  void FinishParse(int64_t nodesMade) noexcept { Release(kParseBias - nodesMade); }
  void Release(int64_t count = 1) noexcept {
    if (count != 0 && nRef_.fetch_sub(count, std::memory_order_acq_rel) == count) Free();
  }

 private:
  static constexpr size_t kAlign = alignof(void*);
  static constexpr size_t kMinChunk = 2048;
  static constexpr size_t kMaxChunk = size_t(4) << 20;

  struct alignas(kAlign) Chunk {
    Chunk* next;
  };

  Arena(char* first, size_t size) : cur_(first), end_(first + size), nextSize_(std::min(size * 2, kMaxChunk)) {}

  void Free() noexcept {
    while (chunks_) {
      Chunk* next = chunks_->next;
      std::free(chunks_);
      chunks_ = next;
    }
    this->~Arena();
    std::free(this);
  }

  void NewChunk(size_t bytes) {
    size_t size = std::max(nextSize_, bytes);
    auto* c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + size));
    if (!c) throw std::bad_alloc();
    c->next = chunks_;
    chunks_ = c;
    cur_ = reinterpret_cast<char*>(c + 1);
    end_ = cur_ + size;
    nextSize_ = std::min(nextSize_ * 2, kMaxChunk);
  }

  Chunk* chunks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t nextSize_;
  static constexpr int64_t kParseBias = int64_t(1) << 62;
  std::atomic<int64_t> nRef_{kParseBias};
};

static_assert(sizeof(Arena) % alignof(void*) == 0, "the first chunk follows the arena");

char16_t* stringDup(Arena& arena, const char16_t* s, size_t len) {
  char16_t* p = arena.AllocText(len);
  std::memcpy(p, s, len * sizeof(char16_t));
  p[len] = 0;
  return p;
}

// Makes room for one more item: first `step` entries, then another `step`,
// then twice what is there, so that an element with a million children does
// not cost a million-squared copies. Items are plain data, so realloc may move them.
template <class T>
void GrowFor(T*& items, int32_t count, int32_t& capacity, int32_t step) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (count < capacity) return;
  int64_t wanted = int64_t(count) + std::max(int64_t(step), int64_t(count));
  if (wanted > INT32_MAX) throw std::bad_alloc();
  void* p = std::realloc(items, size_t(wanted) * sizeof(T));
  if (!p) throw std::bad_alloc();
  items = static_cast<T*>(p);
  capacity = int32_t(wanted);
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
  // The five arrays share one block of exactly their sizes, made when the
  // element is closed (see Level).
  XMLNodeData** pChild = nullptr;
  char16_t** pText = nullptr;
  ClearItem* pClear = nullptr;
  AttributeItem* pAttribute = nullptr;
  // (index within its own array) * 4 + XMLElementType, in document order.
  int32_t* pOrder = nullptr;
  std::atomic<int32_t> nRef{1};
  Arena* pArena = nullptr;

  int32_t nElement() const { return nChild + nText + nClear; }
};
static_assert(alignof(XMLNode::XMLNodeData) <= alignof(void*) && alignof(ClearItem) <= alignof(void*));

namespace {

using NodeData = XMLNode::XMLNodeData;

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

// Drops one reference; true when it was the last. A count of one is the
// caller's own reference: no other thread can hold the node, so the atomic
// decrement can be skipped.
bool DropRef(NodeData* d) noexcept {
  return d->nRef.load(std::memory_order_acquire) == 1 || d->nRef.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// Destroys a node nobody holds and every child only it held; strings and
// arrays stay in the arena. Returns the number of nodes destroyed, so that
// the arena is released once per tree rather than once per node.
int64_t DestroyTree(NodeData* d) noexcept {
  if (d->pParent) Detach(d->pParent, d);
  int64_t destroyed = 1;
  for (int32_t i = 0; i < d->nChild; ++i) {
    NodeData* c = d->pChild[i];
    c->pParent = nullptr;
    if (DropRef(c)) destroyed += DestroyTree(c);
  }
  d->~NodeData();
  return destroyed;
}

void Release(NodeData* d) noexcept {
  if (d && DropRef(d)) {
    Arena* arena = d->pArena;
    arena->Release(DestroyTree(d));
  }
}

void ReleaseChildren(NodeData* const* child, int32_t nChild) noexcept {
  for (int32_t i = 0; i < nChild; ++i) {
    child[i]->pParent = nullptr;
    Release(child[i]);
  }
}

void AddRef(NodeData* d) noexcept {
  if (d) d->nRef.fetch_add(1, std::memory_order_relaxed);
}

// The items of the element being parsed at one depth. The arrays start at
// 50 entries (150 for the order), grow (see GrowFor) and are kept from element to element
// and from document to document on the same thread, so building a node costs
// no array allocations; closing the element copies them into one block of
// exactly their sizes.
struct Level {
  NodeData** child = nullptr;
  char16_t** text = nullptr;
  ClearItem* clear = nullptr;
  AttributeItem* attr = nullptr;
  int32_t* order = nullptr;
  int32_t nChild = 0, nText = 0, nClear = 0, nAttr = 0;
  int32_t capChild = 0, capText = 0, capClear = 0, capAttr = 0, capOrder = 0;
  // The text that comments have been joined into, with its length and room.
  int32_t joinedText = -1;
  size_t joinedLen = 0;
  size_t joinedCap = 0;

  Level() = default;
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  ~Level() { FreeArrays(); }

  int32_t nElement() const { return nChild + nText + nClear; }

  void AppendOrder(int32_t index, XMLElementType type) {
    GrowFor(order, nElement(), capOrder, kOrderGrowStep);
    order[nElement()] = index * 4 + int32_t(type);
  }

  // Moves the items into the node; when memory runs out releases them and returns false.
  bool MoveTo(NodeData* node) noexcept {
    size_t bytes = size_t(nChild) * sizeof(NodeData*) + size_t(nText) * sizeof(char16_t*) +
                   size_t(nClear) * sizeof(ClearItem) + size_t(nAttr) * sizeof(AttributeItem) +
                   size_t(nElement()) * sizeof(int32_t);
    char* block = nullptr;
    try {
      if (bytes) block = static_cast<char*>(node->pArena->Allocate(bytes));
    } catch (const std::bad_alloc&) {
      ReleaseChildren(child, nChild);
      Reset();
      return false;
    }
    node->pChild = Place(block, child, nChild);
    node->pText = Place(block, text, nText);
    node->pClear = Place(block, clear, nClear);
    node->pAttribute = Place(block, attr, nAttr);
    node->pOrder = Place(block, order, nElement());
    node->nChild = nChild, node->nText = nText, node->nClear = nClear, node->nAttribute = nAttr;
    Reset();
    return true;
  }

  void Reset() {
    nChild = nText = nClear = nAttr = 0;
    joinedText = -1;
  }

  void FreeArrays() {
    std::free(child), std::free(text), std::free(clear), std::free(attr), std::free(order);
    child = nullptr, text = nullptr, clear = nullptr, attr = nullptr, order = nullptr;
    capChild = capText = capClear = capAttr = capOrder = 0;
  }

 private:
  // Copies n items to `block` and advances it; the order of the blocks keeps every part aligned.
  template <class T>
  static T* Place(char*& block, const T* items, int32_t n) {
    if (n == 0) return nullptr;
    T* at = reinterpret_cast<T*>(block);
    std::memcpy(at, items, size_t(n) * sizeof(T));
    block += size_t(n) * sizeof(T);
    return at;
  }
};

// One Level per depth, kept per thread. A thread that has parsed a large
// document gives the large arrays back afterwards.
class LevelStack {
 public:
  Level& At(int depth) {
    while (levels_.size() <= size_t(depth)) levels_.push_back(std::make_unique<Level>());
    return *levels_[size_t(depth)];
  }
  void Trim() {
    constexpr int32_t kKeep = 4 * kOrderGrowStep;
    for (auto& l : levels_)
      if (l->capChild > kKeep || l->capText > kKeep || l->capClear > kKeep || l->capAttr > kKeep || l->capOrder > kKeep)
        l->FreeArrays();
  }
  bool busy = false;

 private:
  std::vector<std::unique_ptr<Level>> levels_;
};

thread_local LevelStack tlsLevels;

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
  XMLParser(const char16_t* text, size_t len, LevelStack& stack)
      : lpXML(text), nLen(len), levels(stack), arena(Arena::Create(len)) {}
  ~XMLParser() { arena->FinishParse(nodesMade); }
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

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
  Token OpenToken(size_t i);
  Token PlainToken(size_t i);
  bool SkipContentText();
  bool ParseXMLElement(NodeData* node, int depth);
  bool ParseAttributeToken(Level& items, NodeData* node, const Token& t, int& mode, Token& candidate, bool& done);
  bool ParseContentTag(Level& items, NodeData* node, const Token& open, int depth, bool& closed);
  bool ParseEndTag(Level& items, NodeData* node, const Token& open);
  bool parseClearTag(Level& items, size_t row);
  bool maybeAddTxT(Level& items, size_t end);
  bool fromXMLString(size_t start, size_t len, char16_t*& out, size_t& outLen);
  bool myTagCompare(const char16_t* name, size_t pos) const;

  NodeData* AddChild(Level& items, NodeData* node, const Token& name, bool declaration);
  NodeData* NewNode(char16_t* name, bool declaration, NodeData* parent);
  void AddText(Level& items, char16_t* text);
  void AddClear(Level& items, char16_t* value, size_t row, const char16_t* close);
  void AddAttribute(Level& items, size_t nameStart, size_t nameLen, char16_t* value);
  void JoinText(Level& items, const char16_t* text, size_t len);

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
  bool outOfMemory = false;
  LevelStack& levels;
  Arena* arena;
  int64_t nodesMade = 0;
};

namespace {

// Characters that end plain text (a slash only when a ">" follows).
constexpr bool EndsPlainText(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'<' || c == u'>' || c == u'=' || c == u'/';
}

struct PlainTextStops {
  bool stop[128] = {};
  constexpr PlainTextStops() {
    for (int c = 0; c < 128; ++c) stop[c] = EndsPlainText(char16_t(c));
  }
};
constexpr PlainTextStops kStops;

// Position of the first character in s[i, n) that may end plain text, or n.
// Names are short, so one 8-unit step usually finds the end without a
// mispredicted branch per character.
inline size_t FindStop(const char16_t* s, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi16(' '), tab = _mm_set1_epi16('\t'), cr = _mm_set1_epi16('\r'),
                lf = _mm_set1_epi16('\n'), lt = _mm_set1_epi16('<'), gt = _mm_set1_epi16('>'), eq = _mm_set1_epi16('='),
                slash = _mm_set1_epi16('/');
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, space), _mm_cmpeq_epi16(v, tab)),
                                          _mm_or_si128(_mm_cmpeq_epi16(v, cr), _mm_cmpeq_epi16(v, lf))),
                             _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, lt), _mm_cmpeq_epi16(v, gt)),
                                          _mm_or_si128(_mm_cmpeq_epi16(v, eq), _mm_cmpeq_epi16(v, slash))));
    if (int mask = _mm_movemask_epi8(m)) return i + size_t(__builtin_ctz(unsigned(mask)) >> 1);
  }
#endif
  while (i < n && (s[i] >= 128 || !kStops.stop[s[i]])) ++i;
  return i;
}

}  // namespace

// The token of a "<" at i: a clear tag's open text, "</", "<?" or "<".
XMLParser::Token XMLParser::OpenToken(size_t i) {
  const size_t left = nLen - i;
  const char16_t next = left >= 2 ? lpXML[i + 1] : 0;
  Token t{Tok::TagStart, i, 1, 0};
  if (next == u'/') {
    t.type = Tok::EndTagStart, t.len = 2;
  } else if (next == u'?') {
    t.type = Tok::DeclStart, t.len = 2;
  } else if (next == u'!' || next == u'P' || next == u'S') {
    for (size_t row = 0; row < std::size(kClearTags); ++row) {
      const ClearTag& ct = kClearTags[row];
      if (left >= ct.openLen && std::memcmp(lpXML + i, ct.open, ct.openLen * sizeof(char16_t)) == 0) {
        t = {Tok::Clear, i, ct.openLen, row};
        break;
      }
    }
  }
  nIndex = i + t.len;
  return t;
}

// Plain text from i; its first character is never a stop character, so it is
// never empty. The white space that ends it is consumed.
XMLParser::Token XMLParser::PlainToken(size_t i) {
  size_t j = i + 1;
  for (;;) {
    j = FindStop(lpXML, j, nLen);
    if (j >= nLen || lpXML[j] != u'/' || (j + 1 < nLen && lpXML[j + 1] == u'>')) break;
    ++j;  // a slash without ">" belongs to the text
  }
  nIndex = (j < nLen && IsSpace(lpXML[j])) ? j + 1 : j;
  return {Tok::Text, i, j - i, 0};
}

XMLParser::Token XMLParser::GetNextToken() {
  size_t i = nIndex;
  while (i < nLen && IsSpace(lpXML[i])) ++i;
  if (i >= nLen) {
    nIndex = i;
    return {Tok::End, i, 0, 0};
  }
  const char16_t c = lpXML[i];
  if (c >= 128 || !kStops.stop[c]) {
    if (c != u'"' && c != u'\'') return PlainToken(i);
    size_t j = i + 1;
    while (j < nLen && lpXML[j] != c && lpXML[j] != u'<') ++j;
    if (j >= nLen || lpXML[j] != c) return PlainToken(i);  // an unclosed quote starts plain text
    nIndex = j + 1;
    return {Tok::Quoted, i, j + 1 - i, 0};
  }
  if (c == u'<') return OpenToken(i);
  if (c == u'>') {
    nIndex = i + 1;
    return {Tok::Close, i, 1, 0};
  }
  if (c == u'=') {
    nIndex = i + 1;
    return {Tok::Equals, i, 1, 0};
  }
  if (c == u'/' && i + 1 < nLen && lpXML[i + 1] == u'>') {
    nIndex = i + 2;
    return {Tok::ShortClose, i, 2, 0};
  }
  return PlainToken(i);
}

// In content every token up to the next "<" belongs to the pending text (no
// token, not even quoted text, runs across a "<"), so the parser jumps there.
// Returns false at the end of the text.
bool XMLParser::SkipContentText() {
  size_t i = SkipSpaces(lpXML, nIndex, nLen);
  if (i < nLen && lpXML[i] != u'<') {
    if (lpszText == kNone) lpszText = i;
    i = FindUnit(lpXML, i, nLen, u'<');
  }
  nIndex = i;
  return i < nLen;
}

bool XMLParser::myTagCompare(const char16_t* name, size_t pos) const {
  if (!name) return false;
  for (; *name; ++name, ++pos)
    if (pos >= nLen || !SameNoCase(*name, lpXML[pos])) return false;
  if (pos >= nLen) return false;
  const char16_t next = lpXML[pos];
  return IsSpace(next) || next == u'/' || next == u'<' || next == u'>' || next == u'=';
}

NodeData* XMLParser::NewNode(char16_t* name, bool declaration, NodeData* parent) {
  NodeData* d = new (arena->Allocate(sizeof(NodeData))) NodeData;
  d->lpszName = name;
  d->isDeclaration = declaration;
  d->pParent = parent;
  d->pArena = arena;
  ++nodesMade;
  return d;
}

NodeData* XMLParser::AddChild(Level& items, NodeData* node, const Token& name, bool declaration) {
  char16_t* copy = stringDup(*arena, lpXML + name.start, name.len);
  GrowFor(items.child, items.nChild, items.capChild, kGrowStep);
  items.AppendOrder(items.nChild, XMLElementType::Child);
  NodeData* child = NewNode(copy, declaration, node);
  items.child[items.nChild++] = child;
  return child;
}

void XMLParser::AddText(Level& items, char16_t* text) {
  GrowFor(items.text, items.nText, items.capText, kGrowStep);
  items.AppendOrder(items.nText, XMLElementType::Text);
  items.text[items.nText++] = text;
}

void XMLParser::AddClear(Level& items, char16_t* value, size_t row, const char16_t* close) {
  GrowFor(items.clear, items.nClear, items.capClear, kGrowStep);
  items.AppendOrder(items.nClear, XMLElementType::Clear);
  items.clear[items.nClear++] = {value, kClearTags[row].open, close};
}

void XMLParser::AddAttribute(Level& items, size_t nameStart, size_t nameLen, char16_t* value) {
  char16_t* name = stringDup(*arena, lpXML + nameStart, nameLen);
  GrowFor(items.attr, items.nAttr, items.capAttr, kGrowStep);
  items.attr[items.nAttr++] = {name, value};
}

// Replaces the comment that ends the node's items, and follows a text, by
// appending `text` to that text: a comment inside a text does not split it.
void XMLParser::JoinText(Level& items, const char16_t* text, size_t len) {
  char16_t*& prev = items.text[items.nText - 1];
  if (items.joinedText != items.nText - 1) {
    items.joinedText = items.nText - 1;
    items.joinedLen = Length(prev);
    items.joinedCap = items.joinedLen;
  }
  size_t total = items.joinedLen + len;
  if (len > SIZE_MAX / sizeof(char16_t) / 4 - items.joinedLen) throw std::bad_alloc();
  if (total > items.joinedCap) {
    // Room to spare, so that a long run of text and comments is joined in linear time.
    size_t cap = total * 2;
    char16_t* grown = arena->AllocText(cap);
    std::memcpy(grown, prev, items.joinedLen * sizeof(char16_t));
    prev = grown;
    items.joinedCap = cap;
  }
  std::memcpy(prev + items.joinedLen, text, (len + 1) * sizeof(char16_t));
  items.joinedLen = total;
  --items.nClear;  // it was the last order entry, so the order array shrinks with it
}

bool XMLParser::maybeAddTxT(Level& items, size_t end) {
  if (lpszText == kNone) return true;
  size_t b = lpszText;
  lpszText = kNone;
  size_t e = std::min(end, nLen);
  while (b < e && IsSpace(lpXML[b])) ++b;
  while (e > b && IsSpace(lpXML[e - 1])) --e;
  if (b == e) return true;
  char16_t* text = nullptr;
  size_t len = 0;
  if (!fromXMLString(b, e - b, text, len)) return false;
  int32_t n = items.nElement();
  if (n >= 2 && (items.order[n - 1] & 3) == int32_t(XMLElementType::Clear) &&
      (items.order[n - 2] & 3) == int32_t(XMLElementType::Text) &&
      items.clear[items.nClear - 1].open == kClearTags[kCommentRow].open) {
    JoinText(items, text, len);
  } else {
    AddText(items, text);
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
bool XMLParser::fromXMLString(size_t start, size_t len, char16_t*& out, size_t& outLen) {
  const char16_t* s = lpXML + start;
  if (FindUnit(s, 0, len, u'&') == len) {
    out = stringDup(*arena, s, len);
    outLen = len;
    return true;
  }
  char16_t* o = arena->AllocText(len);
  size_t k = 0;
  for (size_t i = 0; i < len;) {
    if (s[i] != u'&') {
      size_t amp = FindUnit(s, i, len, u'&');
      std::memcpy(o + k, s + i, (amp - i) * sizeof(char16_t));
      k += amp - i;
      i = amp;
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
  out = o;
  outLen = k;
  return true;
}

bool XMLParser::parseClearTag(Level& items, size_t row) {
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
  AddClear(items, stringDup(*arena, rest.data(), found), row, close);
  nIndex += found + Length(close);
  lpszText = nIndex;
  return true;
}

// "</name>" in content mode. A name that does not close this node stays
// pending and closes every open element up to the one it names.
bool XMLParser::ParseEndTag(Level& items, NodeData* node, const Token& open) {
  if (!maybeAddTxT(items, open.start)) return false;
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
  return true;
}

// "<name" or "<?name" in content mode: adds and parses the child. `closed`
// tells that a pending end tag closed this node as well.
bool XMLParser::ParseContentTag(Level& items, NodeData* node, const Token& open, int depth, bool& closed) {
  if (!maybeAddTxT(items, open.start)) return false;
  Token name = GetNextToken();
  if (name.type != Tok::Text) {
    SetFatal(XMLError::MissingTagName);
    return false;
  }
  if (depth >= XMLNode::kMaxDepth) {
    SetFatal(XMLError::TooDeep);
    return false;
  }
  NodeData* child = AddChild(items, node, name, open.type == Tok::DeclStart);
  if (!ParseXMLElement(child, depth + 1)) return false;
  closed = cbEndTag > 0;
  if (!closed) return true;
  if (!node->lpszName) {
    SetFatal(XMLError::UnmatchedEndTag);
    return false;
  }
  if (myTagCompare(node->lpszName, lpEndTag)) cbEndTag = 0;
  return true;
}

namespace {
enum AttributeMode { kExpectName, kHaveName, kHaveEquals };
}  // namespace

// One token inside a start tag. `done` reports that the tag closed the
// element ("/>"); otherwise a ">" leaves `mode` at -1 for content.
bool XMLParser::ParseAttributeToken(Level& items, NodeData* node, const Token& t, int& mode, Token& candidate,
                                    bool& done) {
  switch (mode) {
    case kExpectName:
      if (t.type == Tok::Text) {
        candidate = t;
        mode = kHaveName;
        return true;
      }
      if (t.type == Tok::Close) {
        mode = -1;
        lpszText = nIndex;
        return true;
      }
      if (t.type == Tok::ShortClose) {
        done = true;
        return true;
      }
      break;

    case kHaveName:
      if (t.type == Tok::Text) {
        AddAttribute(items, candidate.start, candidate.len, nullptr);
        candidate = t;
        return true;
      }
      if (t.type == Tok::Equals) {
        mode = kHaveEquals;
        return true;
      }
      if (t.type == Tok::Close || t.type == Tok::ShortClose) {
        done = t.type == Tok::ShortClose;
        if (node->isDeclaration) {
          if (candidate.len > 0 && lpXML[candidate.start + candidate.len - 1] == u'?') --candidate.len;
          // A declaration inside an element has no content.
          if (node->pParent && node->pParent->lpszName) done = true;
        }
        if (candidate.len > 0) AddAttribute(items, candidate.start, candidate.len, nullptr);
        if (!done) {
          mode = -1;
          lpszText = nIndex;
        }
        return true;
      }
      break;

    case kHaveEquals:
      if (t.type == Tok::Text || t.type == Tok::Quoted) {
        size_t start = t.start, len = t.len;
        if (node->isDeclaration && lpXML[start + len - 1] == u'?') --len;
        if (t.type == Tok::Quoted) ++start, len -= 2;
        char16_t* value = nullptr;
        size_t valueLen = 0;
        if (!fromXMLString(start, len, value, valueLen)) return false;
        AddAttribute(items, candidate.start, candidate.len, value);
        mode = kExpectName;
        return true;
      }
      break;
  }
  SetFatal(XMLError::UnexpectedToken);
  return false;
}

bool XMLParser::ParseXMLElement(NodeData* node, int depth) {
  Level& items = levels.At(depth);
  // Every way out, an exception included, hands the items to the node.
  struct Close {
    Level& items;
    NodeData* node;
    bool& outOfMemory;
    ~Close() {
      if (!items.MoveTo(node)) outOfMemory = true;
    }
  } close{items, node, outOfMemory};

  int mode = nFirst ? -1 : kExpectName;  // -1: content
  nFirst = false;
  Token candidate{};
  for (;;) {
    Token t;
    if (mode < 0) {
      if (!SkipContentText()) break;
      t = OpenToken(nIndex);
    } else {
      t = GetNextToken();
      if (t.type == Tok::End) break;
    }
    if (mode >= 0) {
      bool done = false;
      if (!ParseAttributeToken(items, node, t, mode, candidate, done)) return false;
      if (done) return true;
      continue;
    }
    switch (t.type) {
      case Tok::TagStart:
      case Tok::DeclStart: {
        bool closed = false;
        if (!ParseContentTag(items, node, t, depth, closed)) return false;
        if (closed) return true;
        break;
      }
      case Tok::EndTagStart:
        return ParseEndTag(items, node, t);
      case Tok::Clear:
        if (!maybeAddTxT(items, t.start) || !parseClearTag(items, t.clearRow)) return false;
        break;
      default:  // SkipContentText leaves only "<" tokens
        break;
    }
  }

  if (!node->isDeclaration && node->pParent) SetMissingEndTag();
  maybeAddTxT(items, nLen);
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
  XMLNode top(NewNode(nullptr, false, nullptr));
  ParseXMLElement(top.d, 0);
  if (outOfMemory) throw std::bad_alloc();

  NodeData* t = top.d;
  XMLNode result = top;
  if (t->nChild == 0) {
    if (!Failed()) error = XMLError::NoElements;
  } else if (t->nChild == 1 && t->nText == 0 && t->nClear == 0 && t->nAttribute == 0) {
    result = XMLNode(t->pChild[0]);
    AddRef(result.d);
  }
  if (Failed()) result = XMLNode();

  if (tag && *tag && !result.isEmpty() && !(result.d->lpszName && EqualsNoCase(result.d->lpszName, tag))) {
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
    if (error != XMLError::None) Locate(error == XMLError::MissingEndTag ? nIndexMissingEndTag : nIndex, *results);
  }
  return result;
}

XMLNode XMLNode::parseString(const char16_t* text, const char16_t* tag, XMLResults* results) noexcept {
  if (!text) {
    if (results) *results = {XMLError::NullText, 0, 0};
    return XMLNode();
  }
  // The per-thread arrays are not shared with a parse already running on
  // this thread (there is none unless a signal handler parses).
  LevelStack* levels = &tlsLevels;
  std::unique_ptr<LevelStack> own;
  if (levels->busy) levels = (own = std::make_unique<LevelStack>()).get();
  levels->busy = true;
  struct Done {
    LevelStack* levels;
    ~Done() {
      levels->busy = false;
      levels->Trim();
    }
  } done{levels};
  try {
    XMLParser parser(text, DocumentLength(text), *levels);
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
const char16_t* AttributeName(const AttributeItem& a) { return a.name; }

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
  const ClearItem& c = d->pClear[position];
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
