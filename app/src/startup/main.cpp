// harlowmere: the desktop shell. Builds the shared state, hands the window
// shell its handlers and runs its loop on the main thread until quit.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/data_dir.h"
#include "commands/commands.h"
#include "login/desktop_entry.h"
#include "net/runtime.h"
#include "shell/control_socket.h"
#include "shell/gtk/automation_socket.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/headless_shell.h"
#include "shell/ipc.h"
#include "startup/app_config.h"
#include "startup/backend.h"
#include "startup/desktop_action.h"
#include "startup/setup_app.h"
#include "startup/shell_app.h"
#include "startup/shell_choice.h"
#include "startup/single_instance.h"
#include "tray/menu_place.h"
#include "tray/tray_menu.h"
#include "windows/overlay_window.h"

namespace {

using namespace harlowmere;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::string_view kLauncherComment =
    "Live transcription and subtitles: the local services and speech engines";

pthread_t signal_thread;

// Async-signal-safe: only pthread_kill.
void forward_stop_signal(int signal) { pthread_kill(signal_thread, signal); }

// Builds the configuration on a thread of its own with an 8 MiB stack, as
// the generated tables may need; ends the program when that fails.
app::AppContext context_on_large_stack() {
  struct Job {
    std::optional<app::AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* job = static_cast<Job*>(arg);
    try {
      job->context = app::generate_context();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "The generated application configuration failed during creation: %s\n",
                   e.what());
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_setname_np(thread, "app-context");
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.context) std::exit(101);
  return std::move(*job.context);
}

// Puts the program, its icon and its actions in the desktop's launcher, the
// way in and out where no tray host shows the icon. A failure is one line:
// the program runs on without the entry.
void install_launcher_entry(const base::Environment& env, const app::AppContext& context) {
  auto executable = app::running_executable();
  if (!executable) {
    std::fprintf(stderr, "desktop entry: %s\n", executable.error().c_str());
    return;
  }
  const platform::DesktopEntrySpec spec{
      std::string(app::kBundleIdentifier), std::string(app::kProductName),
      std::string(kLauncherComment), std::move(executable).value(), app::desktop_action_specs()};
  if (auto installed = platform::install_desktop_entry(spec, context.window_icon_png, 128, env);
      !installed) {
    std::fprintf(stderr, "desktop entry: %s\n", installed.error().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Refused before anything starts: a launcher or script passing something
  // else learns what is accepted.
  const auto parsed = app::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 2;
  }
  const std::optional<app::DesktopAction> action = parsed.value();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only the signal thread receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const auto& env = base::Environment::process();
  const std::filesystem::path data_folder = core::data_dir(env);

  const app::AppContext context = context_on_large_stack();

  // The desktop shell when there is a display, the headless one otherwise.
  std::unique_ptr<platform::HeadlessShell> headless;
  std::unique_ptr<platform::GtkShell> desktop;
  platform::WindowShell* shell_ptr = nullptr;
  if (app::wants_desktop_shell(env)) {
    auto opened =
        platform::GtkShell::open({.assets = context.assets,
                                  .content_security_policy = context.content_security_policy,
                                  .permissions = context.permissions,
                                  .data_folder = data_folder,
                                  .window_icon_png = context.window_icon_png});
    if (!opened) {
      std::fprintf(stderr, "could not build the Harlowmere Local app: %s\n",
                   opened.error().c_str());
      return 1;
    }
    desktop = std::move(opened).value();
    shell_ptr = desktop.get();
  } else {
    headless = std::make_unique<platform::HeadlessShell>();
    shell_ptr = headless.get();
  }
  platform::WindowShell& shell = *shell_ptr;

  // Filled in below, before the loop runs the actions that later launches
  // hand over.
  auto app_handle = std::make_shared<app::AppHandle>();

  // A launch while we already run for this data folder brings the panel of
  // the running one up (or hands it its action) and ends here, having
  // started nothing.
  auto instance = app::InstanceClaim::claim(
      data_folder, [&shell] { shell.request_reopen(); },
      action ? std::string(app::desktop_action_name(*action)) : std::string(),
      [&shell, app_handle](const std::string& name) {
        auto asked = app::parse_desktop_action(name);
        if (!asked) return false;
        shell.post([app_handle, asked] { app::on_desktop_action(*app_handle, *asked); });
        return true;
      });
  if (instance.outcome == app::InstanceClaim::Outcome::reopened_other) return 0;
  if (instance.outcome == app::InstanceClaim::Outcome::refused) {
    std::fprintf(stderr,
                 "The running Harlowmere Local did not take the action \"%s\"; quit it and "
                 "start it again so that both are the same version.\n",
                 std::string(app::desktop_action_name(*action)).c_str());
    return 1;
  }
  if (instance.outcome == app::InstanceClaim::Outcome::unanswered) {
    std::fprintf(stderr,
                 "Harlowmere Local already runs for the data folder %s but did not answer; wait "
                 "a moment and try again, or quit the running copy first.\n",
                 data_folder.c_str());
    return 1;
  }
  if (action == app::DesktopAction::quit) {
    std::fprintf(stderr, "Harlowmere Local is not running, so there is nothing to quit.\n");
    return 0;
  }

  if (desktop) install_launcher_entry(env, context);

  auto backend = app::make_backend(data_folder, env);

  core::Runtime runtime;
  // The refresher and the toast closer; stopped before the shell goes.
  auto background = std::make_shared<app::Background>();
  app_handle->shell = &shell;
  app_handle->backend = backend;
  app_handle->runtime = &runtime;
  app_handle->env = &env;
  app_handle->data_folder = data_folder;
  app_handle->window_icon_png = context.window_icon_png;
  app_handle->background = background;
  app_handle->engines = app::default_engine_checks(backend);

  // No application's sound keeps flowing to a closed overlay.
  app_handle->stop_overlay_capture = [state = app_handle->overlay_capture] {
    app::stop_running_capture(*state);
  };
  auto worker_events = std::make_shared<app::ShellEvents>(&shell);
  app_handle->worker_events = worker_events;
  auto dispatcher = std::make_shared<app::CommandDispatcher>(app_handle);
  auto router = std::make_shared<platform::IpcRouter>(
      context.permissions,
      [dispatcher](const platform::IpcCall& call) { return dispatcher->invoke(call); });
  shell.set_ipc_router(router);

  std::unique_ptr<platform::ControlSocket> control;
  std::unique_ptr<platform::AutomationSocket> automation;
  platform::RunHandlers handlers;
  handlers.setup = [&](platform::WindowShell& s) -> base::Status {
    for (const auto& spec : context.windows) {
      if (auto created = s.create_window(spec); !created) return created;
    }
    auto ready = app::setup_app(*app_handle);
    if (!ready) return ready;
    // Started for an action: carried out once everything is up, as when a
    // running copy is handed one.
    if (action) app::on_desktop_action(*app_handle, *action);
    // Opened last, so a test that can connect finds everything up.
    if (auto path = env.get("HARLOWMERE_SHELL_SOCKET"); path && !path->empty()) {
      if (!headless) {
        return base::Status::failure(
            "The control socket works with the headless shell only; set "
            "HARLOWMERE_SHELL=headless to use it.");
      }
      auto opened = platform::ControlSocket::open(*headless, *path);
      if (!opened) return base::Status::failure(opened.error());
      control = std::move(opened).value();
    }
    if (auto path = env.get("HARLOWMERE_AUTOMATION_SOCKET"); path && !path->empty()) {
      if (!desktop) {
        return base::Status::failure(
            "The automation socket drives the pages of the desktop shell; it needs a display "
            "and no HARLOWMERE_SHELL=headless.");
      }
      auto opened = platform::AutomationSocket::open(*desktop, *path);
      if (!opened) return base::Status::failure(opened.error());
      automation = std::move(opened).value();
      std::fprintf(stderr, "automation socket on %s: any script it is sent runs in the pages\n",
                   path->c_str());
    }
    return base::Status::success();
  };
  handlers.on_run_event = [backend](platform::WindowShell& s, platform::RunEvent event) {
    app::on_run_event(*backend, s, event);
  };
  handlers.on_close_requested = [app_handle](platform::WindowShell&, const std::string& label) {
    return app::on_window_close(*app_handle, label);
  };
  handlers.on_shortcut = [app_handle](platform::WindowShell&, const std::string& accelerator) {
    app::on_global_shortcut(*app_handle, accelerator);
  };
  handlers.on_menu_item = [app_handle](platform::WindowShell&, const std::string& item_id) {
    app::on_menu_event(*app_handle, item_id);
  };
  handlers.on_tray_host = [app_handle](platform::WindowShell&, bool shown) {
    app::on_tray_host(*app_handle, shown);
  };

  std::thread signals([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    shell.exit(0);
  });
  // WebKit's allocator starts a thread before main(), so the stop signals are
  // not blocked everywhere: one that lands there is handed to the signal
  // thread instead of ending the process.
  signal_thread = signals.native_handle();
  struct sigaction forward {};
  forward.sa_handler = forward_stop_signal;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);

  const int code = shell.run(std::move(handlers));
  // An install still running emits nothing into a shell that is going.
  worker_events->close();

  // Their calls into the shell fail now that the loop has ended; once joined,
  // none is left to touch the shell as it goes.
  background->stop();
  // Wake the signal thread if no signal ended the loop.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  // The running command (quit, say) answers before the control socket closes.
  router->stop();
  // The overlay's capture sends to the shell; it ends before the shell goes.
  app::stop_running_capture(*app_handle->overlay_capture);
  if (control) control->stop();
  if (automation) automation->stop();
  if (instance.listener) instance.listener->stop();
  if (auto handle = backend->services.services.take()) {
    handle->shutdown();
    handle->wait(std::chrono::seconds(3));
  }
  return code;
}
