#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace harlowmere::engine {

// One install step's command.
struct InstallCommand {
  // A path, or a name looked up on the PATH the command will run with.
  std::string program;
  std::vector<std::string> arguments;
  // Added to (or replacing in) the application's environment. Nothing is
  // removed; the working folder is the application's own.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Receives each output line, as valid UTF-8 (invalid bytes become U+FFFD).
using LineHandler = std::function<void(const std::string& line)>;

// Runs `command` with standard input from /dev/null, reading its standard
// output and standard error on two threads of their own. Lines end at every
// "\n" and every "\r"; empty lines are dropped; a last unterminated piece is a
// line too. `handler` runs on the calling thread, once per line, in arrival
// order (both streams interleaved). Returns after both streams closed and the
// process was reaped: its exit code, or -1 when a signal ended it.
// Failure: the system's error text when the command cannot be started (for
// example "No such file or directory") or when the wait fails.
// The child inherits no descriptor but 0, 1 and 2. It leads a process group
// of its own, recorded with the install groups (install_groups.h): when it
// fails, or the application quits, everything left in its group is killed
// before this returns. Failure also: "the application is quitting" (nothing
// is started once the installs are being ended).
base::Result<int> run_command(const InstallCommand& command, const LineHandler& handler);

}  // namespace harlowmere::engine
