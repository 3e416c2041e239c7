// The host's own parts that handle what sites and zopsters send: the file name
// it saves under, the captcha images it decodes, the progress line it draws.
#include <gtest/gtest.h>

#include <string>

#include "zophost/checksum.h"
#include "zophost/demo/captcha_font.h"
#include "zophost/png_image.h"
#include "zophost/transfer.h"

namespace zop::zophost {
namespace {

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
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.pName, c.pUrl), c.pExpected) << c.pName << " " << c.pUrl;
}

TEST(Captcha, DrawnDigitsReadBackThroughPng) {
  for (const char* pCode : {"0123", "4567", "8901", "7"}) {
    const RgbImage image = DecodePng(EncodePng(DrawCaptcha(pCode)));
    ASSERT_FALSE(image.IsEmpty());
    EXPECT_EQ(ReadCaptcha(image), pCode);
  }
}

TEST(Captcha, HostileOrBrokenImagesDecodeToNothing) {
  const std::string good = EncodePng(DrawCaptcha("1234"));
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
  wrongShape.pixels.assign(75, 0);
  EXPECT_EQ(ReadCaptcha(wrongShape), "");
}

TEST(Progress, LineShowsShareSizesRateAndTimeLeft) {
  EXPECT_EQ(FormatProgress({512 * 1024, 1024 * 1024, 256 * 1024}, 10),
            "[#####.....]  50%  512.0 KiB / 1.0 MiB  256.0 KiB/s  0:02 left");
  EXPECT_EQ(FormatProgress({100, 0, 0}, 4), "[....]   0%  100 B / ?  0 B/s  --:-- left");
  // More than announced (a server that lied) never overflows the bar.
  EXPECT_EQ(FormatProgress({300, 200, 100}, 4).substr(0, 11), "[####] 100%");
}

TEST(Checksum, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSha256("/nonexistent/zophost/file"), "");
}

}  // namespace
}  // namespace zop::zophost
