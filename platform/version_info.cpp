// Version records of native (ELF) and managed (PE) modules. Both readers
// work on the mapped file through one bounds-checked view, so a damaged or
// hostile file gives "no record", never a read outside the file.
#include "platform/version_info.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "platform/text.h"

namespace zop::platform {
namespace {

// A read-only mapping of a whole file.
class MappedFile {
 public:
  // On any failure (open, fstat, a file that is not regular or is empty, mmap) the object stays
  // empty with a null pointer and size 0. The descriptor is closed either way, since the mapping
  // outlives it.
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) m_p = static_cast<const uint8_t*>(p), m_n = static_cast<size_t>(st.st_size);
    }
    ::close(fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (m_p != nullptr) ::munmap(const_cast<uint8_t*>(m_p), m_n);
  }
  const uint8_t* data() const { return m_p; }
  size_t size() const { return m_n; }

 private:
  const uint8_t* m_p = nullptr;
  size_t m_n = 0;
};

// Bounds-checked reads of little- or big-endian integers.
struct Bytes {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool bBigEndian = false;

  // off <= n is tested first, so n - off cannot wrap. With n = 100, Has(90, 10) holds and Has(90,
  // 11) does not.
  bool Has(uint64_t off, uint64_t len) const { return off <= n && len <= n - off; }
  std::optional<uint64_t> Uint(uint64_t off, int nSize) const {
    if (!Has(off, static_cast<uint64_t>(nSize))) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < nSize; ++i) {
      // The most significant byte is shifted in first, so a little-endian read starts at the last
      // byte: 34 12 reads as 0x1234.
      const uint8_t b = p[off + (bBigEndian ? i : nSize - 1 - i)];
      v = (v << 8) | b;
    }
    return v;
  }
  std::optional<uint32_t> U16(uint64_t off) const {
    auto v = Uint(off, 2);
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
  }
  std::optional<uint32_t> U32(uint64_t off) const {
    auto v = Uint(off, 4);
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
  }
};

// "a.b.c.d" (or with commas); missing parts are 0, anything else stops.
std::array<uint16_t, 4> ParseVersionText(std::u16string_view s) {
  std::array<uint16_t, 4> v{};
  size_t nPart = 0;
  uint32_t nValue = 0;
  bool bDigits = false;
  for (char16_t c : s) {
    if (c >= u'0' && c <= u'9') {
      nValue = std::min<uint32_t>(nValue * 10 + (c - u'0'), 0xFFFF);
      bDigits = true;
    } else if ((c == u'.' || c == u',') && bDigits && nPart < 3) {
      v[nPart++] = static_cast<uint16_t>(nValue);
      nValue = 0;
      bDigits = false;
    } else if (c != u' ') {
      break;
    }
  }
  if (bDigits) v[nPart] = static_cast<uint16_t>(nValue);
  return v;
}

// ---- ELF: the ".zop_version" section ----

bool ParseNativeRecord(std::string_view body, VersionRecord& record) {
  constexpr std::string_view kMagic("ZOPVER1\0", 8);
  // After the 8-byte magic, which includes its NUL, the text ends at the next NUL. Lines with no
  // '=' or an empty key are skipped, and a later duplicate key replaces an earlier one.
  if (body.substr(0, kMagic.size()) != kMagic) return false;
  body.remove_prefix(kMagic.size());
  body = body.substr(0, body.find('\0'));
  while (!body.empty()) {
    const size_t nEnd = body.find('\n');
    const std::string_view line = body.substr(0, nEnd);
    body.remove_prefix(nEnd == std::string_view::npos ? body.size() : nEnd + 1);
    const size_t nEq = line.find('=');
    if (nEq == std::string_view::npos || nEq == 0) continue;
    record.strings[FromUtf8(line.substr(0, nEq))] = FromUtf8(line.substr(nEq + 1));
  }
  if (auto it = record.strings.find(u"FileVersion"); it != record.strings.end())
    record.fileVersion = ParseVersionText(it->second);
  if (auto it = record.strings.find(u"ProductVersion"); it != record.strings.end())
    record.productVersion = ParseVersionText(it->second);
  return true;
}

bool ReadElfRecord(const Bytes& file, VersionRecord& record) {
  Bytes b = file;
  // The caller guarantees 64 bytes. Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5
  // the byte order (1 little, 2 big).
  const uint8_t nClass = b.p[4];
  if ((nClass != 1 && nClass != 2) || (b.p[5] != 1 && b.p[5] != 2)) return false;
  b.bBigEndian = b.p[5] == 2;
  const bool b64 = nClass == 2;
  auto shoff = b64 ? b.Uint(0x28, 8) : b.Uint(0x20, 4);
  auto shentsize = b.U16(b64 ? 0x3A : 0x2E);
  auto shnum = b.U16(b64 ? 0x3C : 0x30);
  auto shstrndx = b.U16(b64 ? 0x3E : 0x32);
  // Entries shorter than the standard 64 or 40 bytes are refused, so every field read stays inside
  // its entry.
  if (!shoff || !shentsize || !shnum || !shstrndx || *shentsize < (b64 ? 64u : 40u)) return false;
  auto header = [&](uint64_t i) { return *shoff + i * *shentsize; };
  // Section fields: name, type, offset, size.
  auto field = [&](uint64_t i, int nWhich) -> std::optional<uint64_t> {
    static constexpr int kOff64[] = {0x00, 0x04, 0x18, 0x20};
    static constexpr int kOff32[] = {0x00, 0x04, 0x10, 0x14};
    // Name and type are 4 bytes in both classes, while offset and size are 8 bytes in 64-bit
    // files.
    const int nSize = (b64 && nWhich >= 2) ? 8 : 4;
    return b.Uint(header(i) + static_cast<uint64_t>(b64 ? kOff64[nWhich] : kOff32[nWhich]), nSize);
  };
  uint64_t nCount = *shnum;
  uint64_t nNames = *shstrndx;
  // Many sections: the real count and index live in section 0.
  if (nCount == 0) nCount = field(0, 3).value_or(0);
  if (nNames == 0xFFFF) nNames = b.U32(header(0) + (b64 ? 0x28 : 0x18)).value_or(0);
  // The count is bounded by how many entries the file has room for, which also bounds the loop:
  // with shentsize 64, a 6400-byte file allows at most 100.
  if (nCount > b.n / *shentsize || nNames >= nCount) return false;
  auto namesOff = field(nNames, 2);
  auto namesSize = field(nNames, 3);
  if (!namesOff || !namesSize || !b.Has(*namesOff, *namesSize)) return false;
  constexpr std::string_view kSection = ".zop_version";
  for (uint64_t i = 0; i < nCount; ++i) {
    auto name = field(i, 0);
    auto type = field(i, 1);
    auto off = field(i, 2);
    auto size = field(i, 3);
    if (!name || !type || !off || !size || *type == 8 /* no bits */ || *name >= *namesSize) continue;
    const std::string_view names(reinterpret_cast<const char*>(b.p + *namesOff), *namesSize);
    const std::string_view sectionName = names.substr(*name, names.find('\0', *name) - *name);
    if (sectionName != kSection || !b.Has(*off, *size)) continue;
    // The first section with this name decides the result, even when its magic does not match.
    return ParseNativeRecord(std::string_view(reinterpret_cast<const char*>(b.p + *off), *size), record);
  }
  return false;
}

// ---- PE: the RT_VERSION resource ----

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;

struct PeImage {
  Bytes b;
  uint64_t nSections = 0;
  uint64_t nSectionTable = 0;

  // File offset of an address inside the image, with the bytes available.
  std::optional<uint64_t> OffsetOf(uint32_t nRva, uint32_t nLength) const {
    for (uint64_t i = 0; i < nSections; ++i) {
      // Each section entry is 40 bytes, with the virtual size, virtual address, raw size and raw
      // file offset at 8, 12, 16 and 20.
      const uint64_t s = nSectionTable + i * 40;
      auto vsize = b.U32(s + 8), vaddr = b.U32(s + 12), rawSize = b.U32(s + 16), rawPtr = b.U32(s + 20);
      if (!vsize || !vaddr || !rawSize || !rawPtr) return std::nullopt;
      const uint64_t nSpan = std::max(*vsize, *rawSize);
      // An address belongs to a section within the larger of its sizes, but the requested bytes
      // must lie in the raw data and in the file. Virtual address 0x2000 and nRva 0x2100 give the
      // raw offset + 0x100.
      if (nRva < *vaddr || nRva - *vaddr >= nSpan) continue;
      const uint64_t nInside = nRva - *vaddr;
      if (nInside + nLength > *rawSize || !b.Has(*rawPtr + nInside, nLength)) return std::nullopt;
      return *rawPtr + nInside;
    }
    return std::nullopt;
  }
};

// The first entry of a resource directory level, or the one with the id.
std::optional<uint32_t> ResourceEntry(const Bytes& b, uint64_t nBase, uint64_t nDir, std::optional<uint32_t> id) {
  // The 16-byte header holds the named and id counts at 12 and 14, followed by 8-byte entries.
  // When an id is given, named entries (high bit set) never match.
  auto named = b.U16(nBase + nDir + 12), ids = b.U16(nBase + nDir + 14);
  if (!named || !ids) return std::nullopt;
  for (uint32_t i = 0; i < *named + *ids; ++i) {
    const uint64_t e = nBase + nDir + 16 + uint64_t{i} * 8;
    auto name = b.U32(e), target = b.U32(e + 4);
    if (!name || !target) return std::nullopt;
    if (!id || (!(*name & 0x80000000u) && *name == *id)) return *target;
  }
  return std::nullopt;
}

// nAfter ends up just past the NUL, or wherever reading stopped. nEnd must lie inside the file,
// since each read is used without a test.
std::u16string TextAt(const Bytes& b, uint64_t off, uint64_t nEnd, uint64_t& nAfter) {
  std::u16string s;
  uint64_t i = off;
  for (; i + 2 <= nEnd; i += 2) {
    const auto c = static_cast<char16_t>(*b.U16(i));
    if (c == 0) {
      i += 2;
      break;
    }
    s += c;
  }
  nAfter = i;
  return s;
}

// 13 rounds up to 16, and 16 stays 16.
uint64_t Align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

struct Block {
  std::u16string key;
  uint64_t nValue = 0, nValueBytes = 0, nChildren = 0, nEnd = 0;
  bool bText = false;
};

// One block of the version resource: length, value length, type, key,
// value, children, each aligned to 4 bytes.
std::optional<Block> ReadBlock(const Bytes& b, uint64_t off, uint64_t nLimit) {
  auto length = b.U16(off), valueLength = b.U16(off + 2), type = b.U16(off + 4);
  // The length covers the whole block, so fewer than 6 bytes cannot hold the header, and a block
  // may not run past its limit.
  if (!length || !valueLength || !type || *length < 6 || off + *length > nLimit) return std::nullopt;
  Block blk;
  blk.nEnd = off + *length;
  uint64_t nAfterKey = 0;
  blk.key = TextAt(b, off + 6, blk.nEnd, nAfterKey);
  blk.bText = *type == 1;
  blk.nValue = Align4(nAfterKey);
  // Text value lengths count UTF-16 units. Example: with off a multiple of 4, the key
  // "VS_VERSION_INFO" plus its NUL ends at off + 38, the value starts at off + 40, and a 52-byte
  // value puts the children at off + 92.
  blk.nValueBytes = blk.bText ? uint64_t{*valueLength} * 2 : *valueLength;
  if (blk.nValue > blk.nEnd) blk.nValue = blk.nEnd;
  blk.nValueBytes = std::min(blk.nValueBytes, blk.nEnd - blk.nValue);
  blk.nChildren = Align4(blk.nValue + blk.nValueBytes);
  return blk;
}

template <typename Visit>
void ForEachChild(const Bytes& b, const Block& parent, Visit visit) {
  // Every child is at least 6 bytes long, so off always advances; the first unreadable child ends
  // the walk.
  for (uint64_t off = parent.nChildren; off + 6 <= parent.nEnd;) {
    auto child = ReadBlock(b, off, parent.nEnd);
    if (!child) return;
    visit(*child);
    off = Align4(child->nEnd);
  }
}

bool ParseVersionResource(const Bytes& b, uint64_t off, uint64_t nSize, VersionRecord& record) {
  auto root = ReadBlock(b, off, off + nSize);
  if (!root || root->key != u"VS_VERSION_INFO") return false;
  // Each version takes two 32-bit words, and their halves give the parts: 0x00010002 and
  // 0x00030004 give 1.2.3.4. Without this signature the record still succeeds, with strings only.
  if (root->nValueBytes >= 52 && b.U32(root->nValue) == kFixedSignature) {
    auto word = [&](uint64_t at) { return b.U32(root->nValue + at).value_or(0); };
    const uint32_t fileMS = word(8), fileLS = word(12), prodMS = word(16), prodLS = word(20);
    record.fileVersion = {uint16_t(fileMS >> 16), uint16_t(fileMS), uint16_t(fileLS >> 16), uint16_t(fileLS)};
    record.productVersion = {uint16_t(prodMS >> 16), uint16_t(prodMS), uint16_t(prodLS >> 16), uint16_t(prodLS)};
  }
  ForEachChild(b, *root, [&](const Block& info) {
    if (info.key != u"StringFileInfo") return;
    ForEachChild(b, info, [&](const Block& table) {
      ForEachChild(b, table, [&](const Block& item) {
        uint64_t nAfter = 0;
        record.strings.emplace(item.key, TextAt(b, item.nValue, item.nValue + item.nValueBytes, nAfter));
      });
    });
  });
  return true;
}

bool ReadPeRecord(const Bytes& b, VersionRecord& record) {
  // 0x3C holds the offset of the "PE\0\0" signature. The COFF header follows it, with the section
  // count at +2 and the optional header's size at +16.
  auto lfanew = b.U32(0x3C);
  if (!lfanew || b.U32(*lfanew) != 0x00004550u) return false;
  const uint64_t coff = *lfanew + 4;
  auto nSections = b.U16(coff + 2), nOptSize = b.U16(coff + 16);
  const uint64_t opt = coff + 20;
  auto magic = b.U16(opt);
  if (!nSections || !nOptSize || !magic || (*magic != 0x10B && *magic != 0x20B)) return false;
  const bool bPlus = *magic == 0x20B;
  auto nDirs = b.U32(opt + (bPlus ? 108 : 92));
  if (!nDirs || *nDirs < 3) return false;
  // Resources are data directory 2 and each directory is 8 bytes, so at least 3 are needed; PE32+
  // fields sit 16 bytes further on.
  const uint64_t dir = opt + (bPlus ? 112 : 96) + 2 * 8;
  auto rsrcRva = b.U32(dir), rsrcSize = b.U32(dir + 4);
  if (!rsrcRva || !rsrcSize || *rsrcSize < 16) return false;
  PeImage pe{b, *nSections, opt + *nOptSize};
  auto base = pe.OffsetOf(*rsrcRva, 16);
  if (!base) return false;
  // Type, name, language: the version type, then the first of each.
  auto level1 = ResourceEntry(b, *base, 0, kRtVersion);
  // The type and name entries must lead to subdirectories, and the language entry must lead to a
  // data entry that holds the address and size.
  if (!level1 || !(*level1 & 0x80000000u)) return false;
  auto level2 = ResourceEntry(b, *base, *level1 & 0x7FFFFFFFu, std::nullopt);
  if (!level2 || !(*level2 & 0x80000000u)) return false;
  auto level3 = ResourceEntry(b, *base, *level2 & 0x7FFFFFFFu, std::nullopt);
  if (!level3 || (*level3 & 0x80000000u)) return false;
  auto dataRva = b.U32(*base + *level3), dataSize = b.U32(*base + *level3 + 4);
  if (!dataRva || !dataSize) return false;
  auto data = pe.OffsetOf(*dataRva, *dataSize);
  return data && ParseVersionResource(b, *data, *dataSize, record);
}

}  // namespace

bool ReadVersionRecord(const std::u16string& strPath, VersionRecord& record) {
  // A file that cannot be mapped has size 0 and fails the 64-byte check, which also covers every
  // fixed header field read directly.
  const MappedFile file(ToUtf8(strPath));
  const Bytes b{file.data(), file.size(), false};
  if (b.n < 64) return false;
  // Parsing into a local leaves the caller's record untouched on failure.
  VersionRecord found;
  bool bFound = false;
  if (b.p[0] == 0x7F && b.p[1] == 'E' && b.p[2] == 'L' && b.p[3] == 'F')
    bFound = ReadElfRecord(b, found);
  else if (b.p[0] == 'M' && b.p[1] == 'Z')
    bFound = ReadPeRecord(b, found);
  if (bFound) record = std::move(found);
  return bFound;
}

}  // namespace zop::platform
