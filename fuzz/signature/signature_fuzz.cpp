// libFuzzer entry for the update run's trust checks. The first byte picks
// the path, the rest is its input:
//   0  a ".sig" body (2-byte little-endian length, then that many bytes) and
//      a document: decoded and verified against one fixed key; only the one
//      document that key signed may pass.
//   1  a digest text from a document: normalised or refused.
//   2  PEM text for the trusted keys.
//   3  an update document: its serial and expiry against a last serial of 5
//      and a fixed time; a document refused by either must not pass.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/text.h"
#include "update/document_checks.h"
#include "update/signature.h"
#include "update/update_document.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "signature_fuzz: %s\n", what);
    std::abort();
  }
}

constexpr char kSignedDocument[] = "<VOzereZuvaderaUpdate><Serial>7</Serial></VOzereZuvaderaUpdate>";
constexpr int64_t kNow = 1800000000;  // 2027-01-15
constexpr uint64_t kLastSerial = 5;

// One key pair from a fixed seed, so that runs and crash inputs repeat.
const zop::update::TrustedKeys& FixedKeys() {
  static const zop::update::TrustedKeys* keys = [] {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    Check(key != nullptr, "fixed key");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    auto* k = new zop::update::TrustedKeys;
    Check(k->AddPem(std::string(p, static_cast<size_t>(n))) == 1, "fixed key as PEM");
    BIO_free(bio);
    EVP_PKEY_free(key);
    return k;
  }();
  return *keys;
}

void VerifyPath(std::string_view in) {
  if (in.size() < 2) return;
  const size_t n = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8;
  in.remove_prefix(2);
  const std::string_view sigBody = in.substr(0, std::min(n, in.size()));
  const std::string_view document = in.substr(sigBody.size());
  const auto signature = zop::update::DecodeSignature(sigBody);
  Check(!signature || signature->size() == 64, "signature not 64 bytes");
  if (signature && FixedKeys().Verify(document, *signature)) {
    Check(document == kSignedDocument, "a document the key never signed passed");
  }
}

void DigestPath(std::string_view in) {
  const auto digest = zop::update::NormaliseSha256(zop::platform::FromUtf8(in));
  if (digest) {
    Check(digest->size() == 64, "digest length");
    for (char c : *digest) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "digest not lower-case hex");
  }
  const std::string own = zop::update::Sha256Hex(in);
  Check(zop::update::NormaliseSha256(zop::platform::FromUtf8(own)) == own, "own digest not accepted");
}

void PemPath(std::string_view in) {
  zop::update::TrustedKeys keys;
  const size_t added = keys.AddPem(in);
  Check(added == keys.Count(), "key count");
  if (added > 0) Check(!keys.Verify(in, std::string(64, '\0')), "zero signature accepted");
}

void ReplayPath(std::string_view in) {
  const auto document = zop::update::ParseUpdateDocument(zop::platform::FromUtf8(in));
  if (!document) return;
  std::optional<uint64_t> toStore;
  const std::u16string refusal = zop::update::ReplayRefusal(*document, kLastSerial, kNow, toStore);
  if (!refusal.empty()) {
    Check(!toStore, "refused document would store its serial");
    return;
  }
  if (document->Serial) {
    const auto serial = zop::update::ParseSerial(*document->Serial);
    Check(serial && *serial >= kLastSerial, "lower or unreadable serial passed");
    Check(!toStore || *toStore > kLastSerial, "serial to store not higher");
  }
  if (document->Expires) {
    const auto expires = zop::update::ParseUtcTime(*document->Expires);
    Check(expires && *expires > kNow, "expired or unreadable expiry passed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      VerifyPath(in);
      break;
    case 1:
      DigestPath(in);
      break;
    case 2:
      PemPath(in);
      break;
    default:
      ReplayPath(in);
      break;
  }
  return 0;
}
