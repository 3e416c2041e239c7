#include "platform/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/errors.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/write_all.h"

namespace zop::platform::registry_store {
namespace {

constexpr const char* kHeader = "# zop registry values 1";
// Larger values files are not read: no key of ours comes near this.
constexpr off_t kMaxValuesFile = 64 * 1024 * 1024;

struct TypeName {
  uint32_t nType;
  const char* pName;
};
constexpr TypeName kTypeNames[] = {
    {0, "REG_NONE"},  {1, "REG_SZ"},       {2, "REG_EXPAND_SZ"}, {3, "REG_BINARY"},
    {4, "REG_DWORD"}, {7, "REG_MULTI_SZ"}, {11, "REG_QWORD"},
};

const char kHex[] = "0123456789abcdef";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexNumber(std::string_view s, uint64_t& n) {
  if (s.empty() || s.size() > 16) return false;
  n = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    n = (n << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

// The writer puts each line straight into the file text: room for the
// longest form of the line is made first, then every character is a single
// store through a pointer (the Put functions return the end).
char* PutText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* PutHex(char* p, std::string_view prefix, unsigned n, int nDigits) {
  p = PutText(p, prefix);
  for (int i = nDigits - 1; i >= 0; --i) *p++ = kHex[(n >> (4 * i)) & 0xF];
  return p;
}

// A quoted text: printable characters as UTF-8, the rest as escapes, so any
// sequence of UTF-16 units (lone surrogates included) survives. A unit takes
// at most 6 bytes ("\uHHHH").
constexpr size_t kMaxQuotedUnit = 6;
bool IsPlainAscii(char16_t c) { return c >= 0x20 && c < 0x7F && c != u'\\' && c != u'"'; }

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One unit that is not plain ASCII, with the unit after it (0 at the end) for
// a surrogate pair; nUsed tells whether the pair was taken.
char* PutSpecial(char* p, char16_t c, char16_t next, size_t& nUsed) {
  nUsed = 1;
  switch (c) {
    case u'\\':
      return PutText(p, "\\\\");
    case u'"':
      return PutText(p, "\\\"");
    case u'\t':
      return PutText(p, "\\t");
    case u'\n':
      return PutText(p, "\\n");
    case u'\r':
      return PutText(p, "\\r");
    case 0:
      return PutText(p, "\\0");
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return PutHex(p, "\\x", c, 2);
  if (IsHighSurrogate(c) && IsLowSurrogate(next)) {
    nUsed = 2;
    return EncodeUtf8(p, 0x10000 + ((char32_t{c} - 0xD800) << 10) + (char32_t{next} - 0xDC00));
  }
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) return PutHex(p, "\\u", c, 4);
  return EncodeUtf8(p, c);
}

// The UTF-16 units of string data, read in place from its little-endian bytes.
struct StoredUnits {
  const uint8_t* p;
  size_t n;
  size_t size() const { return n; }
  const void* data() const { return p; }
  char16_t operator[](size_t i) const { return static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)); }
};

// Copies the leading plain ASCII units of a text to out, eight at a time,
// and tells how many it took (a multiple of eight; none without SSE2, whose
// machines are all little-endian like the stored data).
size_t PutPlainBlocks(char* out, const void* pUnits, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi16(0x20 - 1), above = _mm_set1_epi16(0x7F);
  const __m128i quote = _mm_set1_epi16('"'), backslash = _mm_set1_epi16('\\');
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const char*>(pUnits) + 2 * i));
    // Signed compares: units from 0x8000 up are negative and so not plain.
    const __m128i inRange = _mm_and_si128(_mm_cmpgt_epi16(v, below), _mm_cmplt_epi16(v, above));
    const __m128i escaped = _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash));
    if (_mm_movemask_epi8(_mm_andnot_si128(escaped, inRange)) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
  }
#else
  (void)out, (void)pUnits, (void)n;
#endif
  return i;
}

// Units is a name (std::u16string) or StoredUnits: data is quoted where it
// lies, without a converted copy.
template <typename Units>
char* PutQuoted(char* p, const Units& s) {
  *p++ = '"';
  size_t i = PutPlainBlocks(p, s.data(), s.size());
  p += i;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (IsPlainAscii(c)) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    size_t nUsed = 1;
    p = PutSpecial(p, c, i + 1 < s.size() ? s[i + 1] : char16_t{0}, nUsed);
    i += nUsed;
  }
  *p++ = '"';
  return p;
}

// Reads a quoted text at the start of s and removes it from s.
bool TakeQuoted(std::string_view& s, std::u16string& out) {
  if (s.empty() || s[0] != '"') return false;
  out.clear();
  size_t i = 1;
  std::string run;  // plain UTF-8 waiting to be converted
  auto flush = [&]() -> bool {
    if (run.empty()) return true;
    std::u16string part = FromUtf8(run);
    if (ToUtf8(part) != run) return false;  // invalid UTF-8: damaged line
    out += part;
    run.clear();
    return true;
  };
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') {
      if (!flush()) return false;
      s.remove_prefix(i);
      return true;
    }
    if (c != '\\') {
      run += c;
      continue;
    }
    if (i >= s.size() || !flush()) return false;
    const char e = s[i++];
    uint64_t n = 0;
    switch (e) {
      case '\\':
        out += u'\\';
        break;
      case '"':
        out += u'"';
        break;
      case 't':
        out += u'\t';
        break;
      case 'n':
        out += u'\n';
        break;
      case 'r':
        out += u'\r';
        break;
      case '0':
        out += char16_t{0};
        break;
      case 'x':
      case 'u': {
        const size_t nDigits = e == 'x' ? 2 : 4;
        if (i + nDigits > s.size() || !ParseHexNumber(s.substr(i, nDigits), n)) return false;
        out += static_cast<char16_t>(n);
        i += nDigits;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

char* PutType(char* p, uint32_t nType) {
  for (const auto& t : kTypeNames)
    if (t.nType == nType) return PutText(p, t.pName);
  return std::to_chars(p, p + 10, nType).ptr;
}

bool TextToType(std::string_view s, uint32_t& nType) {
  for (const auto& t : kTypeNames)
    if (s == t.pName) return nType = t.nType, true;
  if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const uint64_t n = std::strtoull(std::string(s).c_str(), nullptr, 10);
  if (n > 0xFFFFFFFFu) return false;
  nType = static_cast<uint32_t>(n);
  return true;
}

uint64_t LittleEndian(std::span<const uint8_t> d) {
  uint64_t n = 0;
  for (size_t i = d.size(); i-- > 0;) n = (n << 8) | d[i];
  return n;
}

std::vector<uint8_t> LittleEndianBytes(uint64_t n, size_t nSize) {
  std::vector<uint8_t> d(nSize);
  for (size_t i = 0; i < nSize; ++i) d[i] = static_cast<uint8_t>(n >> (8 * i));
  return d;
}

bool IsStringType(uint32_t nType) { return nType == 1 || nType == 2 || nType == 7; }

// Data in the most readable form that keeps its bytes exactly.
char* PutData(char* p, const ValueView& v) {
  if (v.nType == 4 && v.data.size() == 4) return PutHex(p, "dword:", static_cast<unsigned>(LittleEndian(v.data)), 8);
  if (v.nType == 11 && v.data.size() == 8) {
    const uint64_t n = LittleEndian(v.data);
    p = PutHex(p, "qword:", static_cast<unsigned>(n >> 32), 8);
    return PutHex(p, "", static_cast<unsigned>(n), 8);
  }
  if (IsStringType(v.nType) && v.data.size() % 2 == 0) {
    return PutQuoted(PutText(p, "str:"), StoredUnits{v.data.data(), v.data.size() / 2});
  }
  p = PutText(p, "hex:");
  for (uint8_t b : v.data) *p++ = kHex[b >> 4], *p++ = kHex[b & 0xF];
  return p;
}

// The longest a value's line can be: names and string data quoted at the
// longest, hex data at 2 bytes a byte, plus the type and the separators.
size_t MaxLineSize(const ValueView& v) { return kMaxQuotedUnit * v.name.size() + 3 * v.data.size() + 48; }

// Near the size of a line whose texts are plain ASCII, the usual case.
size_t LineSizeGuess(const ValueView& v) {
  const bool bText = IsStringType(v.nType) && v.data.size() % 2 == 0;
  return v.name.size() + (bText ? v.data.size() / 2 : 2 * v.data.size()) + 40;
}

// The file text goes out in blocks: Room makes space for the longest form of
// a line before it is written (handing a full block to the sink first), so
// the writing itself checks nothing and no copy of the whole text is built.
// A block is small enough to come from the heap, where it costs no fresh
// pages as a megabyte-sized text would at every write.
constexpr size_t kBlockSize = 64 * 1024;

template <typename Sink>
class BlockWriter {
 public:
  explicit BlockWriter(Sink& sink) : m_sink(sink), m_block(kBlockSize) {}
  char* Room(size_t n) {
    if (m_nUsed + n > m_block.size()) {
      Flush();
      if (n > m_block.size()) m_block.resize(n);  // one line longer than a block
    }
    return m_block.data() + m_nUsed;
  }
  void Used(const char* pEnd) { m_nUsed = static_cast<size_t>(pEnd - m_block.data()); }
  // False once the sink failed.
  bool Flush() {
    if (m_nUsed > 0 && m_bOk) m_bOk = m_sink(m_block.data(), m_nUsed);
    m_nUsed = 0;
    return m_bOk;
  }

 private:
  Sink& m_sink;
  std::vector<char> m_block;
  size_t m_nUsed = 0;
  bool m_bOk = true;
};

bool TextToData(std::string_view s, std::vector<uint8_t>& data) {
  uint64_t n = 0;
  if (s.starts_with("dword:")) {
    if (s.size() != 14 || !ParseHexNumber(s.substr(6), n)) return false;
    data = LittleEndianBytes(n, 4);
    return true;
  }
  if (s.starts_with("qword:")) {
    if (s.size() != 22 || !ParseHexNumber(s.substr(6), n)) return false;
    data = LittleEndianBytes(n, 8);
    return true;
  }
  if (s.starts_with("str:")) {
    s.remove_prefix(4);
    std::u16string text;
    if (!TakeQuoted(s, text) || !s.empty()) return false;
    data.clear();
    for (char16_t c : text) data.push_back(static_cast<uint8_t>(c)), data.push_back(static_cast<uint8_t>(c >> 8));
    return true;
  }
  if (s.starts_with("hex:")) {
    s.remove_prefix(4);
    if (s.size() % 2 != 0) return false;
    data.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
      const int hi = HexDigit(s[i]);
      const int lo = HexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      data.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
  }
  return false;
}

// One line: "name" TAB type TAB data.
bool ParseLine(std::string_view line, Value& v) {
  if (!TakeQuoted(line, v.name)) return false;
  if (line.empty() || line[0] != '\t') return false;
  line.remove_prefix(1);
  const size_t nTab = line.find('\t');
  if (nTab == std::string_view::npos || !TextToType(line.substr(0, nTab), v.nType)) return false;
  return TextToData(line.substr(nTab + 1), v.data);
}

// Indexes of the values in name order without regard to case (the order of
// CompareNoCase); equal names keep their order. Each name is folded once, not
// in every comparison, and a name with nothing to fold (a number, say) is
// compared where it lies.
std::vector<uint32_t> NameOrder(std::span<const ValueView> values) {
  size_t nUnits = 0;
  for (const ValueView& v : values) nUnits += v.name.size();
  std::u16string folded;
  folded.reserve(nUnits);  // never reallocates below, so the views stay valid
  std::vector<std::pair<std::u16string_view, uint32_t>> keys;
  keys.reserve(values.size());
  for (uint32_t i = 0; i < values.size(); ++i) {
    const std::u16string_view name = values[i].name;
    size_t k = 0;
    while (k < name.size() && UpperOf(name[k]) == name[k]) ++k;
    if (k == name.size()) {
      keys.emplace_back(name, i);
      continue;
    }
    const size_t at = folded.size();
    folded += name;
    for (size_t j = at + k; j < folded.size(); ++j) folded[j] = UpperOf(folded[j]);
    keys.emplace_back(std::u16string_view(folded).substr(at, name.size()), i);
  }
  // The index breaks ties, so the plain sort keeps equal names in order.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (const auto& key : keys) order.push_back(key.second);
  return order;
}

int32_t ErrnoError() { return static_cast<int32_t>(SetLastErrorFromErrno()); }

std::string UniqueSuffix() {
  static std::atomic<uint64_t> nCounter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(GetCurrentThreadId()) + "-" +
         std::to_string(nCounter.fetch_add(1));
}

int32_t RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : ErrnoError();
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : ErrnoError();
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return ErrnoError();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names)
    if (const int32_t r = RemoveAll(path + "/" + n); r != 0) return r;
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : ErrnoError();
}

}  // namespace

std::string EncodeKeyName(std::u16string_view name) {
  const std::string utf8 = ToUtf8(name);
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    char escape[3];
    if (c == '%' || c == '/' || (c == '.' && i == 0))
      out.append(escape, PutHex(escape, "%", static_cast<unsigned char>(c), 2));
    else
      out += c;
  }
  return out;
}

std::u16string DecodeKeyName(std::string_view folder) {
  std::string utf8;
  for (size_t i = 0; i < folder.size(); ++i) {
    uint64_t n = 0;
    if (folder[i] == '%' && i + 2 < folder.size() && ParseHexNumber(folder.substr(i + 1, 2), n)) {
      utf8 += static_cast<char>(n);
      i += 2;
    } else {
      utf8 += folder[i];
    }
  }
  return FromUtf8(utf8);
}

std::vector<std::string> ListSubKeys(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    bool bDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      bDir = ::stat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (bDir) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

std::vector<ValueView> ViewsOf(const std::vector<Value>& values) {
  std::vector<ValueView> views;
  views.reserve(values.size());
  for (const Value& v : values) views.push_back({v.name, v.nType, v.data});
  return views;
}

std::string FormatValues(const std::vector<Value>& values) { return FormatValues(ViewsOf(values)); }

namespace {

// The header and a line per value, in name order; sink(pData, nSize) takes
// each block and answers false when it cannot.
template <typename Sink>
bool PutValues(std::span<const ValueView> values, Sink sink) {
  BlockWriter<Sink> out(sink);
  const std::string_view header = kHeader;
  char* p = PutText(out.Room(header.size() + 1), header);
  *p++ = '\n';
  out.Used(p);
  for (const uint32_t i : NameOrder(values)) {
    const ValueView& v = values[i];
    p = PutQuoted(out.Room(MaxLineSize(v)), v.name);
    *p++ = '\t';
    p = PutType(p, v.nType);
    *p++ = '\t';
    p = PutData(p, v);
    *p++ = '\n';
    out.Used(p);
  }
  return out.Flush();
}

}  // namespace

std::string FormatValues(std::span<const ValueView> values) {
  size_t nGuess = std::strlen(kHeader) + 1;
  for (const ValueView& v : values) nGuess += LineSizeGuess(v);
  std::string text;
  text.reserve(nGuess);
  PutValues(values, [&text](const char* pData, size_t nSize) { return text.append(pData, nSize), true; });
  return text;
}

std::vector<Value> ParseValues(std::string_view text) {
  std::vector<Value> lines;
  while (!text.empty()) {
    const size_t nEnd = text.find('\n');
    std::string_view line = text.substr(0, nEnd);
    text.remove_prefix(nEnd == std::string_view::npos ? text.size() : nEnd + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    Value v;
    if (ParseLine(line, v)) lines.push_back(std::move(v));
  }
  // Equal names keep their order, so a name given twice (a hand edit) keeps
  // its first line.
  std::vector<Value> values;
  values.reserve(lines.size());
  for (const uint32_t i : NameOrder(ViewsOf(lines))) {
    if (!values.empty() && EqualsNoCase(values.back().name, lines[i].name)) continue;
    values.push_back(std::move(lines[i]));
  }
  return values;
}

int32_t LoadValues(const std::string& folder, std::vector<Value>& values) {
  values.clear();
  const int fd = ::open((folder + "/" + kValuesFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : ErrnoError();
  std::string text;
  int32_t nError = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    nError = ErrnoError();
  } else if (st.st_size > kMaxValuesFile) {
    nError = ERROR_NOT_ENOUGH_MEMORY;
  } else if (S_ISREG(st.st_mode)) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) nError = ErrnoError();
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (nError == 0) values = ParseValues(text);
  return nError;
}

int32_t WriteValues(const std::string& folder, const std::vector<Value>& values) {
  return WriteValues(folder, ViewsOf(values));
}

int32_t WriteValues(const std::string& folder, std::span<const ValueView> values) {
  const std::string target = folder + "/" + kValuesFile;
  if (values.empty()) return ::unlink(target.c_str()) == 0 || errno == ENOENT ? 0 : ErrnoError();
  const std::string temp = target + ".tmp-" + UniqueSuffix();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOENT ? ERROR_KEY_DELETED : ErrnoError();
  // The data must be on disk before the rename can be: otherwise a crash
  // could leave the name pointing at a file without its contents. fdatasync
  // covers the size too; the times it skips are not needed to read the file.
  // The folder is not synced: after a crash it names the old file or the new
  // one, each complete, and a lost replacement is only an older list.
  const bool bWritten =
      PutValues(values, [fd](const char* pData, size_t nSize) { return WriteAll(fd, pData, nSize); }) &&
      ::fdatasync(fd) == 0;
  const int32_t nError = bWritten ? 0 : ErrnoError();
  ::close(fd);
  if (bWritten && ::rename(temp.c_str(), target.c_str()) == 0) return 0;
  const int32_t nRename = bWritten ? ErrnoError() : nError;
  ::unlink(temp.c_str());
  return nRename;
}

int32_t EnsureFolder(const std::string& folder) {
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != '/') continue;
    const std::string part = folder.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError();
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return ErrnoError();
  return S_ISDIR(st.st_mode) ? 0 : static_cast<int32_t>(ERROR_PATH_NOT_FOUND);
}

int32_t EmptyKeyFolder(const std::string& folder) {
  for (const auto& child : ListSubKeys(folder))
    if (const int32_t r = RemoveAll(folder + "/" + child); r != 0) return r;
  return WriteValues(folder, std::span<const ValueView>());
}

int32_t RemoveKeyFolder(const std::string& folder, const std::string& hiveFolder) {
  const std::string trash = hiveFolder + "/.deleted-" + UniqueSuffix();
  if (::rename(folder.c_str(), trash.c_str()) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoError();
  return RemoveAll(trash);
}

HiveLock::HiveLock(const std::string& hiveFolder) {
  m_fd = ::open((hiveFolder + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    m_nError = ErrnoError();
    return;
  }
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    m_nError = ErrnoError();
    ::close(m_fd);
    m_fd = -1;
    return;
  }
}

HiveLock::~HiveLock() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace zop::platform::registry_store
