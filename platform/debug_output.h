// Debugger output: a process-wide sink, silent unless ZOP_DEBUG_OUTPUT is
// "stderr" or a file path, or a test has installed a capture.
#pragma once

#include <functional>
#include <string_view>

namespace zop::platform {

void OutputDebugString(const char16_t* pText);

// Installs (or, with an empty function, removes) a process-wide capture that
// receives every text in addition to the configured destination.
using DebugOutputCapture = std::function<void(std::u16string_view)>;
void SetDebugOutputCapture(DebugOutputCapture capture);

}  // namespace zop::platform
