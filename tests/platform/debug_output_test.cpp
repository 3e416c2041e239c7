/*
 * Tests where OutputDebugString sends its texts. With ZOP_DEBUG_OUTPUT unset, texts go only to the
 * callback given to SetDebugOutputCapture. With it set, they are appended as UTF-8 to the file it
 * names. The tests set and unset the variable between calls and expect each change to take effect
 * at the next call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "tests/common/files.h"

namespace zop::platform {
namespace {

// Reads the file in binary so that the CR LF pairs written by the tests are compared byte for
// byte.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DebugOutput, SilentByDefaultAndCapturable) {
  ::unsetenv("ZOP_DEBUG_OUTPUT");
  std::vector<std::u16string> seen;
  SetDebugOutputCapture([&](std::u16string_view t) { seen.emplace_back(t); });
  OutputDebugString(u"one");
  // A null text must add nothing to the capture.
  OutputDebugString(nullptr);
  SetDebugOutputCapture({});
  OutputDebugString(u"after removal");
  EXPECT_EQ(seen, std::vector<std::u16string>{u"one"});
}

TEST(DebugOutput, FileDestinationAppendsUtf8) {
  testing::TempFolder temp;
  const std::string file = temp.path() + "/debug.txt";
  ::setenv("ZOP_DEBUG_OUTPUT", file.c_str(), 1);
  OutputDebugString(u"caf\u00e9\r\n");
  OutputDebugString(u"second\r\n");
  ::unsetenv("ZOP_DEBUG_OUTPUT");
  OutputDebugString(u"not written\r\n");
  // The é is expected as its two UTF-8 bytes, and the text written after the unset must be absent.
  EXPECT_EQ(ReadFile(file), "caf\xc3\xa9\r\nsecond\r\n");
}

TEST(DebugOutput, TextsFromManyThreadsStayWhole) {
  testing::TempFolder temp;
  const std::string file = temp.path() + "/debug.txt";
  ::setenv("ZOP_DEBUG_OUTPUT", file.c_str(), 1);
  const std::u16string line = std::u16string(200, u'x') + u"\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) OutputDebugString(line.c_str());
    });
  for (auto& t : threads) t.join();
  ::unsetenv("ZOP_DEBUG_OUTPUT");
  std::istringstream in(ReadFile(file));
  int nLines = 0;
  // A line split by another thread's text fails here; 4 threads of 50 lines each make the expected
  // 200.
  for (std::string s; std::getline(in, s); ++nLines) ASSERT_EQ(s, std::string(200, 'x'));
  EXPECT_EQ(nLines, 200);
}

}  // namespace
}  // namespace zop::platform
