#pragma once

// The steps of `main` (main.cpp), in the order it takes them, over the parts
// of the running program they make.
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/environment.h"
#include "net/runtime.h"
#include "shell/control_socket.h"
#include "shell/gtk/automation_socket.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/headless_shell.h"
#include "shell/ipc.h"
#include "startup/app_config.h"
#include "startup/app_handle.h"
#include "startup/backend.h"
#include "startup/background.h"
#include "startup/desktop_action.h"
#include "startup/single_instance.h"

namespace harlowmere::app {

// The parts, in the order they are made; they go in the reverse order, the
// window shell after everything that may call into it.
struct Program {
  std::optional<DesktopAction> action;
  const base::Environment& env;
  std::filesystem::path data_folder;
  AppContext context;
  // One of the two, as open_window_shell chose; `shell` is that one.
  std::unique_ptr<platform::HeadlessShell> headless{};
  std::unique_ptr<platform::GtkShell> desktop{};
  platform::WindowShell* shell = nullptr;
  // Filled in by start_services, before the loop runs the actions that later
  // launches hand over.
  std::shared_ptr<AppHandle> app_handle = std::make_shared<AppHandle>();
  InstanceClaim instance{};
  std::shared_ptr<Backend> backend{};
  std::unique_ptr<core::Runtime> runtime{};
  // The refresher and the toast closer; stopped before the shell goes.
  std::shared_ptr<Background> background{};
  std::shared_ptr<ShellEvents> worker_events{};
  std::shared_ptr<platform::IpcRouter> router{};
  // Test entries, opened last by the setup when asked for.
  std::unique_ptr<platform::ControlSocket> control{};
  std::unique_ptr<platform::AutomationSocket> automation{};
};

// Blocks SIGINT and SIGTERM before any thread starts, so that only the signal
// thread of run_until_quit takes them, and ignores SIGPIPE; gives the two.
sigset_t block_stop_signals();

// Builds the configuration on a thread of its own with an 8 MiB stack, as
// the generated tables may need; ends the program when that fails.
AppContext context_on_large_stack();

// The desktop shell when there is a display, the headless one otherwise.
// The exit code when the desktop shell cannot be built.
std::optional<int> open_window_shell(Program& program);

// A launch while we already run for this data folder brings the panel of the
// running one up (or hands it its action) and ends here, having started
// nothing. The exit code when this launch ends here.
std::optional<int> claim_instance(Program& program);

// Puts the program, its icon and its actions in the desktop's launcher, the
// way in and out where no tray host shows the icon (the desktop shell only).
// A failure is one line: the program runs on without the entry.
void install_launcher_entry(const Program& program);

// The services' state, the runtime, the background threads and the command
// router, handed to the shell and the application handle.
void start_services(Program& program);

// Runs the shell's loop on this thread until quit or a stop signal; when it
// has ended, stops what still calls into the shell. Gives the loop's code.
int run_until_quit(Program& program, const sigset_t& stop_signals);

// Ends the rest in order: the commands, the capture, the test entries, the
// instance socket, the services.
void shut_down(Program& program);

}  // namespace harlowmere::app
