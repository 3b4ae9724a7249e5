#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlowmere::mcp {

inline constexpr std::string_view kUsage =
    "harlowmere-mcp --folder PATH   (a read-only MCP server over your saved Harlowmere "
    "transcripts; or set HARLOWMERE_LIBRARY)\n";

// What the arguments ask for.
struct CommandLine {
  enum class Action { kRun, kHelp, kUsageError };
  Action action = Action::kRun;
  std::optional<std::string> folder;  // for kRun
  std::string error;                  // for kUsageError: the line for standard error
};

// Reads the arguments (without the program name) strictly left to right,
// starting from `library_env`, the value of HARLOWMERE_LIBRARY when it is
// set and valid UTF-8.
CommandLine parse_command_line(const std::vector<std::string>& args,
                               std::optional<std::string> library_env);

// The line for standard error when `folder` cannot be served, or nothing
// when it is an existing folder (symbolic links followed).
std::optional<std::string> check_folder(const std::optional<std::string>& folder);

}  // namespace harlowmere::mcp
