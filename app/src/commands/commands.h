#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/app_status.h"
#include "shell/ipc.h"
#include "shell/ipc_args.h"
#include "shell/window_shell.h"
#include "startup/backend.h"
#include "system/opener.h"

namespace harlowmere::core {
class Runtime;
}

namespace harlowmere::app {

// Where a command's body runs: the dispatcher's thread, or a task on the
// asynchronous runtime (which reads the arguments too). A runtime task whose
// body blocks (self-tests, outbound HTTP) hands it to the runtime's blocking
// pool, so its waits hold no runtime thread.
enum class RunsOn { dispatcher, runtime, blocking_pool };

struct ArgSpec {
  std::string key;
  platform::ArgKind kind;
};

// The full path of the running program's executable, or the system's text.
base::Result<std::filesystem::path> running_executable();

struct AppHandle;

// What every body receives from the shell, never from the page.
// Events from threads that may outlive the shell's loop (install workers):
// passed on to the shell until close(), dropped after it. The program closes
// it once the loop has ended, before the shell goes.
class ShellEvents {
 public:
  explicit ShellEvents(platform::WindowShell* shell) : shell_(shell) {}
  void emit(const std::string& event, const nlohmann::json& payload);
  void close();

 private:
  std::mutex mutex_;
  platform::WindowShell* shell_;
};

struct CommandContext {
  std::shared_ptr<Backend> backend;
  platform::WindowShell* shell = nullptr;
  core::Runtime* runtime = nullptr;
  StatusSources status_sources;
  // The environment, the desktop's opener and the program's own path as the
  // commands see them; tests replace them.
  const base::Environment* env = &base::Environment::process();
  std::function<base::Status(const std::string&)> open = [](const std::string& target) {
    return platform::open_with_system(target);
  };
  std::function<base::Result<std::filesystem::path>()> executable = running_executable;
  // The overlay's capture, registered beside the Backend and independent of
  // the provider's own; every copy of the context shares this one.
  std::shared_ptr<CaptureState> overlay_capture = std::make_shared<CaptureState>();

  // The window functions' view of the application (overlay, toast, tray).
  std::shared_ptr<const AppHandle> app;
  // What the install workers emit through; a dispatcher given none makes
  // one over `shell`.
  std::shared_ptr<ShellEvents> worker_events;
};

// A command's body, called once its arguments have been read successfully.
using CommandBody =
    std::function<platform::IpcAnswer(const CommandContext&, const platform::IpcCall&)>;

// One row of the command table.
struct CommandRow {
  std::string name;
  // Read in this order before the body runs.
  std::vector<ArgSpec> args;
  // The one window whose page may invoke it.
  std::string window;
  RunsOn runs_on = RunsOn::dispatcher;
  CommandBody body;
};

// The 49 commands, each with its body: building the table throws
// std::logic_error naming a row left without one, so the program cannot
// start with a command that has nothing to run.
const std::vector<CommandRow>& command_table();

// The application's InvokeHandler: matches the name exactly against the
// table (false when none matches), reads the arguments in order (a missing
// or mistyped one answers the argument sentence, and the body does not run),
// then runs the body on the calling (dispatcher) thread or, for runtime
// commands, as a task on the runtime that reads the arguments itself.
class CommandDispatcher {
 public:
  // `bodies` replaces the table's body of the commands it names (tests use
  // it to stand in for bodies). The context's runtime and application
  // handle must be set (std::invalid_argument otherwise): the runtime runs
  // the asynchronous commands and the window commands act on the handle.
  explicit CommandDispatcher(CommandContext context,
                             std::map<std::string, CommandBody> bodies = {});

  bool invoke(const platform::IpcCall& call) const;

 private:
  CommandContext context_;
  std::map<std::string, CommandRow> rows_;
};

}  // namespace harlowmere::app
