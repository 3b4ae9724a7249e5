// harlowmere-mcp: a read-only MCP server over the saved meeting library,
// speaking JSON-RPC one message a line on standard input and output.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "library/library.h"
#include "mcp/command_line.h"
#include "mcp/rpc.h"

int main(int argc, char** argv) {
  using harlowmere::mcp::CommandLine;
  // The assistant may close its end at any time; a write to the closed pipe
  // must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Unset when absent or not valid UTF-8.
  const std::optional<std::string> library_env =
      harlowmere::base::Environment::process().get("HARLOWMERE_LIBRARY");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine command = harlowmere::mcp::parse_command_line(args, library_env);
  if (command.action == CommandLine::Action::kHelp) {
    std::fputs(std::string(harlowmere::mcp::kUsage).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (command.action == CommandLine::Action::kUsageError) {
    std::fputs(command.error.c_str(), stderr);
    return 2;
  }
  if (const auto checked = harlowmere::mcp::check_folder(command.folder); !checked) {
    std::fputs(checked.error().c_str(), stderr);
    return 2;
  }
  harlowmere::library::LibraryCache library(*command.folder);
  harlowmere::mcp::run_message_loop(STDIN_FILENO, stdout, library);
  return 0;
}
