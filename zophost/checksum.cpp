/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and writes them as lower-case
 * hexadecimal. Both entry points get a context from NewContext, feed bytes with EVP_DigestUpdate
 * and pass the context to Finish. Finish writes two hex characters per digest byte, 64 in all for
 * SHA-256. The unique_ptr frees the context on every return.
 */
#include "zophost/checksum.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

namespace zop::zophost {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext NewContext() {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return ctx;
}

std::string Finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Sha256Hex(const std::string& strBytes) {
  DigestContext ctx = NewContext();
  EVP_DigestUpdate(ctx.get(), strBytes.data(), strBytes.size());
  return Finish(ctx.get());
}

std::string FileSha256(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  // An unreadable file gives "", which never equals the 64-character hash of an empty file.
  if (!in) return {};
  DigestContext ctx = NewContext();
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last, short read still hashes its gcount() bytes.
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  return Finish(ctx.get());
}

}  // namespace zop::zophost
