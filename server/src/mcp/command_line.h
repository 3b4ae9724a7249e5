#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

// Ok when `folder` is an existing folder (symbolic links followed), else the
// line for standard error.
base::Status check_folder(const std::optional<std::string>& folder);

}  // namespace harlowmere::mcp
