#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "base/result.h"

namespace harlowmere::engine {

// The process groups of the install commands running in this process, so
// that quitting ends every one of them, with whatever they started, instead
// of leaving them to download on without us. Process-wide; thread-safe.

// Which install the calling thread works for, so that a Cancel of that
// install ends its groups (and its downloads) and no other's. The install
// worker holds one for its whole run; `install` names the install (its slot),
// nullptr: none.
class InstallScope {
 public:
  explicit InstallScope(const void* install);
  ~InstallScope();
  InstallScope(const InstallScope&) = delete;
  InstallScope& operator=(const InstallScope&) = delete;

 private:
  const void* previous_;
};

// Runs `spawn` (which starts a command as the leader of a process group of
// its own and gives its pid) and records the group, both under one lock, so
// a command is either recorded before the installs end or never started.
// Failure: "the application is quitting" once end_install_groups ran, or
// "the install was cancelled" once the calling thread's install was
// (`spawn` is not called), or `spawn`'s own failure.
base::Result<pid_t> spawn_install_group(const std::function<base::Result<pid_t>()>& spawn);

// Forgets the group of `leader`, which has ended but must not be reaped yet
// (so its pid still names its group). Gives whether installs are ending or
// its install was cancelled, in which case the caller kills the rest of the
// group before reaping.
bool forget_install_group(pid_t leader);

// Whether end_install_groups ran: installs are being ended, nothing new starts.
bool install_groups_ending();

// Sends SIGKILL to every recorded group of `install` and refuses it new ones
// (and its downloads) until reopen_install. Does not wait.
void cancel_install_groups(const void* install);

// Lets `install` start groups again: its next run begins.
void reopen_install(const void* install);

// Whether the calling thread's install was cancelled.
bool install_cancelled();

// Sends SIGKILL to every recorded group and refuses new ones from now on, then
// waits until every killed leader has ended and been forgotten, or `bound`
// passed. Gives whether every one ended in time.
bool end_install_groups(std::chrono::milliseconds bound);

}  // namespace harlowmere::engine
