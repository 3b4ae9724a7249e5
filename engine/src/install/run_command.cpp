#include "install/run_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "install/install_groups.h"
#include "system/child_process.h"

namespace harlowmere::engine {
using base::UniqueFd;

namespace {

// An unbounded queue of lines with a count of the readers still sending.
// Readers never wait on the receiver, so a busy handler cannot stall a child.
class LineChannel {
 public:
  explicit LineChannel(int senders) : senders_(senders) {}

  void send(std::string line) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return;
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void sender_done() {
    std::lock_guard lock(mutex_);
    --senders_;
    ready_.notify_one();
  }
  // The next line; none once every sender is done and the queue is empty.
  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !lines_.empty() || senders_ == 0; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  int senders_;
  bool receiver_gone_ = false;
};

// Cuts a stream into lines at every "\n" and "\r", dropping empty ones, so a
// progress bar that redraws itself with carriage returns yields a line per
// redraw. Reads to end of stream whatever happens to the receiver.
void split_output_lines(UniqueFd pipe, LineChannel& channel) {
  char buffer[8192];
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) channel.send(base::utf8_lossy(pending));
    pending.clear();
  };
  while (true) {
    ssize_t n = read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\n' || c == '\r') {
        flush();
      } else {
        pending.push_back(c);
      }
    }
  }
  flush();
  channel.sender_done();
}

}  // namespace

namespace {

// Waits until `pid` has ended without reaping it, so its pid keeps naming its
// process group. Gives whether it ended with exit code 0.
bool ended_cleanly(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      return info.si_code == CLD_EXITED && info.si_status == 0;
    }
    if (errno != EINTR) return false;
  }
}

// Ends the command: once its leader has ended, whatever else it started in
// its group is killed too when it failed or the application quits, and the
// leader is reaped. Gives the raw wait status, or -1 with errno set.
int end_command(pid_t pid, int* status) {
  const bool clean = ended_cleanly(pid);
  const bool quitting = forget_install_group(pid);
  if (!clean || quitting) ::kill(-pid, SIGKILL);
  return platform::wait_for_child(pid, status);
}

}  // namespace

base::Result<int> run_command(const InstallCommand& command, const LineHandler& handler) {
  const platform::ChildSpec spec{.program = command.program,
                                 .arguments = command.arguments,
                                 .environment = command.environment,
                                 .own_process_group = true,
                                 .output = platform::ChildStream::pipe,
                                 .errors = platform::ChildStream::pipe};
  std::optional<platform::Child> spawned;
  auto leader = spawn_install_group([&]() -> base::Result<pid_t> {
    auto child = platform::spawn_child(spec);
    if (!child) return base::Result<pid_t>::failure(child.error());
    spawned = std::move(child).value();
    return spawned->pid;
  });
  if (!leader) return base::Result<int>::failure(leader.error());
  platform::Child child = std::move(*spawned);

  LineChannel channel(2);
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(split_output_lines, std::move(child.output), std::ref(channel));
    err_reader = std::thread(split_output_lines, std::move(child.errors), std::ref(channel));
  } catch (const std::system_error& e) {
    // Without its readers the command could block forever on a full pipe.
    ::kill(-child.pid, SIGKILL);
    int status = 0;
    end_command(child.pid, &status);
    if (out_reader.joinable()) out_reader.join();
    return base::Result<int>::failure(e.code().message());
  }

  auto finish = [&] {
    out_reader.join();
    err_reader.join();
  };
  try {
    while (auto line = channel.receive()) handler(*line);
  } catch (...) {
    // The readers go on draining the pipes until the command ends; then the
    // command is reaped so it never stays a zombie.
    channel.close_receiver();
    finish();
    int status = 0;
    end_command(child.pid, &status);
    throw;
  }
  finish();

  int status = 0;
  if (end_command(child.pid, &status) != 0) {
    return base::Result<int>::failure(platform::system_error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace harlowmere::engine
