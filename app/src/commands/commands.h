#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/ipc.h"
#include "shell/ipc_args.h"
#include "startup/app_handle.h"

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

// A command's body, called once its arguments have been read successfully.
using CommandBody = std::function<platform::IpcAnswer(const AppHandle&, const platform::IpcCall&)>;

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

// The 50 commands, each with its body: building the table throws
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
  // it to stand in for bodies). The application handle and its runtime must
  // be set (std::invalid_argument otherwise): the runtime runs the
  // asynchronous commands.
  explicit CommandDispatcher(std::shared_ptr<const AppHandle> app,
                             std::map<std::string, CommandBody> bodies = {});

  bool invoke(const platform::IpcCall& call) const;

 private:
  std::shared_ptr<const AppHandle> app_;
  std::map<std::string, CommandRow> rows_;
};

}  // namespace harlowmere::app
