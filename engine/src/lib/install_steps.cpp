/*
 * Looks up install steps in a step table, tests a command's output lines for errors by one of
 * three rules, and builds the sentence a failed step returns. run_install_step joins these pieces.
 * It sends the start report, then runs the command with a handler that fills a StepOutput. Last,
 * it picks a sentence by whether the command started and how it exited.
 */
#include "lib/install_steps.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace harlowmere::engine {

// Example: in the six-row table uv, files, python, packages, model, done, "packages" gives index 4
// of 6 with its label; an unknown "x" keeps index 1 and the label "x".
Step find_step(const StepTable& table, std::string_view id) {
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

namespace {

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
    // Each matching line replaces the one before, so a failure names the newest error line.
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
  // Example: label "Packages", exit 2 and error line "error: no solution" give "Packages failed
  // (exit 2). error: no solution".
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
  // A failed result means the command never ran; an exit of -1 (ended by a signal) goes to the
  // nonzero branch below.
  if (!result) return base::Status::failure(step_not_started_sentence(step, result.error()));
  if (result.value() != 0) {
    return base::Status::failure(step_failed_sentence(kind, step, result.value(), output));
  }
  return base::Status::success();
}

}  // namespace harlowmere::engine
