/*
 * Checks detached Ed25519 signatures over the exact bytes of a document, and produces lower-case
 * hexadecimal SHA-256 digests, all through OpenSSL's EVP interface. TrustedKeys keeps the parsed
 * public keys behind a pointer to Impl: AddPem fills it and Verify tries each key in turn.
 * DecodeSignature turns a ".sig" body into the 64 bytes that Verify requires. The signing helpers
 * make the reverse path, SignEd25519 followed by EncodeBase64, whose output DecodeSignature and
 * Verify accept again.
 */
#include "update/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

namespace zop::update {
namespace {

// Deleters for unique_ptr, so that every OpenSSL object is freed on each early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr size_t kSignatureBytes = 64;
constexpr char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kPemEnd[] = "-----END PUBLIC KEY-----";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (!IsBlank(c)) compact += c;
  }
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, so 88 characters need room for 66
  // bytes.
  std::string out(compact.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t padding = 0;
  // A 64-byte signature encodes to 88 characters ending in "==". Decoding them yields 66 bytes,
  // and removing the 2 padding bytes leaves the 64.
  if (compact.ends_with("=="))
    padding = 2;
  else if (compact.ends_with("="))
    padding = 1;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

struct TrustedKeys::Impl {
  std::vector<UniquePkey> keys;
};

TrustedKeys::TrustedKeys() : m_pImpl(std::make_unique<Impl>()) {}
TrustedKeys::~TrustedKeys() = default;
// The moves are defaulted, so a moved-from object has a null m_pImpl; this is why Count and Verify
// check it.
TrustedKeys::TrustedKeys(TrustedKeys&&) noexcept = default;
TrustedKeys& TrustedKeys::operator=(TrustedKeys&&) noexcept = default;

size_t TrustedKeys::AddPem(std::string_view pem) {
  size_t added = 0;
  // Block by block, so that one damaged block does not hide the others.
  for (size_t at = pem.find(kPemBegin); at != std::string_view::npos; at = pem.find(kPemBegin, at + 1)) {
    const size_t end = pem.find(kPemEnd, at);
    // If there is no END marker after this BEGIN, there is none after any later BEGIN either, so
    // the loop stops.
    if (end == std::string_view::npos) break;
    // The block includes the END marker; sizeof counts the array's terminating zero, hence the
    // minus 1.
    const std::string_view block = pem.substr(at, end + sizeof kPemEnd - 1 - at);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) continue;
    UniquePkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Keys of any other type, such as RSA, are parsed but then dropped.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) continue;
    m_pImpl->keys.push_back(std::move(key));
    ++added;
  }
  return added;
}

size_t TrustedKeys::Count() const { return m_pImpl ? m_pImpl->keys.size() : 0; }

bool TrustedKeys::Verify(std::string_view document, std::string_view signature) const {
  // A signature of the wrong length, or a set with no keys, is refused without trying anything.
  if (signature.size() != kSignatureBytes || !m_pImpl) return false;
  for (const UniquePkey& key : m_pImpl->keys) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null message digest and the one-shot
    // EVP_DigestVerify. A fresh context is made for each key.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(document.data()), document.size()) == 1) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> DecodeSignature(std::string_view body) {
  // Taking a 64-byte body as raw bytes loses nothing, because 64 characters of Base64 decode to
  // only 48 bytes, which could never be a signature.
  if (body.size() == kSignatureBytes) return std::string(body);
  std::optional<std::string> decoded = DecodeBase64(body);
  if (!decoded || decoded->size() != kSignatureBytes) return std::nullopt;
  return decoded;
}

namespace {

std::string Hex(const unsigned char* p, unsigned n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The high nibble comes first, so byte 0xA5 gives "a5".
  for (unsigned i = 0; i < n; ++i) out += kHex[p[i] >> 4], out += kHex[p[i] & 0xF];
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // An empty string on failure; otherwise SHA-256 gives 64 characters.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return Hex(md, n);
}

std::optional<std::string> FileSha256Hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  char buffer[65536];
  // The last, partial read fails but still has gcount above 0, so it is hashed too; the loop ends
  // when nothing more is read.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount())) != 1) return std::nullopt;
  }
  // bad() distinguishes a read error from the ordinary end of the file.
  if (in.bad()) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return std::nullopt;
  return Hex(md, n);
}

std::optional<std::string> NormaliseSha256(std::u16string_view text) {
  while (!text.empty() && IsBlank(static_cast<char>(text.front() < 0x80 ? text.front() : 'x'))) text.remove_prefix(1);
  while (!text.empty() && IsBlank(static_cast<char>(text.back() < 0x80 ? text.back() : 'x'))) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (char16_t c : text) {
    if (c >= u'0' && c <= u'9')
      out += static_cast<char>(c);
    else if (c >= u'a' && c <= u'f')
      out += static_cast<char>(c);
    else if (c >= u'A' && c <= u'F')
      out += static_cast<char>(c - u'A' + u'a');
    else
      return std::nullopt;
  }
  return out;
}

namespace {

// The private key is written as unencrypted PKCS#8 and the public key as SubjectPublicKeyInfo. An
// empty string is returned on failure.
std::string PemOf(EVP_PKEY* key, bool bPrivate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  const int ok = bPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                          : PEM_write_bio_PUBKEY(bio.get(), key);
  if (ok != 1) return {};
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  // The text is copied out while the BIO still owns the memory it points into.
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::optional<KeyPairPem> GenerateEd25519KeyPair() {
  UniquePkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::nullopt;
  KeyPairPem pair{PemOf(key.get(), true), PemOf(key.get(), false)};
  // A pair is returned only when both PEM texts could be written.
  if (pair.privatePem.empty() || pair.publicPem.empty()) return std::nullopt;
  return pair;
}

std::optional<std::string> SignEd25519(std::string_view privatePem, std::string_view bytes) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
  if (!bio) return std::nullopt;
  UniquePkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A private key of any other type is refused rather than used for signing.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  std::string signature(kSignatureBytes, '\0');
  size_t n = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &n,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      n != kSignatureBytes) {
    return std::nullopt;
  }
  return signature;
}

std::string EncodeBase64(std::string_view bytes) {
  // The extra byte holds the terminating zero that EVP_EncodeBlock writes, and the resize drops it
  // again; for example, 64 bytes give a buffer of 89 and a result of 88.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace zop::update
