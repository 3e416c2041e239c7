/*
 * Checks the Blowfish cipher used for enciphered zopster sources and the source-text helpers built
 * on it. Fixed key/plain/cipher vectors check both directions, then further tests pin down block
 * order, independence of 8-byte blocks, buffer aliasing, zero and partial lengths, and the
 * key-length cut-off. The SourceDecoding tests cover the extension check, space padding and byte
 * mapping of the text helpers, and an end-to-end run of the external encoder tool whose output the
 * decoder must read back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "manager/blowfish.h"
#include "manager/source_decoding.h"
#include "manager/source_key.h"

namespace {

using zop::CBlowFish;

// Turns each pair of hex digits into one byte, so "4EF9" gives {0x4E, 0xF9}; a trailing odd digit
// is dropped and a non-hex pair makes std::stoul throw.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// Returns a cipher whose state is set up from the whole key; callers pass 8-byte keys here, while
// the source cipher below uses its own longer key.
CBlowFish Keyed(const std::vector<uint8_t>& key) {
  CBlowFish cipher;
  cipher.Initialize(key.data(), static_cast<int32_t>(key.size()));
  return cipher;
}

// Eric Young's published ECB vectors: key, plain, cipher.
struct Vector {
  // Each field is 16 hex digits, one 8-byte block once passed through Hex.
  const char* key;
  const char* plain;
  const char* cipher;
};
constexpr Vector kVectors[] = {{"0000000000000000", "0000000000000000", "4EF997456198DD78"},
                               {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
                               {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
                               {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
                               {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
                               {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
                               {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
                               {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
                               {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
                               {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
                               {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
                               {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
                               {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
                               {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
                               {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
                               {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
                               {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
                               {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
                               {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
                               {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
                               {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
                               {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
                               {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
                               {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
                               {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
                               {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
                               {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
                               {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
                               {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
                               {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
                               {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
                               {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"}};

TEST(BlowFish, PublishedVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.key);
    const CBlowFish cipher = Keyed(Hex(v.key));
    const auto plain = Hex(v.plain);
    const auto expected = Hex(v.cipher);

    std::vector<uint8_t> buffer = plain;
    // Encoding in place, with the same pointer as input and output, must work as well as separate
    // buffers.
    cipher.Encode(buffer.data(), buffer.data(), 8);
    EXPECT_EQ(buffer, expected);

    // Decoding reads from the expected cipher block into the buffer, so both directions are
    // checked from the table's own values rather than from each other.
    cipher.Decode(expected.data(), buffer.data(), 8);
    EXPECT_EQ(buffer, plain);
  }
}

TEST(BlowFish, BlockFunctionsUseBigEndianHalves) {
  const CBlowFish cipher = Keyed(Hex("0123456789ABCDEF"));
  uint32_t l = 0x11111111, r = 0x11111111;
  // The two halves are the vector's cipher bytes read most significant first: for this key and
  // 0x11111111 in both halves, the block 61F9C3802281B096 splits into 0x61F9C380 and 0x2281B096.
  cipher.Blowfish_encipher(&l, &r);
  EXPECT_EQ(l, 0x61F9C380u);
  EXPECT_EQ(r, 0x2281B096u);
  cipher.Blowfish_decipher(&l, &r);
  EXPECT_EQ(l, 0x11111111u);
  EXPECT_EQ(r, 0x11111111u);
}

// Whole buffers are processed several blocks at a time; every block must
// still come out as if deciphered alone, and swapping cipher blocks swaps the
// plain blocks.
TEST(BlowFish, BlocksAreIndependent) {
  const CBlowFish cipher = zop::MakeSourceCipher();
  // 72 bytes give nine whole blocks with no tail; the i * 7 + 1 pattern makes every block differ.
  std::vector<uint8_t> plain(72);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> enc(plain.size());
  cipher.Encode(plain.data(), enc.data(), static_cast<uint32_t>(enc.size()));
  // Each block encoded on its own must equal the matching slice of the whole-buffer result, which
  // holds only if blocks are not chained.
  for (size_t b = 0; b < plain.size(); b += 8) {
    std::vector<uint8_t> one(plain.begin() + b, plain.begin() + b + 8);
    cipher.Encode(one.data(), one.data(), 8);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), enc.begin() + b)) << b;
  }

  // Swaps the first two cipher blocks and keeps the other seven in place.
  std::vector<uint8_t> swapped(enc.begin() + 8, enc.begin() + 16);
  swapped.insert(swapped.end(), enc.begin(), enc.begin() + 8);
  swapped.insert(swapped.end(), enc.begin() + 16, enc.end());
  cipher.Decode(swapped.data(), swapped.data(), static_cast<uint32_t>(swapped.size()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 8, swapped.begin() + 8));
  EXPECT_TRUE(std::equal(plain.begin() + 8, plain.begin() + 16, swapped.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 16, plain.end(), swapped.begin() + 16));
}

TEST(BlowFish, SeparateBuffersLeaveInputAndZeroLengthLeavesOutput) {
  const CBlowFish cipher = zop::MakeSourceCipher();
  const std::vector<uint8_t> input(24, 0xA5);
  std::vector<uint8_t> output(24, 0);
  // Input and output are separate buffers here; the input must come back unchanged.
  cipher.Decode(input.data(), output.data(), 24);
  EXPECT_EQ(input, std::vector<uint8_t>(24, 0xA5));
  EXPECT_NE(output, input);

  std::vector<uint8_t> untouched(8, 0x5A);
  // A zero length must leave the output exactly as it was.
  cipher.Decode(input.data(), untouched.data(), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0x5A));
}

// The buffer is allocated to the exact length so that a sanitizer build
// catches any access past it; the partial tail stays as it was.
TEST(BlowFish, PartialTailIsLeftAndNeverOverrun) {
  const CBlowFish cipher = zop::MakeSourceCipher();
  // None of these sizes is a multiple of 8: size 9 processes one block and leaves byte 8, while
  // sizes 1 and 7 process nothing.
  for (uint32_t size : {1u, 7u, 9u, 15u, 17u, 33u, 39u, 71u}) {
    SCOPED_TRACE(size);
    auto exact = std::make_unique<uint8_t[]>(size);
    for (uint32_t i = 0; i < size; ++i) exact[i] = static_cast<uint8_t>(0x30 + i);
    // Holds only the whole-block prefix, size / 8 * 8 bytes, so its result is what the exact
    // buffer's prefix must match.
    std::vector<uint8_t> whole(exact.get(), exact.get() + size / 8 * 8);
    cipher.Decode(exact.get(), exact.get(), size);
    cipher.Decode(whole.data(), whole.data(), static_cast<uint32_t>(whole.size()));
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), exact.get()));
    // Tail bytes keep their starting value 0x30 + i, so for size 9 byte 8 stays 0x38.
    for (uint32_t i = size / 8 * 8; i < size; ++i) EXPECT_EQ(exact[i], 0x30 + i);
  }
}

TEST(BlowFish, OnlyFirst72KeyBytesMatter) {
  // The key must be longer than 100 bytes so that index 100 lies past the first 72 bytes.
  std::string a(zop::kZopsterSourceKey);
  std::string b = a;
  // Switching to whichever of 'x' or 'y' differs from the current byte guarantees a change
  // whatever the key holds.
  b[100] = b[100] == 'x' ? 'y' : 'x';
  std::string c = a;
  // Index 71 is the 72nd byte, the last that still counts.
  c[71] = c[71] == 'x' ? 'y' : 'x';
  auto enc = [](const std::string& key) {
    CBlowFish cipher;
    cipher.Initialize(reinterpret_cast<const uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    std::array<uint8_t, 8> block{1, 2, 3, 4, 5, 6, 7, 8};
    cipher.Encode(block.data(), block.data(), 8);
    return block;
  };
  EXPECT_EQ(enc(a), enc(b));
  EXPECT_NE(enc(a), enc(c));
}

TEST(SourceDecoding, EncipheredExtensionIgnoresCase) {
  // Only a final ".ecs" in any letter case counts: ".ecs.cs" ends in ".cs", and a bare "ecs" has
  // no dot before it.
  const std::pair<const char*, bool> cases[] = {
      {"/z/Host.Name.ecs", true}, {"/z/HOST.ECS", true},     {"/z/a.Ecs", true},
      {"/z/host.cs", false},      {"/z/host.ecs.cs", false}, {"/z/ecs", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(zop::IsEncipheredSource(path), expected) << path;
}

TEST(SourceDecoding, RoundTripPadsWithSpacesAndMapsHighBytes) {
  const CBlowFish cipher = zop::MakeSourceCipher();
  // Enciphering pads to the next multiple of 8 with spaces, so deciphering gives back five
  // trailing spaces.
  const std::string source = "class A { }";  // 11 bytes: padded to 16
  const auto bytes = zop::EncipherSourceText(source, cipher);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(zop::DecipherSourceText(bytes, cipher), source + "     ");

  const std::string high = "x = \"\xC3\xA9\";\x7F";
  // The string is 10 bytes and pads to 16 with six spaces; across the round trip each byte 0x80 or
  // above becomes '?', while 0x7F is kept.
  EXPECT_EQ(zop::DecipherSourceText(zop::EncipherSourceText(high, cipher), cipher), "x = \"??\";\x7F      ");
  // Empty input stays empty both ways, with no padding block added.
  EXPECT_EQ(zop::DecipherSourceText({}, cipher), "");
  EXPECT_TRUE(zop::EncipherSourceText("", cipher).empty());
}

TEST(SourceDecoding, EncoderToolWritesEcsTheDecoderReads) {
  // The process id in the folder name keeps runs at the same time from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("zopencode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = "namespace ZopsterNamespace { public class host { } }\n";
  std::ofstream(dir / "Host.cs", std::ios::binary) << source;
  std::ofstream(dir / "Empty.cs", std::ios::binary).flush();

  const std::string tool = ZOPENCODE_PATH;
  // With one argument the tool writes next to the input, replacing ".cs" with ".ecs"; with two it
  // writes to the named output.
  ASSERT_EQ(std::system((tool + " " + (dir / "Host.cs").string()).c_str()), 0);
  ASSERT_EQ(std::system((tool + " " + (dir / "Empty.cs").string() + " " + (dir / "E.ECS").string()).c_str()), 0);
  // A missing input must give a non-zero exit status; its error output is discarded.
  EXPECT_NE(std::system((tool + " " + (dir / "missing.cs").string() + " 2>/dev/null").c_str()), 0);

  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto cipher = zop::MakeSourceCipher();
  const std::string text = zop::DecipherSourceText(read(dir / "Host.ecs"), cipher);
  // Only the prefix is compared, because the tool's output is padded up to whole blocks.
  EXPECT_EQ(text.substr(0, source.size()), source);
  EXPECT_EQ(text.size() % 8, 0u);
  // An empty source must give an empty file, not a padded block.
  EXPECT_TRUE(read(dir / "E.ECS").empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
