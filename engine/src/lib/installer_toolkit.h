#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/embedded_files.h"
#include "base/result.h"
#include "lib/engine_dirs.h"

namespace harlowmere::engine {

// ---------------------------------------------------------------------------
// Progress

// What an installer hands to its progress callback.
struct ProgressReport {
  // The id of the current step ("uv", "files", "done", ...).
  std::string step;
  // 1-based position of `step` in the installer's step table; 1 when absent.
  unsigned index = 1;
  // Number of rows of the installer's step table.
  unsigned of = 0;
  // The step's label at its start; "{label}: {line}" for each output line of
  // the step's command.
  std::string message;

  bool operator==(const ProgressReport&) const = default;
};

// Called on the installer's own thread; must not call back into the installer.
using ProgressFn = std::function<void(const ProgressReport&)>;

// One row of an installer's step table.
struct StepRow {
  std::string id;
  std::string label;
};
using StepTable = std::vector<StepRow>;

// One step as looked up in a table: its index (1 when the id has no row), the
// table's size and its label (the id itself when the id has no row).
struct Step {
  std::string id;
  unsigned index = 1;
  unsigned of = 0;
  std::string label;
};
Step find_step(const StepTable& table, std::string_view id);

// The report that opens a step: its id, index, count and label.
ProgressReport step_started(const Step& step);

// ---------------------------------------------------------------------------
// Commands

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
// The child inherits no descriptor but 0, 1 and 2.
base::Result<int> run_command(const InstallCommand& command, const LineHandler& handler);

// ---------------------------------------------------------------------------
// Line handlers and failure sentences

// The three ways an installer reads its commands' output.
enum class LineHandlerKind {
  // Speech engine: remembers the last line only.
  plain,
  // Phonon, VibeVoice: a line containing "Error" or "error:" anywhere becomes
  // the step's error line (trimmed of white space at both ends).
  error_word,
  // Vaz + Iru (npm): a line that begins with "Error" after its leading white
  // space, or contains "Error: " anywhere, becomes the error line (trimmed).
  npm,
};

// What one step remembers of its command's output. Empty at the step's start.
struct StepOutput {
  std::string last_line;
  std::optional<std::string> error_line;
};

// A handler that updates `output` (which must outlive it) with each line and
// then reports `step` with the message "{label}: {line}".
LineHandler make_line_handler(LineHandlerKind kind, const Step& step, ProgressFn progress,
                              StepOutput& output);

// The sentence for a step whose command exited with `exit_code` (not 0):
// plain: "{label} failed (exit {code}). Last line: {last}";
// the others: "{label} failed (exit {code}). {error line}" when one was seen,
// else "{label} failed (exit {code}). Last line: {last}".
std::string step_failed_sentence(LineHandlerKind kind, const Step& step, int exit_code,
                                 const StepOutput& output);

// "{label}: could not start ({error})".
std::string step_not_started_sentence(const Step& step, const std::string& error);

// One whole command step: reports its start (looked up in `table`), runs
// `command` with the handler of `kind`, and gives success only for exit 0;
// otherwise the sentences above.
base::Status run_install_step(const StepTable& table, std::string_view step_id,
                              const InstallCommand& command, LineHandlerKind kind,
                              const ProgressFn& progress);

// ---------------------------------------------------------------------------
// Files and folders

// Creates `path` and its missing parents (0777 before the umask); an existing
// folder is no error. Failure: the system's error text.
base::Status make_dirs(const std::filesystem::path& path);

// Sets the file's permission bits to 0755. Failure: the system's error text.
base::Status make_executable(const std::filesystem::path& path);

// Writes each embedded file into `dir` under its own name, byte for byte, in
// order; the first failure ends it with the system's error text.
base::Status write_embedded_files(const std::filesystem::path& dir,
                                  std::span<const base::EmbeddedFile> files);

// A service file that could not be brought up to date.
struct RefreshFailure {
  std::filesystem::path path;
  std::string error;
};

// Brings the embedded files in `dir` up to date before a start: a file that
// cannot be read, or whose bytes differ, is written again. A development copy
// (`dirs.dev_dir` set) is never written: then nothing happens. With
// `stop_at_first_failure` the first failed write ends the refresh; otherwise
// every file is tried. Returns the failed writes.
std::vector<RefreshFailure> refresh_embedded_files(const EngineDirs& dirs,
                                                   const std::filesystem::path& dir,
                                                   std::span<const base::EmbeddedFile> files,
                                                   bool stop_at_first_failure);

// ---------------------------------------------------------------------------
// installed.json

inline constexpr std::string_view kInstalledMarker = "installed.json";

// Writes `fields` with "complete": true as installed.json in `folder`: one
// line, no spaces, keys in byte order, no final newline. Call it only as the
// last act of a successful install. `fields` must be a JSON object.
// Failure: the system's error text.
base::Status write_installed_json(const std::filesystem::path& folder, nlohmann::json fields);

// The marker as a JSON object; none when missing, unreadable or not an object.
std::optional<nlohmann::json> read_installed_json(const std::filesystem::path& folder);

// True only when the marker is an object whose "complete" is the JSON true.
bool installed_json_complete(const std::filesystem::path& folder);

// Deletes the marker; a missing file is no error, other failures are ignored.
void remove_installed_json(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// The uv environment

// The environment of every uv and Python step, in order: UV_PYTHON_INSTALL_DIR
// ("python" in `folder`), UV_CACHE_DIR ("cache"), UV_PYTHON_PREFERENCE
// ("only-managed"), the engine's model-cache variable, PYTHONUNBUFFERED ("1").
// `folder` is always EngineDirs::folder, also for a development copy.
std::vector<std::pair<std::string, std::string>> uv_environment(
    const std::filesystem::path& folder, const std::string& model_cache_variable,
    const std::filesystem::path& model_cache);

}  // namespace harlowmere::engine
