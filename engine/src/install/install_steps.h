#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "install/run_command.h"

namespace harlowmere::engine {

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
  // The package that the last failure line of uv, pip or npm named (see
  // failed_package_in).
  std::optional<std::string> package;
  // The last line that said the network could not be reached (see
  // is_offline_line).
  std::optional<std::string> offline_line;
};

// Whether a line of uv, pip, Python or npm says that a server could not be
// reached: a name that did not resolve, a refused or unreachable
// connection, npm's ENOTFOUND, EAI_AGAIN, ECONNREFUSED, ENETUNREACH or
// ETIMEDOUT.
bool is_offline_line(std::string_view line);

// The package a failure line of a package tool names, as the user would
// report it: uv's "Failed to build `x==1`" (a package, or the file or index
// page of one), "Because x was not found in the package registry", "Because
// there is no version of x==1"; pip's "No matching distribution found for
// x==1"; npm's "'x@1' is not in this registry", "404 Not Found - GET
// https://registry.npmjs.org/x" and "path .../node_modules/x". None for any
// other line.
std::optional<std::string> failed_package_in(std::string_view line);

// A handler that updates `output` (which must outlive it) with each line and
// then reports `step` with the message "{label}: {line}".
LineHandler make_line_handler(LineHandlerKind kind, const Step& step, ProgressFn progress,
                              StepOutput& output);

// The sentence for a step whose command exited with `exit_code` (not 0):
// plain: "{label} failed (exit {code}). Last line: {last}";
// the others: "{label} failed (exit {code}). {error line}" when one was seen,
// else "{label} failed (exit {code}). Last line: {last}". When a line said
// the network could not be reached, the sentence ends "{label} failed (exit
// {code}). This computer could not reach the server it downloads from
// ({that line}). Check that it is online, then press Try again." instead.
// Where the output named a failed package, or else `subject` is given (what
// the step fetches: a model, a Python), the label is followed by it, so the
// sentence names the step and what failed in it: "{label}: {package} failed
// (exit {code}). ...".
std::string step_failed_sentence(LineHandlerKind kind, const Step& step, int exit_code,
                                 const StepOutput& output, std::string_view subject = {});

// "{label}: could not start ({error})".
std::string step_not_started_sentence(const Step& step, const std::string& error);

// One whole command step: reports its start (looked up in `table`), runs
// `command` with the handler of `kind`, and gives success only for exit 0;
// otherwise the sentences above, with `subject` as there.
base::Status run_install_step(const StepTable& table, std::string_view step_id,
                              const InstallCommand& command, LineHandlerKind kind,
                              const ProgressFn& progress, std::string_view subject = {});

}  // namespace harlowmere::engine
