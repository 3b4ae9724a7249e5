#pragma once

// Starting child processes: the one place that does, so every child starts
// under the same rules for descriptors and signals.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace harlowmere::platform {

// Where a child's standard output or standard error goes.
enum class ChildStream {
  null_device,  // /dev/null
  inherit,      // this process's own stream
  pipe,         // a fresh pipe; its read end is handed back
};

// Every member has a default initializer, so a designated initializer names
// only what it changes.
struct ChildSpec {
  // A path, or a bare name looked up on the PATH the child will have.
  std::string program{};
  std::vector<std::string> arguments{};
  // Added to this process's environment, replacing entries of the same name.
  std::vector<std::pair<std::string, std::string>> environment{};
  std::filesystem::path working_dir{};  // empty: this process's
  // The child leads a new process group of its own (its pid is the group's
  // id), so everything it starts can be ended together.
  bool own_process_group = false;
  ChildStream output = ChildStream::null_device;
  ChildStream errors = ChildStream::null_device;
};

struct Child {
  pid_t pid = -1;
  // The read ends of the pipes asked for (close-on-exec); empty otherwise.
  base::UniqueFd output;
  base::UniqueFd errors;
};

// Starts `spec` without waiting for it. Every child starts the same way:
// standard input from /dev/null; no other descriptor of this process, not
// even one opened without close-on-exec (a listening socket, say); every
// signal at its default disposition and none blocked, whatever this process's
// threads have set. The caller reaps the child (wait_for_child). Failure: the
// system's text, e.g. "No such file or directory" when the program is not
// found. Safe to call from any thread.
base::Result<Child> spawn_child(const ChildSpec& spec);

// The path `program` would run as (see ChildSpec::program), looked up on this
// process's PATH, or the system's text for why there is none.
base::Result<std::string> find_program(const std::string& program);

// Blocks until `pid` has ended and reaps it; retries interrupted waits.
// Gives 0 with the raw wait status in *status, or -1 with errno set.
int wait_for_child(pid_t pid, int* status);

struct FinishedChild {
  int status = 0;      // the raw wait status
  std::string output;  // all of standard output, as written
};

// Starts `spec`, reads its standard output to the end and waits for it.
// spec.output is ignored (the output is always captured) and spec.errors may
// not be a pipe, which nothing would read (it is taken as the null device).
// Blocks until the child has ended. Failure: as spawn_child.
base::Result<FinishedChild> run_child(ChildSpec spec);

// Sets `name` to `value` in this process's environment for the processes a
// library starts from here and that inherit it (the web engine's), unless
// the person has set it already; children started through spawn_child get
// their environment without it. Call before those processes start and while
// no other thread reads the environment.
void set_environment_for_libraries(const std::string& name, const std::string& value);

// The system's text for an errno value, e.g. "No such file or directory".
std::string system_error_text(int err);

}  // namespace harlowmere::platform
