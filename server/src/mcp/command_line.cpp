/*
 * Turns the arguments and the environment value into one CommandLine, with a later --folder
 * replacing an earlier one or the environment's, and checks that the chosen folder exists as a
 * directory.
 */
#include "mcp/command_line.h"

#include <sys/stat.h>

namespace harlowmere::mcp {

CommandLine parse_command_line(const std::vector<std::string>& args,
                               std::optional<std::string> library_env) {
  CommandLine result;
  result.folder = std::move(library_env);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--folder") {
      if (i + 1 < args.size()) {
        result.folder = args[++i];
      } else {
        // A trailing --folder without a value clears even the environment's folder, so the check
        // then reports none.
        result.folder.reset();
      }
    } else if (arg == "--help" || arg == "-h") {
      result.action = CommandLine::Action::kHelp;
      return result;
    } else {
      // Any other word, "--folder=PATH" included, ends the parse, so a later --help is never seen.
      result.action = CommandLine::Action::kUsageError;
      result.error = "Unknown option " + arg + ". Try --help.\n";
      return result;
    }
  }
  return result;
}

base::Status check_folder(const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) {
    return base::Status::failure("Give the library folder: harlowmere-mcp --folder PATH\n");
  }
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Status::failure(*folder + " is not a folder.\n");
  }
  return base::Status::success();
}

}  // namespace harlowmere::mcp
