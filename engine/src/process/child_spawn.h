#pragma once

// Starting child processes for engines and install commands. Internal to the
// engine library.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace harlowmere::engine::detail {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct ChildSpec {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path working_dir;  // empty: the parent's
  // The child leads a new process group of its own (its pid is the group's
  // id), so everything it starts can be ended together.
  bool own_process_group = false;
};

struct SpawnedChild {
  pid_t pid = -1;
  Fd stdout_read;
  Fd stderr_read;
};

// Starts `spec` with posix_spawn: standard input from /dev/null, standard
// output and error into fresh pipes whose read ends are returned (both
// close-on-exec). Every other descriptor is closed in the child, signal
// dispositions are reset to their defaults and the signal mask is emptied.
// A bare program name is looked up on the child's PATH. Failure: the
// system's error text.
base::Result<SpawnedChild> spawn_child(const ChildSpec& spec);

// Blocks until `pid` has ended and reaps it; retries interrupted waits.
// Gives the raw wait status, or -1 with errno set when the wait failed.
int wait_for_child(pid_t pid, int* status);

// The system's text for an errno value, e.g. "No such file or directory".
std::string error_text(int err);

}  // namespace harlowmere::engine::detail
