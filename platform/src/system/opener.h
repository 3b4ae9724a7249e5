#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace harlowmere::platform {

// How long an opener is given to report that it failed.
inline constexpr std::chrono::milliseconds kOpenerWait{2000};

// Hands `target` (an address, a file or a folder) to the desktop's opener,
// xdg-open, as its only argument, and waits at most `wait` for its exit
// status: the desktop shows the target in the user's chosen program.
// Succeeds when the opener exits with 0, or is still running when the wait
// ends (it may run the browser itself; it is reaped later). Fails with a
// sentence for a person when xdg-open is missing or cannot be started, exits
// with another status, or is killed within the wait. Blocks the caller for at
// most `wait`.
base::Status open_with_system(const std::string& target,
                              std::chrono::milliseconds wait = kOpenerWait);

}  // namespace harlowmere::platform
