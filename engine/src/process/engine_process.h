#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace harlowmere::engine {

// The PATH every engine child gets; a starter may put its own folder in front.
inline constexpr std::string_view kEngineChildPath =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// How many of an engine's most recent output lines are kept.
inline constexpr std::size_t kEngineLogLines = 300;

// An engine's state as shown to others.
enum class EngineRun { stopped = 0, starting = 1, ready = 2 };

// "stopped", "starting" or "ready": the JSON form of an EngineRun.
std::string_view engine_run_name(EngineRun run);

// The recent output of one engine child, shared by its EngineProcess and the
// child's log readers. Every field is read and written under `mutex`.
struct EngineLog {
  std::mutex mutex;
  // UTF-8 lines, oldest first, at most kEngineLogLines.
  std::deque<std::string> lines;
  // Set when a line holding the ready marker was read; cleared only by
  // spawn_engine and stop_process.
  bool ready = false;
  // Raised by every spawn. A reader appends only while the generation it was
  // started with is still current, so the readers of an earlier child (kept
  // alive, say, by a grandchild that still holds its pipe) never write into
  // the log of the next one.
  std::uint64_t generation = 0;
  // The current child's streams not yet read to their end; `streams_ended`
  // is notified each time one ends.
  int open_streams = 0;
  std::condition_variable streams_ended;
};

// A command prepared by an engine's starter.
struct EngineCommand {
  // A path, or a name looked up on the PATH the child will have.
  std::string program;
  std::vector<std::string> arguments;
  // Added to (or replacing in) the application's environment; nothing else is
  // removed or changed.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child's working folder; the application's own when empty.
  std::filesystem::path working_dir;
};

// The child process held by an EngineProcess.
struct EngineChild {
  pid_t pid = -1;
  // Set once waitpid has collected it; a reaped pid is never signalled.
  bool reaped = false;
};

// One per engine, shared (std::shared_ptr) by every thread that starts, reads
// or stops it. Lock order: `child_mutex` before the log's mutex. Destroying it
// runs stop_process first, so no engine outlives the application's handle.
class EngineProcess {
 public:
  explicit EngineProcess(std::uint16_t port);
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  friend base::Status spawn_engine(EngineProcess&, EngineCommand, std::string);
  friend EngineRun engine_state(EngineProcess&);
  friend void stop_process(EngineProcess&);
  friend void close_process(EngineProcess&);
  friend std::vector<std::string> recent_log_lines(EngineProcess&);
  friend std::vector<std::string> log_lines_after_output(EngineProcess&, std::chrono::milliseconds);

  std::shared_ptr<EngineLog> log_;
  std::mutex child_mutex_;
  std::optional<EngineChild> child_;
  // Set when the application quits: nothing starts a child after that.
  bool closed_ = false;
  std::uint16_t port_;
};

// A new EngineProcess for the engine on `port`: empty log, no child.
std::shared_ptr<EngineProcess> new_engine_process(std::uint16_t port);

// Starts `command` as the engine's child unless one still runs (then nothing
// is started, the log is left as it is, and the answer is success). Otherwise
// clears the log and its ready flag, starts the child with standard input from
// /dev/null and standard output and error into pipes read by two detached
// reader threads, which set `ready` on a line containing `ready_marker`.
// The child inherits no descriptor but 0, 1 and 2, and starts with default
// signal dispositions and an empty signal mask.
// Failure: "Could not start the engine: {}" with the system's error text; the
// previously held child (if any) stays in place and the log stays empty.
// Thread-safe; two concurrent spawns never start two children.
base::Status spawn_engine(EngineProcess& process, EngineCommand command, std::string ready_marker);

// stopped (no child, or it has exited), starting, or ready (running and its
// marker was seen). Never blocks on the child.
EngineRun engine_state(EngineProcess& process);

// Sends SIGKILL to the child (unless already reaped), waits for it without a
// time limit, empties the slot and clears `ready`. The log lines stay. Signal
// and wait errors are ignored. Only the child itself is signalled.
void stop_process(EngineProcess& process);

// stop_process, after which every spawn_engine fails with
// "Harlowmere Local is quitting, so the engine was not started." An install
// or a menu click finishing while the application quits cannot leave an
// engine running behind it.
void close_process(EngineProcess& process);

namespace detail {
// Runs in stop_process between the kill and the reap; tests set it to hold
// the reap. Set only while no engine is being stopped.
std::function<void()>& before_reap_hook();
}  // namespace detail

// A copy of the log lines, oldest first.
std::vector<std::string> recent_log_lines(EngineProcess& process);

// recent_log_lines once the current child's output has ended (both streams
// read to their end), or once `limit` has passed: a grandchild may hold them
// open. A child that has exited may not yet have had its last lines read;
// after this they are in the log.
std::vector<std::string> log_lines_after_output(EngineProcess& process,
                                                std::chrono::milliseconds limit);

// How long port_in_use waits for a connection.
inline constexpr std::chrono::milliseconds kPortProbeLimit{500};

// True when something on 127.0.0.1 accepts a TCP connection on `port` within
// kPortProbeLimit (an engine started by hand counts too). Sends nothing and
// closes at once; every failure, the time limit included, gives false.
bool port_in_use(std::uint16_t port);

}  // namespace harlowmere::engine
