#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "platform/write_all.h"

namespace zop::platform {
namespace {

// Never destroyed: debug output may be written from threads that outlive
// static destruction.
struct Sink {
  std::mutex lock;
  std::shared_ptr<const DebugOutputCapture> capture;
};

Sink& TheSink() {
  static Sink* s = new Sink;
  return *s;
}

// The destination is read at every call so that a process (or a test) can
// switch it on and off through the environment.
void WriteToDestination(std::u16string_view text) {
  const char* pDest = std::getenv("ZOP_DEBUG_OUTPUT");
  if (pDest == nullptr || *pDest == 0) return;
  const std::string utf8 = ToUtf8(text);
  if (std::string_view(pDest) == "stderr") {
    WriteAll(STDERR_FILENO, utf8.data(), utf8.size());  // debugger output is best effort
    return;
  }
  const int fd = ::open(pDest, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  WriteAll(fd, utf8.data(), utf8.size());
  ::close(fd);
}

}  // namespace

void OutputDebugString(const char16_t* pText) {
  if (pText == nullptr) return;
  const std::u16string_view text(pText, StrLen16(pText));
  Sink& sink = TheSink();
  std::shared_ptr<const DebugOutputCapture> capture;
  {
    // One writer at a time keeps texts from different threads whole.
    std::lock_guard lock(sink.lock);
    WriteToDestination(text);
    capture = sink.capture;
  }
  // Outside the lock, so a capture may itself write debug output.
  if (capture) (*capture)(text);
}

void SetDebugOutputCapture(DebugOutputCapture capture) {
  Sink& sink = TheSink();
  std::shared_ptr<const DebugOutputCapture> p;
  if (capture) p = std::make_shared<const DebugOutputCapture>(std::move(capture));
  std::lock_guard lock(sink.lock);
  sink.capture = std::move(p);
}

}  // namespace zop::platform
