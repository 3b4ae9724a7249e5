/*
 * Turns an installer's step table and the output lines of its commands into progress reports and
 * failure sentences. run_install_step looks up the step and reports that it started. It then runs
 * the command with a line handler that records each output line in a StepOutput and forwards the
 * line as progress. When the command cannot start or exits with a code other than zero, the
 * sentence is built from that StepOutput. Lines are recognised only by fixed pieces of text in the
 * tools' messages.
 */
#include "install/install_steps.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace harlowmere::engine {

// An id that is not in the table still gives a step: index 1 of the table's size, labelled with
// the id itself. For example, "unpack" missing from a three-step table gives step 1 of 3, labelled
// "unpack".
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

// plain never marks a line as an error, so step_failed_sentence falls back to the last line. The
// npm kind trims leading white space before looking for "Error" at the start.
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

// The text between the first pair of `open`/`close` after `from` in `line`.
std::optional<std::string_view> quoted_after(std::string_view line, std::size_t from, char open,
                                             char close) {
  auto start = line.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  auto end = line.find(close, start + 1);
  // A close right after the open, an empty pair, counts as no pair.
  if (end == std::string_view::npos || end == start + 1) return std::nullopt;
  return line.substr(start + 1, end - start - 1);
}

// The word of `line` that starts at `from`: up to white space, a comma or a
// closing quote.
std::string_view word_at(std::string_view line, std::size_t from) {
  auto end = line.find_first_of(" \t,'\"`", from);
  return line.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

// A package named by an address: the page of a package index
// ("/simple/{name}/"), npm's registry ("/{name}" with "%2f" for the scope's
// slash) or a file ("/{file}").
std::string package_of_address(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (auto simple = address.find("/simple/"); simple != std::string_view::npos) {
    return std::string(address.substr(simple + 8));
  }
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole address is kept. Each
  // replacement search resumes at the "/" just written.
  std::string_view last = address.substr(address.rfind('/') + 1);
  std::string name(last);
  for (auto at = name.find("%2f"); at != std::string::npos; at = name.find("%2f", at)) {
    name.replace(at, 3, "/");
  }
  for (auto at = name.find("%2F"); at != std::string::npos; at = name.find("%2F", at)) {
    name.replace(at, 3, "/");
  }
  return name;
}

// The package folder after the last "node_modules/" ("@scope/name" whole).
std::string package_of_module_path(std::string_view path) {
  // The only caller first checks that "node_modules/" is present, so at is never npos here. For
  // ".../node_modules/@scope/name/index.js" the second slash ends the name, giving "@scope/name".
  // Without that slash, the rest is kept whole.
  auto at = path.rfind("node_modules/");
  std::string_view rest = path.substr(at + 13);
  auto slash = rest.find('/');
  if (!rest.empty() && rest.front() == '@' && slash != std::string_view::npos) {
    slash = rest.find('/', slash + 1);
  }
  return std::string(rest.substr(0, slash));
}

}  // namespace

bool is_offline_line(std::string_view line) {
  constexpr std::string_view kMarks[] = {
      "Temporary failure in name resolution",
      "failed to lookup address",
      "Name or service not known",
      "dns error",
      "etwork is unreachable",
      "etwork unreachable",
      "Connection refused",
      "tcp connect error",
      "Max retries exceeded",
      "ENOTFOUND",
      "EAI_AGAIN",
      "ECONNREFUSED",
      "ENETUNREACH",
      "ETIMEDOUT",
  };
  for (auto mark : kMarks) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> failed_package_in(std::string_view line) {
  auto found = [&](std::string_view what) { return line.find(what); };
  constexpr auto npos = std::string_view::npos;
  // Patterns are tried in order and the first that yields a name wins. The offsets added below
  // (31, 8, 35, 7, 6) are the lengths of the phrases just found.
  if (auto at = found("Failed to "); at != npos) {
    if (auto quoted = quoted_after(line, at, '`', '`')) {
      if (quoted->find("://") != npos) return package_of_address(*quoted);
      if (quoted->find(' ') == npos) return std::string(*quoted);
    }
  }
  if (auto at = found("Because there is no version of "); at != npos) {
    auto name = word_at(line, at + 31);
    if (!name.empty()) return std::string(name);
  }
  if (auto at = found(" was not found in the package registry"); at != npos) {
    if (auto because = line.rfind("Because ", at); because != npos) {
      auto name = line.substr(because + 8, at - because - 8);
      if (!name.empty() && name.find(' ') == npos) return std::string(name);
    }
  }
  if (auto at = found("No matching distribution found for "); at != npos) {
    auto name = word_at(line, at + 35);
    if (!name.empty()) return std::string(name);
  }
  // Registry and module-path patterns count only on lines that npm itself prefixed.
  const bool npm = line.starts_with("npm error") || line.starts_with("npm ERR!");
  if (!npm) return std::nullopt;
  if (auto at = found("is not in this registry"); at != npos) {
    if (auto quoted = quoted_after(line, 0, '\'', '\'')) return std::string(*quoted);
  }
  if (auto at = found(" - GET "); at != npos && found("404") != npos) {
    auto address = word_at(line, at + 7);
    if (!address.empty()) return package_of_address(address);
  }
  if (auto at = found(" path "); at != npos && found("node_modules/") != npos) {
    auto path = base::trim_white_space(line.substr(at + 6));
    if (path.find("node_modules/") != npos) return package_of_module_path(path);
  }
  return std::nullopt;
}

LineHandler make_line_handler(LineHandlerKind kind, const Step& step, ProgressFn progress,
                              StepOutput& output) {
  // output is captured by reference, so it must outlive the command run. Each matching line
  // overwrites the earlier one, so the last error, offline or package line found is the one
  // reported.
  return [kind, step, progress = std::move(progress), &output](const std::string& line) {
    if (is_error_line(kind, line)) output.error_line = std::string(base::trim_white_space(line));
    if (auto package = failed_package_in(line)) output.package = std::move(*package);
    if (is_offline_line(line)) output.offline_line = std::string(base::trim_white_space(line));
    // Kept untrimmed, unlike the error and offline lines.
    output.last_line = line;
    if (progress) {
      progress(
          ProgressReport{step.id, step.index, step.of, fmt::format("{}: {}", step.label, line)});
    }
  };
}

std::string step_failed_sentence(LineHandlerKind kind, const Step& step, int exit_code,
                                 const StepOutput& output, std::string_view subject) {
  std::string what = step.label;
  if (output.package) {
    what += ": " + *output.package;
  } else if (!subject.empty()) {
    what += fmt::format(": {}", subject);
  }
  // A sign of being offline outranks any error line, since the advice to check the connection is
  // what the person can act on.
  if (output.offline_line) {
    return fmt::format(
        "{} failed (exit {}). This computer could not reach the server it downloads from ({}). "
        "Check that it is online, then press Try again.",
        what, exit_code, *output.offline_line);
  }
  if (kind != LineHandlerKind::plain && output.error_line) {
    return fmt::format("{} failed (exit {}). {}", what, exit_code, *output.error_line);
  }
  return fmt::format("{} failed (exit {}). Last line: {}", what, exit_code, output.last_line);
}

std::string step_not_started_sentence(const Step& step, const std::string& error) {
  return fmt::format("{}: could not start ({})", step.label, error);
}

base::Status run_install_step(const StepTable& table, std::string_view step_id,
                              const InstallCommand& command, LineHandlerKind kind,
                              const ProgressFn& progress, std::string_view subject) {
  Step step = find_step(table, step_id);
  if (progress) progress(step_started(step));
  StepOutput output;
  auto result = run_command(command, make_line_handler(kind, step, progress, output));
  // A failed result means the command never ran. A nonzero value is its exit code, and only 0
  // counts as success.
  if (!result) return base::Status::failure(step_not_started_sentence(step, result.error()));
  if (result.value() != 0) {
    return base::Status::failure(step_failed_sentence(kind, step, result.value(), output, subject));
  }
  return base::Status::success();
}

}  // namespace harlowmere::engine
