// The zopster host's side of the connection to the plug-in: the requests it
// serves with the manager's own entry points (manager/zopsters_manager_impl.h,
// manager/zopster_host_side.h), and the ZOPInterface callbacks of its
// zopsters carried to the plug-in in the order they are made.
// See docs/isolation.md
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/unique_fd.h"

namespace zop::zopsterhost {

// Opens the connection and installs the callback table (before the runtime
// starts). False when the connection cannot be served.
bool Connect(UniqueFd socket);
// One line for the plug-in's trace.
void Trace(std::u16string_view line);
// Wires the manager's registrations, loads and compiled libraries to the
// plug-in; compiles write into the staging folder.
void WireManager(const std::filesystem::path& stagingFolder);
// Tells the plug-in the runtime runs, then serves until the plug-in goes.
void ServeUntilClosed();

}  // namespace zop::zopsterhost
