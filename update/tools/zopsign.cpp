// zopsign: signing the update feed for server operators.
//   zopsign keygen PRIV PUB     a new Ed25519 key pair (PEM); PUB goes into
//                               the plug-in folder's UpdateKeys.pem
//   zopsign sign PRIV FILE      writes FILE.sig (Base64 text of the 64-byte
//                               detached signature over FILE's exact bytes)
//   zopsign digest FILE         prints <Sha256>...</Sha256> for the document
//   zopsign verify PUB FILE [SIG]  checks FILE against SIG (default FILE.sig)
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "update/signature.h"

namespace {

// Reads in binary mode so that signing and verifying see the file's exact bytes; nothing only when
// the file cannot be opened.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates, writes, flushes, then sets the mode; false when the write, the flush or the chmod
// fails, and the file may already hold the bytes then.
bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!(out << bytes) || !out.flush()) return false;
  out.close();
  return ::chmod(path.c_str(), mode) == 0;
}

int Fail(const std::string& message) {
  std::cerr << "zopsign: " << message << "\n";
  return 1;
}

int Usage() {
  std::cerr << "usage: zopsign keygen PRIV PUB | sign PRIV FILE | digest FILE | verify PUB FILE [SIG]\n";
  return 2;
}

// The private key is written owner-only (0600) and the public key world-readable (0644); the
// private key is written first and stays if the public write fails.
int KeyGen(const std::string& priv, const std::string& pub) {
  const auto pair = zop::update::GenerateEd25519KeyPair();
  if (!pair) return Fail("key generation failed");
  if (!WriteFile(priv, pair->privatePem, 0600)) return Fail("cannot write " + priv);
  if (!WriteFile(pub, pair->publicPem, 0644)) return Fail("cannot write " + pub);
  return 0;
}

// Any failure of SignEd25519 is reported as a wrong key type; the signature goes to FILE.sig as
// one Base64 line ending in a newline.
int Sign(const std::string& priv, const std::string& file) {
  const auto key = ReadFile(priv);
  if (!key) return Fail("cannot read " + priv);
  const auto bytes = ReadFile(file);
  if (!bytes) return Fail("cannot read " + file);
  const auto signature = zop::update::SignEd25519(*key, *bytes);
  if (!signature) return Fail(priv + " is not an Ed25519 private key");
  if (!WriteFile(file + ".sig", zop::update::EncodeBase64(*signature) + "\n", 0644)) {
    return Fail("cannot write " + file + ".sig");
  }
  return 0;
}

// Prints the digest as a Sha256 element, ready to paste into the update document.
int Digest(const std::string& file) {
  const auto digest = zop::update::FileSha256Hex(file);
  if (!digest) return Fail("cannot read " + file);
  std::cout << "<Sha256>" << *digest << "</Sha256>\n";
  return 0;
}

// All three files are read before any check; AddPem returns the number of keys it added, so 0
// means the file holds none.
int Verify(const std::string& pub, const std::string& file, const std::string& sig) {
  const auto pem = ReadFile(pub);
  const auto bytes = ReadFile(file);
  const auto sigBody = ReadFile(sig);
  if (!pem || !bytes || !sigBody) return Fail("cannot read the key, the file or the signature");
  zop::update::TrustedKeys keys;
  if (keys.AddPem(*pem) == 0) return Fail(pub + " holds no Ed25519 public key");
  const auto signature = zop::update::DecodeSignature(*sigBody);
  if (!signature) return Fail(sig + " is not a signature");
  if (!keys.Verify(*bytes, *signature)) return Fail("signature does not match");
  std::cout << "good signature\n";
  return 0;
}

}  // namespace

// Exits 0 on success, 1 on a failure and 2 on bad usage; argument counts must match exactly, so
// "verify pub feed.xml" (argc 4) checks against "feed.xml.sig".
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "keygen" && argc == 4) return KeyGen(argv[2], argv[3]);
  if (command == "sign" && argc == 4) return Sign(argv[2], argv[3]);
  if (command == "digest" && argc == 3) return Digest(argv[2]);
  if (command == "verify" && (argc == 4 || argc == 5)) {
    return Verify(argv[2], argv[3], argc == 5 ? argv[4] : std::string(argv[3]) + ".sig");
  }
  return Usage();
}
