/*
 * Tests the tracer against configuration values that each test writes into a registry store and
 * against the trace files it then reads back from a temporary folder. A test sets values under
 * kKey with the fixture's helpers, calls Initialize over kBase, traces, and then parses the
 * written lines with the prefix pattern below. Output sent to the debug destination is captured by
 * a callback into m_debug, so both destinations can be checked. Time-driven behaviour (the
 * one-minute re-read and the one-day limit) is stepped by replacing the tracer's clock with an
 * atomic counter. Fresh rebuilds the whole fixture, so each case of a table starts from an empty
 * store and an empty folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/debug_output.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/version_info.h"
#include "support/registry_edit.h"
#include "support/tracer.h"
#include "tests/common/files.h"

// The test program carries a version record, so it can head trace files.
ZOP_VERSION_RECORD("Trace Product", "Trace Company", "4.3.2.1", "tracer_tests", "4.3.2.1", "Tracer test program", "",
                   "");

namespace {

using zop::NvTracer;
using zop::Z_FAIL;
using zop::Z_OK;
using zop::platform::ToUtf8;
using zop::platform::U16;
namespace fs = std::filesystem;

// Initialize receives kBase, but the tests write their values under its "Tracer" subkey kKey, and
// the tracer picks them up from there.
constexpr char16_t kBase[] = u"Software\\TracerTest";
constexpr char16_t kKey[] = u"Software\\TracerTest\\Tracer";

// Reads the file as raw bytes, so "\r\n" endings survive. A file that cannot be opened gives an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Non-empty lines of a file, each without its "\r\n" (the details block
// ends its lines with "\n" alone).
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    // The "\r" is stripped before the emptiness check, so a line holding only "\r" is also
    // dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool StartsWithPrefix(const std::string& line) {
  // Every traced line starts with "<", then day/month/year, the time with milliseconds after "::",
  // the writing thread's id in uppercase hex, and finally "> ".
  static const std::regex prefix(R"(^<\d\d/\d\d/\d{4} \d\d:\d\d:\d\d::\d{3} 0x[0-9A-F]+> )");
  return std::regex_search(line, prefix);
}

// Builds on RegistryTest, whose m_temp folder and m_root store are used here. Each test gets a
// tracer that holds one fixture reference, plus a debug capture.
class TracerTest : public zop::testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Pointing both variables into m_temp makes the low folder (data + "Low") and the shared
    // timed-trace folder land in the temporary tree. The tests at the end expect exactly those
    // paths.
    m_folder = m_temp.path() + "/traces";
    ::setenv("XDG_DATA_HOME", (m_temp.path() + "/data").c_str(), 1);
    ::setenv("ZOP_SHARED_DOCUMENTS", (m_temp.path() + "/shared").c_str(), 1);
    // The capture callback can run on any tracing thread, so m_debug is only touched under
    // m_debugLock.
    m_debug.clear();
    zop::platform::SetDebugOutputCapture([this](std::u16string_view text) {
      std::lock_guard lock(m_debugLock);
      m_debug.push_back(ToUtf8(text));
    });
    // The one reference taken here is the fixture's. TearDown gives it back after the tracer's
    // thread is stopped.
    m_tracer = new NvTracer;
    m_tracer->AddRef();
  }
  void TearDown() override {
    // A self-tracking thread holds its own reference; it gives it back when stopped.
    m_tracer->SignalStop();
    // The wait is bounded at 5 seconds, so a thread that never ends cannot hang the suite. The
    // thread's own reference keeps the object alive past Release.
    m_tracer->WaitForExit(5000);
    m_tracer->Release();
    // An empty callback ends the capture before the next test installs its own.
    zop::platform::SetDebugOutputCapture({});
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("ZOP_SHARED_DOCUMENTS");
    RegistryTest::TearDown();
  }

  // A new tracer over an empty store and folder, for tables of cases.
  void Fresh() {
    // Clears the store root, the trace folder and the shared folder between TearDown and SetUp, so
    // no value or file of the previous case is seen. The new tracer has the default clock, so
    // looping tests set their clock after each Fresh.
    TearDown();
    fs::remove_all(m_root);
    fs::remove_all(m_folder);
    fs::remove_all(m_temp.path() + "/shared");
    SetUp();
  }

  // Writes a DWORD value under kKey in the current user's root.
  void Set(const char16_t* name, uint32_t value) { m_edit.SetDWORD(zop::HKEY_CURRENT_USER, kKey, name, value); }
  void SetFolder(const std::string& folder) {
    m_edit.SetString(zop::HKEY_CURRENT_USER, kKey, u"TraceFolder", U16(folder));
  }
  // Returns false when the value is absent, which lets tests check that the tracer removed a value
  // or never wrote it.
  bool Get(const char16_t* name, uint32_t& value) {
    zop::HKEY root = zop::HKEY_CURRENT_USER;
    return m_edit.ReadDWORD(&root, kKey, name, &value);
  }
  // Level and destination, file in the fixture's folder.
  void Configure(uint32_t level, uint32_t destination, uint32_t backup = 0) {
    Set(u"TraceLevel", level);
    Set(u"TraceDestination", destination);
    Set(u"TracerDoBackup", backup);
    SetFolder(m_folder);
  }
  zop::ZRESULT Init(bool selfTrack = false, bool readOnly = false, zop::HMODULE module = nullptr) {
    // The file name is always "trace.log". The module is passed only by the test that checks the
    // details block at the head of a new file.
    return m_tracer->Initialize(u"trace.log", zop::HKEY_CURRENT_USER, kBase, selfTrack, module, readOnly);
  }
  std::string TracePath() const { return m_folder + "/trace.log"; }
  // Lines written by the test (those after the prefix starting with "[").
  std::vector<std::string> TestLines(const std::string& path) {
    std::vector<std::string> out;
    // Lines without the prefix, such as the details block, drop out. Each kept line loses
    // everything up to and including the first "> ".
    for (const std::string& line : Lines(path))
      if (StartsWithPrefix(line)) out.push_back(line.substr(line.find("> ") + 2));
    return out;
  }
  bool DebugHas(const std::string& text) {
    std::lock_guard lock(m_debugLock);
    // A substring match, so an expected text can skip the prefix and the thread id.
    for (const std::string& d : m_debug)
      if (d.find(text) != std::string::npos) return true;
    return false;
  }

  std::string m_folder;
  zop::CRegistryEdit m_edit;
  NvTracer* m_tracer = nullptr;
  std::mutex m_debugLock;
  // Filled by the capture callback, one entry per debug output call, in UTF-8.
  std::vector<std::string> m_debug;
};

TEST_F(TracerTest, NothingIsWrittenBeforeInitializeOrAtLevelZero) {
  // Not even a value where an empty key would lead is read before Initialize.
  m_edit.SetDWORD(zop::HKEY_CURRENT_USER, u"", u"TraceLevel", 3);
  EXPECT_EQ(m_tracer->GetTraceLevel(), 0);
  // Before Initialize a trace is accepted with Z_OK but goes nowhere, not even to debug output.
  EXPECT_EQ(m_tracer->Trace(u"[T] before"), Z_OK);
  EXPECT_EQ(m_tracer->Flush(), Z_OK);
  EXPECT_FALSE(DebugHas("[T] before"));
  // A null file name and an empty base key each make Initialize fail.
  EXPECT_EQ(m_tracer->Initialize(nullptr, zop::HKEY_CURRENT_USER, kBase, 0, nullptr, 0), Z_FAIL);
  EXPECT_EQ(m_tracer->Initialize(u"trace.log", zop::HKEY_CURRENT_USER, u"", 0, nullptr, 0), Z_FAIL);

  // Destination 3 sends to both file and debug output at a nonzero level (see the row with
  // destination 3 below). At level 0 neither is written.
  Configure(0, 3);
  ASSERT_EQ(Init(), Z_OK);
  EXPECT_EQ(m_tracer->Trace(u"[T] level zero"), Z_OK);
  EXPECT_FALSE(fs::exists(TracePath()));
  EXPECT_FALSE(DebugHas("[T] level zero"));
  EXPECT_EQ(m_tracer->GetMaxTraceLength(), 4000);
}

TEST_F(TracerTest, ConfigurationValuesTakeTheirDefaults) {
  // Worked rows: MaxSize counts megabytes, so 2 gives 2<<20 and 1 gives 1<<20. 5000 megabytes
  // overflows 32 bits and is capped at 0xFFFFFFFF. Level 7 is out of range and becomes 0.
  // Destination 1 is debug only, 2 is file only, and 9 gives both.
  struct Case {
    int64_t level, destination, maxSize;  // -1: value missing
    int32_t wantLevel;
    uint32_t wantMaxSize;
    bool wantFile, wantDebug;
  } cases[] = {
      {3, 2, 2, 3, 2u << 20, true, false},      {3, 1, 0, 3, 0, false, true},          {7, 3, -1, 0, 0, false, false},
      {2, 9, 5000, 2, 0xFFFFFFFFu, true, true}, {-1, 3, 1, 0, 1u << 20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " destination " << c.destination);
    // Each row needs an empty store, so values of the previous row cannot stand in for missing
    // ones.
    Fresh();
    // A missing value is simply not written, so the tracer finds it absent and takes its default.
    if (c.level >= 0) Set(u"TraceLevel", static_cast<uint32_t>(c.level));
    Set(u"TraceDestination", static_cast<uint32_t>(c.destination));
    if (c.maxSize >= 0) Set(u"MaxSize", static_cast<uint32_t>(c.maxSize));
    SetFolder(m_folder);
    ASSERT_EQ(Init(), Z_OK);
    EXPECT_EQ(m_tracer->GetTraceLevel(), c.wantLevel);
    EXPECT_EQ(m_tracer->GetMaxSize(), c.wantMaxSize);
    m_tracer->Trace(u"[T] probe %d", 1);
    EXPECT_EQ(fs::exists(TracePath()), c.wantFile);
    EXPECT_EQ(DebugHas("[T] probe 1"), c.wantDebug);
    uint32_t stored = 99;
    EXPECT_TRUE(Get(u"TraceLevel", stored));  // a missing level is written back
    // The stored level must equal the level written, or 0 when none was. Level 7 stays stored as 7
    // even though the tracer uses 0.
    EXPECT_EQ(stored, c.level >= 0 ? static_cast<uint32_t>(c.level) : 0u);
  }
}

// With readOnly set, Initialize leaves a missing TraceLevel absent instead of storing the default
// 0.
TEST_F(TracerTest, ReadOnlyTracerDoesNotWriteAMissingLevelBack) {
  Set(u"TraceDestination", 3);
  ASSERT_EQ(Init(false, true), Z_OK);
  uint32_t stored = 0;
  EXPECT_FALSE(Get(u"TraceLevel", stored));
}

TEST_F(TracerTest, LineCarriesThePrefixAndNonAsciiTextWhole) {
  Configure(3, 2);
  ASSERT_EQ(Init(), Z_OK);
  const zop::platform::LocalTime before = zop::platform::GetLocalTime();
  // The argument holds accented letters, a sign outside Latin-1 and a character outside the basic
  // plane (a surrogate pair in UTF-16).
  ASSERT_EQ(m_tracer->Trace(u"[T::F] %s %d", u"Gr\u00FC\u00DFe \u20AC \U0001F600", 5), Z_OK);
  // TraceText takes the text unformatted. This one is empty, so it adds a final line made of the
  // prefix alone.
  ASSERT_EQ(m_tracer->TraceText(u""), Z_OK);
  const std::vector<std::string> lines = Lines(TracePath());
  ASSERT_GE(lines.size(), 2u);
  // The formatted line is second to last, because TraceText wrote the last one.
  const std::string& line = lines[lines.size() - 2];
  SCOPED_TRACE(line);
  std::smatch m;
  // Groups 1 to 3 are day, month and year. Group 4 is the thread id in hex. Group 5 is the message
  // text.
  ASSERT_TRUE(
      std::regex_match(line, m, std::regex(R"(<(\d\d)/(\d\d)/(\d{4}) \d\d:\d\d:\d\d::\d{3} 0x([0-9A-F]+)> (.*))")));
  // The date is compared with the local time taken just before the trace.
  EXPECT_EQ(std::stoi(m[1]), before.nDay);
  EXPECT_EQ(std::stoi(m[2]), before.nMonth);
  EXPECT_EQ(std::stoi(m[3]), before.nYear);
  EXPECT_EQ(std::stoul(m[4], nullptr, 16), zop::platform::GetCurrentThreadId());
  // The expected bytes are the UTF-8 form of the formatted text, so the surrogate pair must become
  // one four-byte sequence.
  EXPECT_EQ(m[5],
            "[T::F] Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC \xF0\x9F\x98\x80 5");
  EXPECT_TRUE(StartsWithPrefix(lines.back()));
  EXPECT_EQ(lines.back().back(), ' ');  // an empty text gives the prefix alone
}

TEST_F(TracerTest, LongMessagesAreCutToTheLineLimit) {
  Configure(3, 2);
  ASSERT_EQ(Init(), Z_OK);
  const std::u16string ascii(5000, u'x');
  const std::u16string accented(5000, u'\u00E9');
  m_tracer->Trace(u"%s", ascii.c_str());
  m_tracer->TraceText(accented.c_str());
  const std::vector<std::string> lines = Lines(TracePath());
  ASSERT_GE(lines.size(), 2u);
  const std::string& a = lines[lines.size() - 2];
  const std::string& b = lines.back();
  SCOPED_TRACE(a.substr(0, 60));
  // The limit covers prefix plus text and counts characters. For pure ASCII the line is therefore
  // exactly kMaxLine bytes.
  EXPECT_EQ(a.size(), size_t{NvTracer::kMaxLine});
  const size_t prefix = a.find("> ") + 2;
  // The accented line keeps the same number of characters after its prefix, so its byte length
  // exceeds kMaxLine.
  EXPECT_EQ(b.size(), prefix + 2 * (NvTracer::kMaxLine - prefix));  // two bytes per character, none lost
  // A cut line still ends with "\r\n".
  EXPECT_EQ(ReadFile(TracePath()).substr(ReadFile(TracePath()).size() - 2), "\r\n");
}

TEST_F(TracerTest, NewFileStartsWithTheModuleDetails) {
  Configure(3, 2);
  static int anchor;
  // The address of a static in this program finds this program's module, so the block shows the
  // record declared at the top of this file.
  ASSERT_EQ(Init(false, false, zop::platform::GetModuleOfAddress(&anchor)), Z_OK);
  const std::string exe = ToUtf8(zop::platform::GetModuleFileName(nullptr));
  // The two border lines end in "\r\n"; the lines between them end in "\n" alone. Comparing the
  // whole file shows Initialize writes no trace line of its own.
  const std::string want =
      "<<<<<<<<<<<<<<<>>>>>>>>>>>>>>> MODULE DETAILS <<<<<<<<<<<<<<<>>>>>>>>>>>>>>>\r\n"
      "\nModuleName:         " +
      exe +
      "\nProductName:        Trace Product"
      "\nCompanyName:        Trace Company"
      "\nProductVersion:     4.3.2.1"
      "\nOriginalFilename:   tracer_tests"
      "\nFileVersion:        4.3.2.1"
      "\nFileDescription:    Tracer test program"
      "\n<<<<<<<<<<<<<<<>>>>>>>>>>>>>>>                <<<<<<<<<<<<<<<>>>>>>>>>>>>>>>\r\n\n\n";
  EXPECT_EQ(ReadFile(TracePath()), want);
}

TEST_F(TracerTest, HexDumpFormat) {
  Configure(3, 2);
  ASSERT_EQ(Init(), Z_OK);
  // The array holds 21 bytes counting its terminator. Only 20 are dumped: sixteen printable ones,
  // two control bytes and two letters.
  const char data[] =
      "0123456789ABCDEF\x01\x7F"
      "ab";
  m_tracer->HexDump(data, 20);
  // A null pointer and a zero length add nothing. The text after the first "HexDump:" is exactly
  // one dump.
  m_tracer->HexDump(nullptr, 4);
  m_tracer->HexDump(data, 0);
  const std::string text = ReadFile(TracePath());
  ASSERT_NE(text.find("HexDump:"), std::string::npos);
  EXPECT_EQ(text.substr(text.find("HexDump:")),
            "HexDump:\r\n"
            "0000  30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46   0123456789ABCDEF\r\n"
            "0016  01 7F 61 62 ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??   ..ab............\r\n"
            "\r\n");
}

TEST_F(TracerTest, BackupsOnOpenAndOnSize) {
  // A file left by an earlier run exists before Initialize, so opening it with backup 1 moves it
  // to trace.bak.
  fs::create_directories(m_folder);
  std::ofstream(TracePath()) << "earlier run\r\n";
  Configure(3, 2, 1);
  ASSERT_EQ(Init(), Z_OK);
  EXPECT_EQ(ReadFile(m_folder + "/trace.bak"), "earlier run\r\n");

  // Numbered backups; the line that reaches the limit rotates at once.
  Set(u"TracerDoBackup", 2);
  Set(u"TraceLevel", 2);
  // The level change makes the re-read reopen the file. With numbered backups, the current file
  // becomes trace_1.bak.
  ASSERT_TRUE(m_tracer->UpdateAllParameters());
  EXPECT_TRUE(fs::exists(m_folder + "/trace_1.bak"));
  const uint64_t details = fs::file_size(TracePath());
  m_tracer->Trace(u"[T] one");
  const uint64_t line = fs::file_size(TracePath()) - details;
  // With details D and line L, the limit is D + 2L. The "two" line brings the file exactly to that
  // limit and rotates it straight away.
  m_tracer->SetMaxSize(static_cast<uint32_t>(details + 2 * line));
  m_tracer->Trace(u"[T] two");
  EXPECT_EQ(TestLines(m_folder + "/trace_2.bak"), (std::vector<std::string>{"[T] one", "[T] two"}));
  // The rotated file is closed with an "END OF TRACE" marker. The new trace.log carries no
  // prefixed line.
  EXPECT_NE(ReadFile(m_folder + "/trace_2.bak").find("END OF TRACE"), std::string::npos);
  EXPECT_TRUE(TestLines(TracePath()).empty());

  // Unformatted text and dumps never rotate.
  m_tracer->SetMaxSize(1);
  // The file is far past the 1-byte limit here, yet only the next Trace creates trace_3.bak.
  m_tracer->TraceText(u"[T] text");
  m_tracer->HexDump("x", 1);
  EXPECT_FALSE(fs::exists(m_folder + "/trace_3.bak"));
  m_tracer->Trace(u"[T] three");
  EXPECT_TRUE(fs::exists(m_folder + "/trace_3.bak"));
}

// Four writers, numbered backups and a rotation every few hundred kilobytes,
// while the configuration is re-read and the destination switched: every
// line arrives once and whole.
TEST_F(TracerTest, ConcurrentWritersLoseNoLineAcrossRotations) {
  Configure(3, 2, 1000);
  ASSERT_EQ(Init(), Z_OK);
  // 300 KiB per file over 4 × 25000 lines forces many rotations. The 1000 numbered backups keep
  // all the files.
  m_tracer->SetMaxSize(300 * 1024);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25000;
  std::atomic<bool> done{false};
  std::thread reconfigure([&] {
    for (int i = 0; !done; ++i) {
      // Only lines found in files are counted, so the test expects destinations 2 and 3 both to
      // write the file.
      Set(u"TraceDestination", i % 2 == 0 ? 3 : 2);
      m_tracer->UpdateAllParameters();
      m_tracer->SetMaxSize(300 * 1024);  // a re-read takes the stored (absent) limit
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int n = 0; n < kPerThread; ++n)
        m_tracer->Trace(u"[W] thread %d line %06d %s", t, n, u"padding-padding-padding-padding");
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  reconfigure.join();

  // seen[t][n] marks line n of writer t, so a second sighting counts as a duplicate.
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
  int count = 0, duplicates = 0, torn = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(m_folder)) {
    ++files;
    for (const std::string& line : Lines(entry.path().string())) {
      if (line.find("[W]") == std::string::npos) continue;
      int t = -1, n = -1;
      char tail[64] = {};
      // Parsing starts at "> [W]". A line is torn if its prefix is missing, a field does not scan,
      // a number is out of range, or the padding differs. Only the first three torn lines are
      // reported.
      const size_t at = line.find("> [W]");
      if (!StartsWithPrefix(line) || at == std::string::npos ||
          std::sscanf(line.c_str() + at, "> [W] thread %d line %d %63s", &t, &n, tail) != 3 || t < 0 || t >= kThreads ||
          n < 0 || n >= kPerThread || std::string(tail) != "padding-padding-padding-padding") {
        if (++torn < 4) ADD_FAILURE() << "torn: " << line;
        continue;
      }
      duplicates += seen[t][n] ? 1 : 0;
      seen[t][n] = true;
      ++count;
    }
  }
  // More than ten files shows that rotations really happened while the writers ran.
  EXPECT_GT(files, 10);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST_F(TracerTest, SelfTrackingPicksUpALevelChangeWithoutACall) {
  Configure(1, 2);
  // Passing true to Initialize starts a thread that watches the key. The level below changes with
  // no call on the tracer but GetTraceLevel.
  ASSERT_EQ(Init(true), Z_OK);
  ASSERT_EQ(m_tracer->GetTraceLevel(), 1);
  Set(u"TraceLevel", 4);
  // Polls for up to 500 × 10 ms and stops early once the new level shows.
  for (int i = 0; i < 500 && m_tracer->GetTraceLevel() != 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m_tracer->GetTraceLevel(), 4);
}

TEST_F(TracerTest, TimeLimitEndsTracingAfterOneDay) {
  constexpr int64_t T = 1700000000;
  std::atomic<int64_t> now{T};
  // The clock is set before Initialize, so the stored stamp and the limit are judged against this
  // counter.
  m_tracer->SetClock([&] { return now.load(); });
  Configure(3, 2);
  Set(u"TimeLimit", 1);
  Set(u"TimeStamp", static_cast<uint32_t>(T));
  ASSERT_EQ(Init(), Z_OK);
  // Exactly 86400 seconds after the stamp is still inside the day; one second more ends it.
  now = T + 86400;
  m_tracer->Trace(u"[T] at the limit");
  now = T + 86401;
  m_tracer->Trace(u"[T] past the limit");
  EXPECT_EQ(TestLines(TracePath()), std::vector<std::string>{"[T] at the limit"});
  EXPECT_EQ(m_tracer->GetTraceLevel(), 0);
  uint32_t v = 0;
  // Ending the timed trace removes TimeLimit and TimeStamp and stores level 0.
  EXPECT_FALSE(Get(u"TimeLimit", v));
  EXPECT_FALSE(Get(u"TimeStamp", v));
  ASSERT_TRUE(Get(u"TraceLevel", v));
  EXPECT_EQ(v, 0u);
}

TEST_F(TracerTest, TimedTraceStartsAtTheNextRead) {
  std::atomic<int64_t> now{1700000000};
  m_tracer->SetClock([&] { return now.load(); });
  Configure(0, 2);
  ASSERT_EQ(Init(), Z_OK);
  // Enabling changes nothing until the next read of the configuration.
  m_tracer->EnableTimedTrace(u"Prod");
  EXPECT_EQ(m_tracer->GetTraceLevel(), 0);
  now += 61;  // the once-a-minute level check reads the configuration again
  EXPECT_EQ(m_tracer->GetTraceLevel(), 3);
  uint32_t stamp = 0;
  ASSERT_TRUE(Get(u"TimeStamp", stamp));
  // The stamp written is the clock at that read, T + 61.
  EXPECT_EQ(stamp, static_cast<uint32_t>(now.load()));
  // The timed trace moves the file to a Prod subfolder under the shared folder that SetUp pointed
  // into m_temp.
  const std::string folder = m_temp.path() + "/shared/Norvane/Prod/";
  EXPECT_EQ(ToUtf8(m_tracer->GetTraceFilePath()), folder + "trace.log");
  m_tracer->Trace(u"[T] timed");
  EXPECT_EQ(TestLines(folder + "trace.log"), std::vector<std::string>{"[T] timed"});
}

// A read-only tracer cannot remove the values of a timed trace whose day is
// over. Re-reading them (the level check every minute) must not switch
// tracing on again, rotate the file and end at once, minute after minute,
// until the day's trace is gone; nor may re-reads during the day restart it.
TEST_F(TracerTest, ReadOnlyTimedTraceEndsOnceAndKeepsTheDaysFile) {
  constexpr int64_t T = 1700000000;
  // Runs once with a stored stamp and once without one. In the second run the read-only tracer
  // takes the start time itself.
  for (const bool stampStored : {true, false}) {
    SCOPED_TRACE(stampStored ? "stamp in the key" : "stamp taken by the tracer");
    Fresh();
    std::atomic<int64_t> now{T};
    m_tracer->SetClock([&] { return now.load(); });
    Configure(3, 2, 1);
    Set(u"TimeLimit", 1);
    if (stampStored) Set(u"TimeStamp", static_cast<uint32_t>(T));
    ASSERT_EQ(Init(false, true), Z_OK);
    m_tracer->Trace(u"[T] the day");
    now = T + 50000;
    // T + 50000 is still inside the day, so this re-read must not restart the day or the file.
    ASSERT_TRUE(m_tracer->UpdateAllParameters());  // a re-read during the day
    m_tracer->Trace(u"[T] still the day");
    // One second past the day ends tracing, even though the values cannot be removed.
    now = T + 86401;
    m_tracer->Trace(u"[T] past the day");
    EXPECT_EQ(m_tracer->GetTraceLevel(), 0);
    for (int minute = 0; minute < 3; ++minute) {
      now += 61;
      EXPECT_EQ(m_tracer->GetTraceLevel(), 0);
      m_tracer->Trace(u"[T] later");
    }
    EXPECT_EQ(TestLines(TracePath()), (std::vector<std::string>{"[T] the day", "[T] still the day"}));
    // With backup 1, any reopen of the file would have moved it to trace.bak.
    EXPECT_FALSE(fs::exists(m_folder + "/trace.bak"));

    // Asking for a new timed trace starts a new day.
    m_tracer->EnableTimedTrace(u"Prod");
    // EnableTimedTrace overrides the leftover values. The next minute's read switches level 3 on
    // again with a new file in the shared folder.
    now += 61;
    EXPECT_EQ(m_tracer->GetTraceLevel(), 3);
    m_tracer->Trace(u"[T] new day");
    EXPECT_EQ(TestLines(m_temp.path() + "/shared/Norvane/Prod/trace.log"), std::vector<std::string>{"[T] new day"});
  }
}

// The start time of an earlier timed trace is left in the key (its process
// ended before the day was over, or a read-only tracer could not remove it).
// Enabling timed tracing again starts a new day rather than ending at once.
TEST_F(TracerTest, EnableTimedTraceStartsANewDay) {
  constexpr int64_t T = 1700000000;
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    Fresh();
    std::atomic<int64_t> now{T};
    m_tracer->SetClock([&] { return now.load(); });
    Configure(0, 2);
    // The stamp is three days old. Judged alone, it would end a timed trace at its first check.
    Set(u"TimeStamp", static_cast<uint32_t>(T - 3 * 86400));
    ASSERT_EQ(Init(false, readOnly), Z_OK);
    m_tracer->EnableTimedTrace(u"Prod");
    now += 61;
    EXPECT_EQ(m_tracer->GetTraceLevel(), 3);
    m_tracer->Trace(u"[T] timed");
    // The level is still 3 after a trace, so the old stamp did not end the new day.
    EXPECT_EQ(m_tracer->GetTraceLevel(), 3);
    EXPECT_EQ(TestLines(m_temp.path() + "/shared/Norvane/Prod/trace.log"), std::vector<std::string>{"[T] timed"});
    uint32_t stamp = 0;
    if (readOnly) {
      EXPECT_FALSE(Get(u"TimeStamp", stamp));
    } else {
      ASSERT_TRUE(Get(u"TimeStamp", stamp));
      EXPECT_EQ(stamp, static_cast<uint32_t>(now.load()));
    }
  }
}

// The configuration key deleted and made again: the watcher follows it back
// (the writable tracer makes it again itself, writing its configuration with
// "TraceLevel" = 0).
TEST_F(TracerTest, SelfTrackingKeepsWatchingAfterTheKeyIsDeletedAndMadeAgain) {
  // Polls for up to 500 × 10 ms and returns the condition's final result.
  const auto waitFor = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    Fresh();
    Configure(1, 2);
    ASSERT_EQ(Init(true, readOnly), Z_OK);
    // RegDeleteTree returns 0 on success. It removes kKey with all its values, and the watcher
    // then reads level 0.
    ASSERT_EQ(zop::platform::RegDeleteTree(zop::HKEY_CURRENT_USER, kKey), 0);
    ASSERT_TRUE(waitFor([&] { return m_tracer->GetTraceLevel() == 0; }));
    uint32_t v = 0;
    if (!readOnly) {
      // "TimeLimit" is the last value the tracer writes back.
      ASSERT_TRUE(waitFor([&] { return Get(u"TimeLimit", v); }));
    }
    // Set makes kKey again if it is missing, and the watcher must now notice the change in the
    // remade key.
    Set(u"TraceLevel", 4);
    EXPECT_TRUE(waitFor([&] { return m_tracer->GetTraceLevel() == 4; }));
  }
}

// A re-read that fails (here the new folder cannot be made for a while)
// leaves the tracer writing to the file it has; once the folder can be made,
// the once-a-minute level check finishes the switch without any further
// change in the key.
TEST_F(TracerTest, FailedReReadDoesNotStopFileOutput) {
  std::atomic<int64_t> now{1700000000};
  m_tracer->SetClock([&] { return now.load(); });
  Configure(3, 2);
  ASSERT_EQ(Init(), Z_OK);
  zop::IEventsThread* pEvents = nullptr;
  zop::HANDLE hEvent = nullptr;
  // This watcher is driven by hand: the test waits on hEvent and calls OnEvent itself.
  ASSERT_EQ(m_tracer->TrackConfigurationChanges(&pEvents, &hEvent), Z_OK);
  m_tracer->Trace(u"[T] before");

  // A plain file where a folder must be created makes folder creation fail, so the re-read fails.
  const std::string blocker = m_temp.path() + "/blocker";  // a file where a folder should go
  std::ofstream(blocker) << "x";
  SetFolder(blocker + "/traces");
  Set(u"TraceLevel", 2);
  ASSERT_EQ(zop::platform::WaitForSingleObject(hEvent, 5000), zop::platform::kWaitObject0);
  // OnEvent runs the re-read the signalled change asks for. The tracer keeps its current path, as
  // the next check shows.
  pEvents->OnEvent(0);
  m_tracer->Trace(u"[T] during");
  EXPECT_EQ(ToUtf8(m_tracer->GetTraceFilePath()), TracePath());

  fs::remove(blocker);
  // Once the blocker is gone, the next level check after 61 seconds retries the new folder and
  // completes the switch.
  now += 61;
  EXPECT_EQ(m_tracer->GetTraceLevel(), 2);
  m_tracer->Trace(u"[T] after");
  // The old file keeps the lines written before the switch; only "after" reaches the new folder.
  EXPECT_EQ(TestLines(TracePath()), (std::vector<std::string>{"[T] before", "[T] during"}));
  EXPECT_EQ(TestLines(blocker + "/traces/trace.log"), std::vector<std::string>{"[T] after"});
}

TEST_F(TracerTest, TrackConfigurationChangesHandsOutOneWatcher) {
  Configure(1, 1);
  ASSERT_EQ(Init(), Z_OK);
  zop::IEventsThread* pEvents = nullptr;
  zop::HANDLE hEvent = nullptr;
  // Each null out-parameter fails the call and produces its own debug message.
  EXPECT_EQ(m_tracer->TrackConfigurationChanges(nullptr, &hEvent), Z_FAIL);
  EXPECT_TRUE(DebugHas("> [NvTracer::TrackConfigurationChanges] ___Error: The parameter pIEventsThread is not valid."));
  EXPECT_EQ(m_tracer->TrackConfigurationChanges(&pEvents, nullptr), Z_FAIL);
  EXPECT_TRUE(
      DebugHas("> [NvTracer::TrackConfigurationChanges] ___Error: The parameter phNotificationEvent is not valid."));

  // The first valid call hands out the watcher and its notification event.
  ASSERT_EQ(m_tracer->TrackConfigurationChanges(&pEvents, &hEvent), Z_OK);
  ASSERT_NE(pEvents, nullptr);
  Set(u"TraceLevel", 2);
  ASSERT_EQ(zop::platform::WaitForSingleObject(hEvent, 5000), zop::platform::kWaitObject0);
  // OnEvent returns 0 and applies the changed level.
  EXPECT_EQ(pEvents->OnEvent(0), 0);
  EXPECT_EQ(m_tracer->GetTraceLevel(), 2);

  zop::IEventsThread* pSecond = nullptr;
  zop::HANDLE hSecond = nullptr;
  // A second request fails and leaves hSecond null.
  EXPECT_EQ(m_tracer->TrackConfigurationChanges(&pSecond, &hSecond), Z_FAIL);
  EXPECT_TRUE(DebugHas("> [NvTracer::TrackConfigurationChanges] Alreay Tracing changes."));
  EXPECT_EQ(hSecond, nullptr);
}

TEST_F(TracerTest, TraceFolderProblems) {
  struct Case {
    std::string folder;
    bool wantOk;
  } cases[] = {
      {"/proc/zop-none/traces", false},  // cannot be created
      {"relative-folder", false},        // no separator
      {"", false},
      {"@/a/b/c", true},  // "@" stands for the temporary folder: missing levels are created
  };
  // The working folder is switched to an empty one, so a file made through a relative path would
  // show up there.
  const fs::path previous = fs::current_path();
  const std::string working = m_temp.path() + "/working";
  fs::create_directories(working);
  fs::current_path(working);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Fresh();
    Configure(3, 2);
    // For the empty case folder[0] reads the string's terminator, so that folder is kept as it is.
    const std::string folder = c.folder[0] == '@' ? m_temp.path() + c.folder.substr(1) : c.folder;
    SetFolder(folder);
    EXPECT_EQ(Init(), c.wantOk ? Z_OK : Z_FAIL);
    // A failed Initialize still leaves Trace returning Z_OK.
    EXPECT_EQ(m_tracer->Trace(u"[T] after"), Z_OK);  // no file, no crash
    if (c.wantOk) {
      EXPECT_EQ(TestLines(folder + "/trace.log"), std::vector<std::string>{"[T] after"});
    } else {
      // No file anywhere, and in particular none in the working folder,
      // even when a level change opens the file again.
      EXPECT_EQ(m_tracer->GetTraceFilePath(), u"");
      // A level change reopens the file, so this checks that reopening also finds no usable path.
      m_tracer->SetTraceLevel(4);
      m_tracer->Trace(u"[T] reopened");
      EXPECT_TRUE(fs::is_empty(working));
    }
  }
  // The working folder is restored because it belongs to the whole process.
  fs::current_path(previous);
}

TEST_F(TracerTest, MissingFolderMeansTheProgramsFolder) {
  // No TraceFolder value is written, so the file goes to the executable's folder. Level 0 still
  // sets the path.
  Set(u"TraceLevel", 0);
  ASSERT_EQ(Init(), Z_OK);
  const std::string exe = ToUtf8(zop::platform::GetModuleFileName(nullptr));
  EXPECT_EQ(ToUtf8(m_tracer->GetTraceFilePath()), exe.substr(0, exe.rfind('/') + 1) + "trace.log");
}

TEST_F(TracerTest, AccessDeniedMovesTheFileToTheLowFolder) {
  Configure(3, 2);
  SetFolder("/sys");  // refuses new files even to the superuser
  ASSERT_EQ(Init(), Z_OK);
  // The low folder is XDG_DATA_HOME with "Low" appended.
  const std::string low = m_temp.path() + "/dataLow/Norvane/trace.log";
  EXPECT_EQ(ToUtf8(m_tracer->GetTraceFilePath()), low);
  m_tracer->Trace(u"[T] low");
  EXPECT_EQ(TestLines(low), std::vector<std::string>{"[T] low"});
}

TEST_F(TracerTest, FullDiskDropsLinesQuietly) {
  Configure(3, 2);
  fs::create_directories(m_folder);
  // Writes through this link fail for lack of space. Trace and Flush must still return Z_OK.
  fs::create_symlink("/dev/full", TracePath());
  ASSERT_EQ(Init(), Z_OK);
  EXPECT_EQ(m_tracer->Trace(u"[T] nowhere"), Z_OK);
  EXPECT_EQ(m_tracer->Flush(), Z_OK);
}

TEST_F(TracerTest, TraceInfoNeedsLevelThree) {
  zop::INvTracer* p = nullptr;
  // TraceInfo goes through the singleton from TracerHolder, which is a different tracer from
  // m_tracer.
  ASSERT_EQ(zop::TracerHolder().GetSingleton(&p), Z_OK);
  Configure(2, 2);
  ASSERT_EQ(p->Initialize(u"trace.log", zop::HKEY_CURRENT_USER, kBase, 0, nullptr, 0), Z_OK);
  // At level 2 this line is dropped; after SetTraceLevel(3) the second one is written.
  zop::TraceInfo(u"[T] info %d", 2);
  p->SetTraceLevel(3);
  zop::TraceInfo(u"[T] info %d", 3);
  EXPECT_EQ(TestLines(TracePath()), std::vector<std::string>{"[T] info 3"});
  // The singleton's reference is given back, so its file is closed before TearDown.
  EXPECT_EQ(zop::TracerHolder().ReleaseSingleton(p), Z_OK);
}

}  // namespace
