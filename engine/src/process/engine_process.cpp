/*
 * Runs one engine as a child process with both output streams piped, and keeps a shared, bounded
 * log fed by two detached reader threads. A generation number, bumped on each spawn, lets readers
 * of an earlier child drop their lines. The ready flag turns on when any line holds the ready
 * marker. The child handle sits under child_mutex_ and the log under its own mutex, and code that
 * takes both takes the child lock first. Killing and reaping happen outside the child lock, and
 * closing the process refuses later spawns.
 */
#include "process/engine_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include <functional>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "system/child_process.h"

namespace harlowmere::engine {
namespace {

using base::UniqueFd;

// Appends one line to the log, unless a later spawn has replaced the child
// this reader belongs to.
void append_line(EngineLog& log, std::uint64_t generation, std::string line,
                 const std::string& marker) {
  std::lock_guard lock(log.mutex);
  if (log.generation != generation) return;
  // Ready stays set once any line has held the marker, until a spawn or stop clears it. The log
  // keeps only the newest kEngineLogLines lines.
  if (line.find(marker) != std::string::npos) log.ready = true;
  log.lines.push_back(std::move(line));
  while (log.lines.size() > kEngineLogLines) log.lines.pop_front();
}

void stream_ended(EngineLog& log, std::uint64_t generation) {
  {
    std::lock_guard lock(log.mutex);
    if (log.generation != generation) return;
    --log.open_streams;
  }
  // Notified after the lock is released, waking log_lines_after_output once open_streams reaches
  // zero.
  log.streams_ended.notify_all();
}

// Reads one of the child's streams to its end, line by line. It always reads
// on to end of stream, so the child never blocks on a full pipe.
void pump_log_lines(UniqueFd pipe, std::shared_ptr<EngineLog> log, std::uint64_t generation,
                    std::string marker) {
  char buffer[8192];
  std::string pending;
  while (true) {
    ssize_t n = read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes already pending hold no newline, so the search starts at the new data.
    std::size_t scan_from = pending.size();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n', scan_from); nl != std::string::npos;
         nl = pending.find('\n', start)) {
      std::size_t end = nl;
      // A trailing carriage return is dropped, so "ok\r\n" and "ok\n" give the same line.
      if (end > start && pending[end - 1] == '\r') --end;
      append_line(*log, generation, base::utf8_lossy({pending.data() + start, end - start}),
                  marker);
      start = nl + 1;
    }
    // Only the unfinished tail stays pending for the next read.
    pending.erase(0, start);
  }
  // A last line without a newline is still kept when the stream ends.
  if (!pending.empty()) append_line(*log, generation, base::utf8_lossy(pending), marker);
  stream_ended(*log, generation);
}

void start_reader(UniqueFd pipe, const std::shared_ptr<EngineLog>& log, std::uint64_t generation,
                  const std::string& marker) {
  try {
    // The thread owns the pipe and its own copy of the log pointer, so it can outlive the
    // EngineProcess.
    std::thread(pump_log_lines, std::move(pipe), log, generation, marker).detach();
  } catch (const std::system_error&) {
    // No thread: the pipe closes here, so the child gets EPIPE instead of
    // blocking on a pipe nobody reads. The engine then never becomes ready.
    stream_ended(*log, generation);
  }
}

// Whether the child still runs; reaps it when it has exited. A failed
// question counts as exited.
bool still_running(EngineChild& child) {
  if (child.reaped) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Zero means the child still runs. An error other than EINTR counts as exited without marking it
  // reaped.
  if (r == 0) return true;
  if (r == child.pid) child.reaped = true;
  return false;
}

}  // namespace

std::string_view engine_run_name(EngineRun run) {
  switch (run) {
    case EngineRun::starting:
      return "starting";
    case EngineRun::ready:
      return "ready";
    case EngineRun::stopped:
      break;
  }
  // stopped, and any value outside the enum, both give "stopped".
  return "stopped";
}

EngineProcess::EngineProcess(std::uint16_t port)
    : log_(std::make_shared<EngineLog>()), port_(port) {}

EngineProcess::~EngineProcess() { stop_process(*this); }

std::shared_ptr<EngineProcess> new_engine_process(std::uint16_t port) {
  return std::make_shared<EngineProcess>(port);
}

base::Status spawn_engine(EngineProcess& process, EngineCommand command, std::string ready_marker) {
  // The child lock is held across the spawn, so two callers never start two children.
  std::lock_guard child_lock(process.child_mutex_);
  if (process.closed_) {
    return base::Status::failure("Harlowmere Local is quitting, so the engine was not started.");
  }
  // A running child is kept as it is: calling again neither restarts it nor changes its marker.
  if (process.child_ && still_running(*process.child_)) return base::Status::success();

  std::uint64_t generation;
  {
    std::lock_guard log_lock(process.log_->mutex);
    process.log_->ready = false;
    process.log_->lines.clear();
    process.log_->open_streams = 0;
    // The generation is bumped before the spawn, so readers of the old child find a different
    // number and drop their lines. With open_streams at zero, a failed spawn leaves nothing for
    // log_lines_after_output to wait on.
    generation = ++process.log_->generation;
  }

  const platform::ChildSpec spec{.program = std::move(command.program),
                                 .arguments = std::move(command.arguments),
                                 .environment = std::move(command.environment),
                                 .working_dir = std::move(command.working_dir),
                                 .output = platform::ChildStream::pipe,
                                 .errors = platform::ChildStream::pipe};
  auto spawned = platform::spawn_child(spec);
  if (!spawned)
    return base::Status::failure(fmt::format("Could not start the engine: {}", spawned.error()));

  platform::Child child = std::move(spawned).value();
  {
    std::lock_guard log_lock(process.log_->mutex);
    // Set to two before either reader starts, so each stream_ended counts down from two.
    process.log_->open_streams = 2;
  }
  start_reader(std::move(child.output), process.log_, generation, ready_marker);
  start_reader(std::move(child.errors), process.log_, generation, ready_marker);
  // The previous handle, if any, has exited; it is replaced without a signal.
  process.child_ = EngineChild{child.pid, false};
  return base::Status::success();
}

EngineRun engine_state(EngineProcess& process) {
  std::lock_guard child_lock(process.child_mutex_);
  // Same lock order as spawn_engine: child, then log.
  if (!process.child_ || !still_running(*process.child_)) return EngineRun::stopped;
  std::lock_guard log_lock(process.log_->mutex);
  return process.log_->ready ? EngineRun::ready : EngineRun::starting;
}

namespace detail {

std::function<void()>& before_reap_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace detail

void stop_process(EngineProcess& process) {
  std::optional<EngineChild> child;
  {
    std::lock_guard child_lock(process.child_mutex_);
    // Taking the handle out under the lock means only one caller kills and reaps a given child.
    child = std::exchange(process.child_, std::nullopt);
  }
  // Killed and reaped outside the lock: /health reads the engine's state and
  // must not wait behind a slow reap.
  if (child && !child->reaped) {
    kill(child->pid, SIGKILL);
    // When set, the hook runs after the signal and before the reap.
    if (detail::before_reap_hook()) detail::before_reap_hook()();
    int status = 0;
    platform::wait_for_child(child->pid, &status);
  }
  std::lock_guard log_lock(process.log_->mutex);
  // Readiness is cleared even when there was no child to stop.
  process.log_->ready = false;
}

void close_process(EngineProcess& process) {
  {
    std::lock_guard child_lock(process.child_mutex_);
    // Set under the child lock, so a spawn that runs after this sees closed_ and fails.
    process.closed_ = true;
  }
  stop_process(process);
}

std::vector<std::string> recent_log_lines(EngineProcess& process) {
  std::lock_guard log_lock(process.log_->mutex);
  return {process.log_->lines.begin(), process.log_->lines.end()};
}

std::vector<std::string> log_lines_after_output(EngineProcess& process,
                                                std::chrono::milliseconds limit) {
  std::unique_lock log_lock(process.log_->mutex);
  // Waits at most `limit` for both streams to end, then returns whatever lines there are either
  // way.
  process.log_->streams_ended.wait_for(log_lock, limit,
                                       [&] { return process.log_->open_streams <= 0; });
  return {process.log_->lines.begin(), process.log_->lines.end()};
}

bool port_in_use(std::uint16_t port) {
  // A failed socket call reports the port as free.
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  // Any error other than EINPROGRESS, such as a refused connection, means nothing listens.
  if (errno != EINPROGRESS) return false;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kPortProbeLimit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The whole wait is bounded by kPortProbeLimit; a poll timeout just loops back to this check.
    if (left.count() <= 0) return false;
    pollfd pfd{sock.get(), POLLOUT, 0};
    int r = poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (pfd.revents & POLLOUT) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
      // An SO_ERROR of zero means the connection was accepted, so something listens on the port.
      return err == 0;
    }
  }
}

}  // namespace harlowmere::engine
