#pragma once
// Fixed values of the handset window itself, beside the link's in link/LinkConstants.h.

#include <cstdint>

// The id of the window's one timer, which sends the keep-alive status report.
inline constexpr uint32_t kKeepAliveTimerId = 1;
// In the window's teardown, after the link's socket was closed and before the audio devices are.
inline constexpr uint32_t kTeardownPauseMs = 100;
