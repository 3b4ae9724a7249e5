#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "base/result.h"

namespace harlowmere::engine {

// The process groups of the install commands running in this process, so
// that quitting ends every one of them, with whatever they started, instead
// of leaving them to download on without us. Process-wide; thread-safe.

// Runs `spawn` (which starts a command as the leader of a process group of
// its own and gives its pid) and records the group, both under one lock, so
// a command is either recorded before the installs end or never started.
// Failure: "the application is quitting" once end_install_groups ran (`spawn`
// is not called), or `spawn`'s own failure.
base::Result<pid_t> spawn_install_group(const std::function<base::Result<pid_t>()>& spawn);

// Forgets the group of `leader`, which has ended but must not be reaped yet
// (so its pid still names its group). Gives whether installs are ending, in
// which case the caller kills the rest of the group before reaping.
bool forget_install_group(pid_t leader);

// Whether end_install_groups ran: installs are being ended, nothing new starts.
bool install_groups_ending();

// Sends SIGKILL to every recorded group and refuses new ones from now on, then
// waits until every killed leader has ended and been forgotten, or `bound`
// passed. Gives whether every one ended in time.
bool end_install_groups(std::chrono::milliseconds bound);

}  // namespace harlowmere::engine
