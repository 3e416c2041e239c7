// Frames over a connected stream socket: a 4-byte little-endian length and
// that many bytes. Used by the plug-in's local services and by the compiler
// workers it talks to over a socket pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zop::platform {

inline constexpr int kWaitForever = -1;

enum class FrameStatus { Ok, Closed, TooLarge, TimedOut, Failed };
// Whole frame or nothing; false when the peer has gone (never a signal).
bool WriteFrame(int fd, std::string_view payload);
// The length is checked against nMaxSize before anything is allocated.
// nTimeoutMs bounds the whole read (kWaitForever: no bound).
FrameStatus ReadFrame(int fd, uint32_t nMaxSize, std::string& payload, int nTimeoutMs = kWaitForever);

}  // namespace zop::platform
