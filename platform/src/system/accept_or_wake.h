#pragma once

#include <chrono>
#include <optional>

#include "base/unique_fd.h"

namespace harlowmere::platform {

// How long a listener waits before it tries again to take a connection that
// failed for want of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The wait of a thread that serves a listening socket until it is told to
// stop: blocks until `listener` has a connection, then takes it with accept4
// (close-on-exec from the start) and returns it. Returns nullopt once `wake`
// (an eventfd or pipe end) is readable, or when poll fails other than by an
// interruption: the caller's loop ends then. A connection that went away
// before it was taken is skipped. While the process or the system has no
// descriptor or memory to spare, the connection stays queued and is tried
// again every `kAcceptRetryPause`, not in a loop that keeps a core busy; the
// wake still ends the wait at once.
std::optional<base::UniqueFd> accept_or_wake(int listener, int wake);

}  // namespace harlowmere::platform
