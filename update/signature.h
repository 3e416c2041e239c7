// Trust in what the update run fetches: detached Ed25519 signatures over the
// exact bytes of a document, and SHA-256 digests of fetched files.
//
// A signature travels beside its document at the document's URL with ".sig"
// appended, either as the raw 64 signature bytes or as Base64 text (blanks
// and line ends around it allowed). Trusted keys are PEM public keys
// ("-----BEGIN PUBLIC KEY-----"); only Ed25519 keys are taken.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zop::update {

class TrustedKeys {
 public:
  TrustedKeys();
  ~TrustedKeys();
  TrustedKeys(TrustedKeys&&) noexcept;
  TrustedKeys& operator=(TrustedKeys&&) noexcept;

  // Adds every Ed25519 public key of a PEM text (other blocks and text
  // between them are skipped); the number of keys added.
  size_t AddPem(std::string_view pem);
  size_t Count() const;
  bool Empty() const { return Count() == 0; }

  // True when one of the keys signed exactly these bytes.
  bool Verify(std::string_view document, std::string_view signature) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

// The 64 signature bytes of a ".sig" body: 64 raw bytes are taken as they
// are, anything else is read as Base64 text. Nothing when neither gives 64
// bytes.
std::optional<std::string> DecodeSignature(std::string_view body);

// Lower-case hexadecimal SHA-256 of the bytes, or of a file's contents
// (nothing when it cannot be read).
std::string Sha256Hex(std::string_view bytes);
std::optional<std::string> FileSha256Hex(const std::string& path);

// A digest text as documents carry it: 64 hexadecimal digits in either
// case, blanks around it allowed; normalised to lower case. Nothing for
// anything else.
std::optional<std::string> NormaliseSha256(std::u16string_view text);

// For the signing tool and tests: a new Ed25519 key pair as PEM texts
// (PKCS#8 private key, SubjectPublicKeyInfo public key), and the detached
// signature (64 raw bytes) of bytes with a PEM private key.
struct KeyPairPem {
  std::string privatePem;
  std::string publicPem;
};
std::optional<KeyPairPem> GenerateEd25519KeyPair();
std::optional<std::string> SignEd25519(std::string_view privatePem, std::string_view bytes);
std::string EncodeBase64(std::string_view bytes);

}  // namespace zop::update
