/*
 * Runs install commands as child processes and streams their output to the calling thread. Two
 * reader threads cut standard output and standard error into lines and push them through a shared
 * LineChannel, and run_command hands each line to a handler. make_line_handler records error and
 * last lines in a StepOutput and forwards progress, and run_install_step turns the exit code into
 * success or a sentence. Folder, embedded-file and installed.json helpers support the install. The
 * marker is checked by installed_json_complete and, per its contract, written only after every
 * step succeeded.
 */
#include "lib/installer_toolkit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "lib/child_spawn.h"

namespace harlowmere::engine {
namespace fs = std::filesystem;
using detail::Fd;

// ---------------------------------------------------------------------------
// Progress

Step find_step(const StepTable& table, std::string_view id) {
  // An id with no row still yields a usable report: index 1, the table's size and the id as its
  // label.
  Step step{std::string(id), 1, static_cast<unsigned>(table.size()), std::string(id)};
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == id) {
      step.index = static_cast<unsigned>(i + 1);
      step.label = table[i].label;
      break;
    }
  }
  return step;
}

ProgressReport step_started(const Step& step) {
  return ProgressReport{step.id, step.index, step.of, step.label};
}

// ---------------------------------------------------------------------------
// run_command

namespace {

// An unbounded queue of lines with a count of the readers still sending.
// Readers never wait on the receiver, so a busy handler cannot stall a child.
class LineChannel {
 public:
  // senders is the number of reader threads still running; receive() can only report the end once
  // this reaches zero.
  explicit LineChannel(int senders) : senders_(senders) {}

  void send(std::string line) {
    std::lock_guard lock(mutex_);
    // After close_receiver the readers keep reading the pipes, but their lines are dropped, so the
    // child never blocks on a full pipe.
    if (receiver_gone_) return;
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void sender_done() {
    std::lock_guard lock(mutex_);
    // This notifies even without a new line, so a waiting receiver can see the count reach zero
    // and stop.
    --senders_;
    ready_.notify_one();
  }
  // The next line; none once every sender is done and the queue is empty.
  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !lines_.empty() || senders_ == 0; });
    // Waking with no lines means every sender is done, because the wait predicate holds only then.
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
void split_output_lines(Fd pipe, LineChannel& channel) {
  char buffer[8192];
  std::string pending;
  // utf8_lossy runs only at flush, so a multibyte character split across two read() calls is
  // rejoined in pending first.
  auto flush = [&] {
    if (!pending.empty()) channel.send(base::utf8_lossy(pending));
    pending.clear();
  };
  while (true) {
    ssize_t n = read(pipe.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried; 0 (end of stream) or any other error ends the
    // loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      // Example: "10%\r20%\r\n" yields "10%" and "20%"; flush drops the empty piece between "\r"
      // and "\n".
      if (c == '\n' || c == '\r') {
        flush();
      } else {
        pending.push_back(c);
      }
    }
  }
  flush();
  // This runs after the last flush, so the receiver gets every line before receive() returns none.
  channel.sender_done();
}

}  // namespace

base::Result<int> run_command(const InstallCommand& command, const LineHandler& handler) {
  detail::ChildSpec spec{command.program, command.arguments, command.environment, {}};
  auto spawned = detail::spawn_child(spec);
  if (!spawned) return base::Result<int>::failure(spawned.error());
  detail::SpawnedChild child = std::move(spawned).value();

  LineChannel channel(2);
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(split_output_lines, std::move(child.stdout_read), std::ref(channel));
    err_reader = std::thread(split_output_lines, std::move(child.stderr_read), std::ref(channel));
  } catch (const std::system_error& e) {
    // Without its readers the command could block forever on a full pipe.
    kill(child.pid, SIGKILL);
    int status = 0;
    detail::wait_for_child(child.pid, &status);
    // Only the first thread can exist here; it is joined after the child is reaped, because
    // destroying a joinable std::thread terminates the program.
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
    // Joining waits until both streams close, which is usually when the command ends; lines from
    // that time are dropped, not handled.
    finish();
    int status = 0;
    detail::wait_for_child(child.pid, &status);
    // The handler's exception reaches the caller only after the readers are joined and the child
    // is reaped.
    throw;
  }
  // receive() returned none, so both readers have already sent their last line; joining here only
  // ends their threads.
  finish();

  int status = 0;
  if (detail::wait_for_child(child.pid, &status) != 0) {
    return base::Result<int>::failure(detail::error_text(errno));
  }
  // Example: exit(3) gives 3, while a child ended by SIGKILL is not WIFEXITED and gives -1.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// ---------------------------------------------------------------------------
// Line handlers and failure sentences

namespace {

// Example: error_word matches "ModuleNotFoundError: x" because it contains "Error"; npm matches "
// Error: x" and "npm ERR! Error: x" but not "error: x".
bool is_error_line(LineHandlerKind kind, std::string_view line) {
  switch (kind) {
    case LineHandlerKind::plain:
      return false;
    case LineHandlerKind::error_word:
      return line.find("Error") != std::string_view::npos ||
             line.find("error:") != std::string_view::npos;
    case LineHandlerKind::npm:
      return base::trim_white_space(line).starts_with("Error") ||
             line.find("Error: ") != std::string_view::npos;
  }
  return false;
}

}  // namespace

LineHandler make_line_handler(LineHandlerKind kind, const Step& step, ProgressFn progress,
                              StepOutput& output) {
  return [kind, step, progress = std::move(progress), &output](const std::string& line) {
    // This runs before last_line is set, and a later error line replaces an earlier one, so a
    // failure names the newest.
    if (is_error_line(kind, line)) output.error_line = std::string(base::trim_white_space(line));
    output.last_line = line;
    if (progress) {
      progress(
          ProgressReport{step.id, step.index, step.of, fmt::format("{}: {}", step.label, line)});
    }
  };
}

std::string step_failed_sentence(LineHandlerKind kind, const Step& step, int exit_code,
                                 const StepOutput& output) {
  if (kind != LineHandlerKind::plain && output.error_line) {
    return fmt::format("{} failed (exit {}). {}", step.label, exit_code, *output.error_line);
  }
  return fmt::format("{} failed (exit {}). Last line: {}", step.label, exit_code, output.last_line);
}

std::string step_not_started_sentence(const Step& step, const std::string& error) {
  return fmt::format("{}: could not start ({})", step.label, error);
}

base::Status run_install_step(const StepTable& table, std::string_view step_id,
                              const InstallCommand& command, LineHandlerKind kind,
                              const ProgressFn& progress) {
  Step step = find_step(table, step_id);
  if (progress) progress(step_started(step));
  StepOutput output;
  auto result = run_command(command, make_line_handler(kind, step, progress, output));
  if (!result) return base::Status::failure(step_not_started_sentence(step, result.error()));
  if (result.value() != 0) {
    return base::Status::failure(step_failed_sentence(kind, step, result.value(), output));
  }
  return base::Status::success();
}

// ---------------------------------------------------------------------------
// Files and folders

base::Status make_dirs(const fs::path& path) {
  std::error_code ec;
  // An existing folder sets no error code, so calling this again on the same path succeeds.
  fs::create_directories(path, ec);
  if (ec) return base::Status::failure(ec.message());
  return base::Status::success();
}

base::Status make_executable(const fs::path& path) {
  if (chmod(path.c_str(), 0755) != 0) return base::Status::failure(detail::error_text(errno));
  return base::Status::success();
}

base::Status write_embedded_files(const fs::path& dir, std::span<const base::EmbeddedFile> files) {
  // Files are written in order and a failure stops the loop there; files already written stay on
  // disk.
  for (const auto& file : files) {
    if (auto written = base::write_file(dir / fs::path(std::string(file.path)), file.bytes);
        !written) {
      return written;
    }
  }
  return base::Status::success();
}

std::vector<RefreshFailure> refresh_embedded_files(const EngineDirs& dirs, const fs::path& dir,
                                                   std::span<const base::EmbeddedFile> files,
                                                   bool stop_at_first_failure) {
  std::vector<RefreshFailure> failures;
  // A development copy gets an empty list, which start_uv_service reads as success.
  if (is_development_copy(dirs)) return failures;
  for (const auto& file : files) {
    fs::path path = dir / fs::path(std::string(file.path));
    auto on_disk = base::read_file(path);
    // A file that cannot be read counts as different and is written again; equal bytes skip the
    // write.
    if (on_disk && on_disk.value() == file.bytes) continue;
    if (auto written = base::write_file(path, file.bytes); !written) {
      failures.push_back({path, written.error()});
      // Without the flag every file is tried, so the list can hold one failure per file.
      if (stop_at_first_failure) break;
    }
  }
  return failures;
}

// ---------------------------------------------------------------------------
// installed.json

base::Status write_installed_json(const fs::path& folder, nlohmann::json fields) {
  // A non-object is replaced by an empty object, giving {"complete":true}; a "complete" already in
  // fields is overwritten.
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields["complete"] = true;
  // error_handler_t::replace writes invalid UTF-8 in strings as U+FFFD instead of throwing, so a
  // bad field cannot abort the write.
  return base::write_file(folder / kInstalledMarker,
                          fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<nlohmann::json> read_installed_json(const fs::path& folder) {
  auto bytes = base::read_file(folder / kInstalledMarker);
  if (!bytes) return std::nullopt;
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so gives
  // none.
  auto parsed = nlohmann::json::parse(bytes.value(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

bool installed_json_complete(const fs::path& folder) {
  auto marker = read_installed_json(folder);
  if (!marker) return false;
  auto it = marker->find("complete");
  // Only the JSON true counts here: the string "true" or the number 1 gives false.
  return it != marker->end() && it->is_boolean() && it->get<bool>();
}

void remove_installed_json(const fs::path& folder) {
  std::error_code ec;
  // The error_code overload never throws; if the removal fails, the marker stays and
  // installed_json_complete still reads it.
  fs::remove(folder / kInstalledMarker, ec);
}

// ---------------------------------------------------------------------------
// The uv environment

std::vector<std::pair<std::string, std::string>> uv_environment(
    const fs::path& folder, const std::string& model_cache_variable, const fs::path& model_cache) {
  // Example: folder "/e" gives "/e/python" and "/e/cache"; model_cache is used as given, not
  // joined to folder.
  return {
      {"UV_PYTHON_INSTALL_DIR", (folder / "python").string()},
      {"UV_CACHE_DIR", (folder / "cache").string()},
      {"UV_PYTHON_PREFERENCE", "only-managed"},
      {model_cache_variable, model_cache.string()},
      {"PYTHONUNBUFFERED", "1"},
  };
}

}  // namespace harlowmere::engine
