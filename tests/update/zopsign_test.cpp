// The operators' signing tool: what it writes is what the plug-in accepts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/common/files.h"
#include "update/signature.h"

namespace zop::updatetest {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Runs the binary named by ZOP_ZOPSIGN through the shell with its errors discarded, and can hand
// back its standard output. It returns the exit status, or -1 when popen fails or the tool did not
// exit normally.
int Tool(const std::string& args, std::string* pOutput = nullptr) {
  const std::string command = std::string(ZOP_ZOPSIGN) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[512];
  std::string output;
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (pOutput != nullptr) *pOutput = output;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Zopsign, KeysSignaturesAndDigestsThePluginAccepts) {
  const fs::path dir = fs::temp_directory_path() / ("zopsign-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string priv = (dir / "feed.key").string(), pub = (dir / "UpdateKeys.pem").string();
  const fs::path doc = dir / "Zopsters.aspx";
  WriteFile(doc, "<VOzereZuvaderaUpdate/>\n");

  ASSERT_EQ(Tool("keygen " + priv + " " + pub), 0);
  // keygen must leave the private key unreadable by other users.
  EXPECT_EQ(fs::status(priv).permissions() & fs::perms::others_read, fs::perms::none);
  ASSERT_EQ(Tool("sign " + priv + " " + doc.string()), 0);
  update::TrustedKeys keys;
  // The public file holds exactly one key.
  ASSERT_EQ(keys.AddPem(ReadFile(pub)), 1u);
  // The plug-in's own decoder and verifier check the .sig the tool wrote, so the tool and the
  // plug-in agree on the format.
  const auto signature = update::DecodeSignature(ReadFile(doc.string() + ".sig"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(keys.Verify(ReadFile(doc), *signature));
  EXPECT_EQ(Tool("verify " + pub + " " + doc.string()), 0);

  std::string digest;
  ASSERT_EQ(Tool("digest " + doc.string(), &digest), 0);
  // digest prints one Sha256 element holding the same hex that the plug-in's Sha256Hex computes.
  EXPECT_EQ(digest, "<Sha256>" + update::Sha256Hex(ReadFile(doc)) + "</Sha256>\n");

  // One trailing space added after signing must make verify exit with 1.
  WriteFile(doc, "<VOzereZuvaderaUpdate/>\n ");  // changed after signing
  EXPECT_EQ(Tool("verify " + pub + " " + doc.string()), 1);
  EXPECT_EQ(Tool("sign " + pub + " " + doc.string()), 1);  // a public key cannot sign
  // An unknown command exits with 2, which keeps it apart from the 1 of a failed check.
  EXPECT_EQ(Tool("frobnicate"), 2);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zop::updatetest
