// Several processes writing one key at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/common/files.h"

namespace zop::platform {
namespace {

using RegistryProcesses = testing::RegistryTest;

// Runs body in a child process; the child's exit code is 0 when body is true.
pid_t Spawn(const std::function<bool()>& body) {
  // The child runs body and leaves through _exit, never returning into the test framework; a
  // failed fork returns -1 to the parent.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

bool Succeeded(pid_t pid) {
  int status = 0;
  // pid > 0 turns a failed fork into failure, and WIFEXITED rejects a child ended by a signal.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives names such as "child1-0", unique across both writers and all indices.
std::u16string ValueName(int nChild, int i) { return U16("child" + std::to_string(nChild) + "-" + std::to_string(i)); }

TEST_F(RegistryProcesses, ConcurrentWritersLoseNothing) {
  constexpr int kPerChild = 500;
  {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Shared", KEY_ALL_ACCESS, key.put(), nullptr), 0);
  }
  auto writer = [&](int nChild) {
    return [nChild] {
      UniqueKey key;
      if (RegOpenKeyEx(HKEY_CURRENT_USER, u"Shared", 0, KEY_SET_VALUE, key.put()) != 0) return false;
      for (int i = 0; i < kPerChild; ++i) {
        // For example, child 2 at index 7 writes 200007; for i below 100000 each value shows which
        // writer made which write.
        const uint32_t n = static_cast<uint32_t>(nChild * 100000 + i);
        if (RegSetValueEx(key.get(), ValueName(nChild, i).c_str(), REG_DWORD, reinterpret_cast<const uint8_t*>(&n),
                          4) != 0)
          return false;
      }
      return true;
    };
  };
  // Both writers run at the same time against the one key, and each is reaped and checked before
  // anything is read back.
  const pid_t a = Spawn(writer(1));
  const pid_t b = Spawn(writer(2));
  ASSERT_TRUE(Succeeded(a));
  ASSERT_TRUE(Succeeded(b));

  UniqueKey key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Shared", 0, KEY_READ, key.put()), 0);
  for (int nChild = 1; nChild <= 2; ++nChild) {
    for (int i = 0; i < kPerChild; ++i) {
      uint32_t n = 0, cb = 4;
      ASSERT_EQ(RegQueryValueEx(key.get(), ValueName(nChild, i).c_str(), nullptr, reinterpret_cast<uint8_t*>(&n), &cb),
                0)
          << nChild << "/" << i;
      EXPECT_EQ(n, static_cast<uint32_t>(nChild * 100000 + i));
    }
  }
  char16_t name[64];
  uint32_t cch = 64;
  // Index 2 * kPerChild = 1000 is the first index past the values written, so this checks the
  // count as well as the contents.
  EXPECT_EQ(RegEnumValue(key.get(), 2 * kPerChild, name, &cch, nullptr, nullptr, nullptr), 259);
}

TEST_F(RegistryProcesses, ReadersNeverSeeATornValue) {
  constexpr uint32_t kSize = 4096;
  constexpr int kWrites = 150;
  UniqueKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Torn", KEY_ALL_ACCESS, key.put(), nullptr), 0);
  // The value starts as 4096 'I' bytes, so any read that is not torn is one repeated byte.
  const std::vector<uint8_t> initial(kSize, 'I');
  ASSERT_EQ(RegSetValueEx(key.get(), u"v", REG_BINARY, initial.data(), kSize), 0);
  auto writer = [&](uint8_t fill) {
    return [fill] {
      UniqueKey k;
      if (RegOpenKeyEx(HKEY_CURRENT_USER, u"Torn", 0, KEY_SET_VALUE, k.put()) != 0) return false;
      const std::vector<uint8_t> data(kSize, fill);
      for (int i = 0; i < kWrites; ++i)
        if (RegSetValueEx(k.get(), u"v", REG_BINARY, data.data(), kSize) != 0) return false;
      return true;
    };
  };
  // The two writers overwrite the same value with all-'A' and all-'B' data; a read that mixes them
  // fails the uniform check below.
  const pid_t a = Spawn(writer('A'));
  const pid_t b = Spawn(writer('B'));
  std::vector<uint8_t> buffer(kSize);
  int nStatusA = 0;
  bool bDoneA = false;
  // Reading goes on until writer A has been reaped and at least 50 reads are done; B may still be
  // writing and is reaped at the end.
  for (int nReads = 0; !bDoneA || nReads < 50; ++nReads) {
    // WNOHANG polls without blocking; nStatusA keeps A's status for the final check, because a pid
    // can be reaped only once.
    if (!bDoneA && ::waitpid(a, &nStatusA, WNOHANG) == a) bDoneA = true;
    uint32_t cb = kSize;
    ASSERT_EQ(RegQueryValueEx(key.get(), u"v", nullptr, buffer.data(), &cb), 0);
    ASSERT_EQ(cb, kSize);
    // Every byte must equal the first one.
    ASSERT_TRUE(std::all_of(buffer.begin(), buffer.end(), [&](uint8_t c) { return c == buffer[0]; }))
        << "torn value at read " << nReads;
  }
  EXPECT_TRUE(WIFEXITED(nStatusA) && WEXITSTATUS(nStatusA) == 0);
  EXPECT_TRUE(Succeeded(b));
}

}  // namespace
}  // namespace zop::platform
