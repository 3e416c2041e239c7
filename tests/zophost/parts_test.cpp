// The host's own parts that handle what sites and zopsters send: the file name
// it saves under, the captcha images it decodes, the progress line it draws.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "zophost/checksum.h"
#include "zophost/files.h"
#include "zophost/pattern.h"
#include "zophost/terminal.h"
#include "zophost/demo/captcha_font.h"
#include "zophost/png_image.h"
#include "zophost/transfer.h"

namespace zop::zophost {
namespace {

// Each case gives a server-supplied name, the URL it came from, and the name saved under. A
// nonempty name wins. An empty one falls back to the URL's last path segment with query and
// fragment dropped. Folder parts split on either slash are stripped. Names that end up empty,
// "..", or a bare folder become "download.bin". Control bytes, including the two-byte C1
// character, each become one "_", while valid UTF-8 such as "é" is kept.
TEST(SafeFileName, StaysInsideTheOutputFolder) {
  struct Case {
    const char* pName;
    const char* pUrl;
    const char* pExpected;
  } cases[] = {
      {"file.zip", "http://s/dl/x", "file.zip"},
      {"", "http://s/dl/abc/movie.mkv?t=1#f", "movie.mkv"},
      {"../../etc/passwd", "http://s/", "passwd"},
      {"/etc/shadow", "http://s/", "shadow"},
      {"..\\..\\evil.exe", "http://s/", "evil.exe"},
      {"..", "http://s/", "download.bin"},
      {"", "http://s/dl/", "download.bin"},
      {"dir/", "http://s/", "download.bin"},
      {"a\x1b[2Jb\x07.bin", "http://s/", "a_[2Jb_.bin"},
      {"tab\there\r\n.txt", "http://s/", "tab_here__.txt"},
      {"c1\xc2\x9b"
       "31m.txt",
       "http://s/", "c1_31m.txt"},
      {"caf\xc3\xa9.txt", "http://s/", "caf\xc3\xa9.txt"},
  };
  // The streamed name and URL identify which case failed.
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.pName, c.pUrl), c.pExpected) << c.pName << " " << c.pUrl;
}

// Every text from a site or a zopster passes this before the terminal.
TEST(Printable, ControlCharactersAndBrokenUtf8AreReplaced) {
  // The nul case is built with an explicit length of 8, since a plain C string would end at the
  // nul.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b]0;title\x07", "?]0;title?"},
      {"\x1b[2J\x1b[H", "?[2J?[H"},
      {"del\x7f", "del?"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 ?2J"},                                                            // CSI as one C1 character
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},  // valid UTF-8 stays
      {"cut \xe2\x82", "cut ??"},                                            // a sequence cut short
      {"overlong \xc0\xaf", "overlong ??"},
      {"surrogate \xed\xa0\x80", "surrogate ???"},
      {std::string("nul\0byte", 8), "nul?byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.out) << c.in;
}

// A number of 0 leaves the name as it is. The " (n)" goes before the extension: "v1.2.bin" splits
// at its last dot, while "a.tar.gz" keeps ".tar.gz" whole. A name that starts with a dot counts as
// having no extension.
TEST(NumberedName, BrowserStyleCopies) {
  struct Case {
    const char* pName;
    int n;
    const char* pExpected;
  } cases[] = {
      {"file.zip", 0, "file.zip"},     {"file.zip", 1, "file (1).zip"}, {"file", 2, "file (2)"},
      {"a.tar.gz", 1, "a (1).tar.gz"}, {".bashrc", 1, ".bashrc (1)"},   {"v1.2.bin", 3, "v1.2 (3).bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberedName(c.pName, c.n), c.pExpected) << c.pName;
}

// What a .part belongs to: a record that is not complete is no proof.
TEST(PartRecord, RoundTripAndDamagedRecords) {
  // Validator returns the third field when it is nonempty and otherwise the fourth, as the last
  // two checks show.
  const PartRecord r{"http://s/file/1", "http://s/dl/1/x.bin", "\"abc\"", "Sat, 01 Jan 2022 00:00:00 GMT"};
  PartRecord back;
  // ASSERT stops the test, so the field checks never read a record that failed to parse.
  ASSERT_TRUE(ParsePartRecord(FormatPartRecord(r), back));
  EXPECT_EQ(back.strSourceUrl, r.strSourceUrl);
  EXPECT_EQ(back.strUrl, r.strUrl);
  EXPECT_EQ(back.Validator(), "\"abc\"");
  const std::string good = FormatPartRecord(r);
  // Every one of these must be rejected: empty text, text cut mid-record, a missing "end" line,
  // header version 2, a line without "=", and an unknown key.
  const std::string damaged[] = {
      "",
      good.substr(0, good.size() / 2),  // cut short (a full disk)
      good.substr(0, good.size() - 4),  // no end line
      "zophost-part 2\nend\n",          // another format
      "zophost-part 1\nsource=x\nnonsense\nend\n",
      "zophost-part 1\nunknown=x\nend\n",
  };
  for (const std::string& d : damaged) EXPECT_FALSE(ParsePartRecord(d, back)) << d;
  EXPECT_EQ(PartRecord{}.Validator(), "");
  EXPECT_EQ((PartRecord{"", "", "", "date"}).Validator(), "date");
}

// .NET syntax reads as written; a pattern that does not compile takes nothing.
TEST(LinkPattern, DotNetSyntaxAndInvalidPatterns) {
  // An invalid pattern must report a nonempty Error and match nothing.
  struct Case {
    const char* pPattern;
    const char* pUrl;
    bool bValid;
    bool bMatches;
  } cases[] = {
      {R"(^https?://(www\.)?example\.com/file/\w+)", "http://example.com/file/abc", true, true},
      {R"(^https?://example\.com/)", "HTTP://EXAMPLE.COM/x", true, true},  // case-blind, as the host always was
      {R"(^http://h/(?<id>\d+)$)", "http://h/42", true, true},
      {R"(^http://h/(?'id'\d+)$)", "http://h/x", true, false},
      {R"((?i)^http://h/(?<=h/)abc)", "http://h/ABC", true, true},
      {R"(^http://h/(?<!x)y)", "http://h/y", true, true},
      {R"(^http://h/(?:a|b)+\z)", "http://h/abab", true, true},
      {R"(^http://h/(open)", "http://h/open", false, false},
      {R"(^http://h/[z-a])", "http://h/q", false, false},
  };
  for (const Case& c : cases) {
    const LinkPattern p(c.pPattern);
    // Error is streamed so a failure shows why the pattern did or did not compile.
    EXPECT_EQ(p.Valid(), c.bValid) << c.pPattern << " " << p.Error();
    EXPECT_EQ(p.Matches(c.pUrl), c.bMatches) << c.pPattern << " " << c.pUrl;
    if (!c.bValid) {
      EXPECT_NE(p.Error(), "") << c.pPattern;
    }
  }
}

// One holder at a time, whether in this process or another.
TEST(FileLock, ExclusiveUntilReleased) {
  // The process id in the name keeps test processes running at once from sharing a lock file.
  const std::string strPath =
      (std::filesystem::temp_directory_path() / ("zophost-lock-" + std::to_string(::getpid()))).string();
  FileLock first, second;
  ASSERT_TRUE(first.TryLock(strPath));
  EXPECT_FALSE(second.TryLock(strPath));
  // The lock moves with the object: after the move, second still cannot take it until moved
  // releases it.
  FileLock moved = std::move(first);
  EXPECT_FALSE(second.TryLock(strPath));
  moved.Release();
  EXPECT_TRUE(second.TryLock(strPath));
  second.Release();
  // The test deletes the lock file itself after the last Release.
  std::filesystem::remove(strPath);
}

TEST(WriteFileAtomic, WholeFileOrAMessageNamingFileAndDisk) {
  const auto dir = std::filesystem::temp_directory_path() / ("zophost-atomic-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string strError;
  ASSERT_TRUE(WriteFileAtomic((dir / "a.txt").string(), "content", strError)) << strError;
  // "content" is 7 bytes, so the whole text was written.
  EXPECT_EQ(std::filesystem::file_size(dir / "a.txt"), 7u);
  // The folder "missing" is never created, so the write fails. Its message must name the path and
  // the disk.
  EXPECT_FALSE(WriteFileAtomic((dir / "missing" / "b.txt").string(), "x", strError));
  EXPECT_NE(strError.find("missing/b.txt"), std::string::npos) << strError;
  EXPECT_NE(strError.find("(disk: /"), std::string::npos) << strError;
  // ENOSPC is turned into the system's error text.
  EXPECT_NE(WriteError("/dev/full", ENOSPC).find("No space left on device"), std::string::npos);
  // The single entry left is a.txt, so no temporary file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
  std::filesystem::remove_all(dir);
}

TEST(Captcha, DrawnDigitsReadBackThroughPng) {
  // The one-digit "7" checks that codes shorter than four digits also read back.
  for (const char* pCode : {"0123", "4567", "8901", "7"}) {
    const RgbImage image = DecodePng(EncodePng(DrawCaptcha(pCode)));
    ASSERT_FALSE(image.IsEmpty());
    EXPECT_EQ(ReadCaptcha(image), pCode);
  }
}

TEST(Captcha, HostileOrBrokenImagesDecodeToNothing) {
  const std::string good = EncodePng(DrawCaptcha("1234"));
  // Empty bytes, non-PNG text, a file cut in half, and a PNG signature followed by 0xff bytes must
  // each decode to an empty image.
  const std::string cases[] = {
      "",
      "not a png at all",
      good.substr(0, good.size() / 2),  // cut short
      std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\xff'),
  };
  for (const std::string& bytes : cases) EXPECT_TRUE(DecodePng(bytes).IsEmpty()) << bytes.size();
  RgbImage wrongShape;
  wrongShape.nWidth = 5;
  wrongShape.nHeight = 5;
  // 75 bytes are 5×5 pixels of 3 bytes each, a consistent RGB buffer whose shape the reader still
  // refuses.
  wrongShape.pixels.assign(75, 0);
  EXPECT_EQ(ReadCaptcha(wrongShape), "");
}

TEST(Progress, LineShowsShareSizesRateAndTimeLeft) {
  // The fields are bytes done, total bytes and rate, with a bar width of 10. 512 KiB of 1 MiB
  // gives 50% and 5 "#". The remaining 512 KiB at 256 KiB/s takes 0:02.
  EXPECT_EQ(FormatProgress({512 * 1024, 1024 * 1024, 256 * 1024}, 10),
            "[#####.....]  50%  512.0 KiB / 1.0 MiB  256.0 KiB/s  0:02 left");
  // A total of 0 shows as "?", with 0% and "--:--" for the time left.
  EXPECT_EQ(FormatProgress({100, 0, 0}, 4), "[....]   0%  100 B / ?  0 B/s  --:-- left");
  // More than announced (a server that lied) never overflows the bar.
  EXPECT_EQ(FormatProgress({300, 200, 100}, 4).substr(0, 11), "[####] 100%");
}

TEST(Checksum, KnownDigests) {
  // These are the standard SHA-256 digests of "" and "abc".
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file that cannot be read gives an empty digest.
  EXPECT_EQ(FileSha256("/nonexistent/zophost/file"), "");
}

}  // namespace
}  // namespace zop::zophost
