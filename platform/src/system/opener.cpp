#include "system/opener.h"

#include <sys/wait.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "system/child_process.h"

namespace harlowmere::platform {

namespace {

constexpr const char* kCheckDefaults =
    "Check that your desktop has a default web browser and file manager (xdg-settings get "
    "default-web-browser names the browser), then try again.";

// The exit statuses that xdg-open documents.
const char* opener_reason(int code) {
  switch (code) {
    case 1:
      return "it did not understand its command line";
    case 2:
      return "the file or folder does not exist";
    case 3:
      return "a program it needs is missing";
    case 4:
      return "the desktop could not open it";
    default:
      return "it failed";
  }
}

// The opener's exit, shared between the caller and the thread that reaps it:
// the caller may give up waiting before the opener ends.
struct Exit {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> status;
};

}  // namespace

base::Status open_with_system(const std::string& target, std::chrono::milliseconds wait) {
  // What it starts (a browser, say) may outlive us; its own messages go where
  // ours go.
  auto spawned = spawn_child({.program = "xdg-open",
                              .arguments = {target},
                              .output = ChildStream::inherit,
                              .errors = ChildStream::inherit});
  if (!spawned && !find_program("xdg-open")) {
    return base::Status::failure(
        "The desktop's opener (xdg-open) is not installed, so nothing could be opened. Install it "
        "with sudo apt install xdg-utils, then try again.");
  }
  if (!spawned) {
    return base::Status::failure("The desktop's opener (xdg-open) could not be started: " +
                                 spawned.error() + ". Try again.");
  }
  const pid_t pid = spawned.value().pid;

  // The opener is always reaped here, also after the caller stopped waiting,
  // rather than left a zombie.
  auto exit = std::make_shared<Exit>();
  std::thread([pid, exit] {
    int status = 0;
    wait_for_child(pid, &status);
    std::lock_guard lock(exit->mutex);
    exit->status = status;
    exit->changed.notify_all();
  }).detach();

  std::unique_lock lock(exit->mutex);
  if (!exit->changed.wait_for(lock, wait, [&] { return exit->status.has_value(); })) {
    return base::Status::success();
  }
  const int status = *exit->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Status::success();
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return base::Status::failure("The desktop's opener (xdg-open) could not open " + target + ": " +
                                 opener_reason(code) + " (exit status " + std::to_string(code) +
                                 "). " + kCheckDefaults);
  }
  return base::Status::failure("The desktop's opener (xdg-open) stopped on signal " +
                               std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) +
                               " before it opened " + target + ". Try again.");
}

}  // namespace harlowmere::platform
