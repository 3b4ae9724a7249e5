/*
 * Carries out main's steps over one Program that each step fills in: block the stop signals, build
 * the configuration on a big-stack thread, open the desktop or headless shell, claim the data
 * folder's instance, add the launcher entry, start the services, run the loop, then shut down. The
 * handlers handed to the shell capture the application handle's shared pointer and the Backend, so
 * start_services must run before run_until_quit. After the loop, a signal thread, the background
 * work and the services are stopped, each before the shell it calls into goes away.
 */
#include "startup/program.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/data_dir.h"
#include "commands/commands.h"
#include "login/desktop_entry.h"
#include "startup/setup_app.h"
#include "startup/shell_app.h"
#include "startup/shell_choice.h"
#include "tray/menu_place.h"
#include "tray/tray_menu.h"
#include "windows/overlay_window.h"

namespace harlowmere::app {

namespace {

// 8 * 1024 * 1024 = 8,388,608 bytes for the configuration thread.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::string_view kLauncherComment =
    "Live transcription and subtitles: the local services and speech engines";

// A global because a signal handler gets only the signal number; run_until_quit sets it before
// installing the handler that reads it.
pthread_t signal_thread;

// Async-signal-safe: only pthread_kill.
void forward_stop_signal(int signal) { pthread_kill(signal_thread, signal); }

// What the shell calls while its loop runs: the setup once, then its events.
platform::RunHandlers run_handlers(Program& program) {
  platform::RunHandlers handlers;
  // Windows are made in the configuration's order, and the first failure ends the setup with that
  // window's status.
  handlers.setup = [&program](platform::WindowShell& s) -> base::Status {
    for (const auto& spec : program.context.windows) {
      if (auto created = s.create_window(spec); !created) return created;
    }
    auto ready = setup_app(*program.app_handle);
    if (!ready) return ready;
    // Started for an action: carried out once everything is up, as when a
    // running copy is handed one.
    if (program.action) on_desktop_action(*program.app_handle, *program.action);
    // Opened last, so a test that can connect finds everything up.
    if (auto path = program.env.get("HARLOWMERE_SHELL_SOCKET"); path && !path->empty()) {
      // Only the headless shell can be driven by the control socket, so asking for it on the
      // desktop fails the setup.
      if (!program.headless) {
        return base::Status::failure(
            "The control socket works with the headless shell only; set "
            "HARLOWMERE_SHELL=headless to use it.");
      }
      auto opened = platform::ControlSocket::open(*program.headless, *path);
      if (!opened) return base::Status::failure(opened.error());
      // Kept in the Program so that shut_down can stop it.
      program.control = std::move(opened).value();
    }
    if (auto path = program.env.get("HARLOWMERE_AUTOMATION_SOCKET"); path && !path->empty()) {
      if (!program.desktop) {
        return base::Status::failure(
            "The automation socket drives the pages of the desktop shell; it needs a display "
            "and no HARLOWMERE_SHELL=headless.");
      }
      auto opened = platform::AutomationSocket::open(*program.desktop, *path);
      if (!opened) return base::Status::failure(opened.error());
      program.automation = std::move(opened).value();
      std::fprintf(stderr, "automation socket on %s: any script it is sent runs in the pages\n",
                   path->c_str());
    }
    return base::Status::success();
  };
  // The Backend pointer is copied when run_handlers is called, so program.backend must already be
  // set by start_services, or a null pointer is captured.
  handlers.on_run_event = [backend = program.backend](platform::WindowShell& s,
                                                      platform::RunEvent event) {
    on_run_event(*backend, s, event);
  };
  const auto app_handle = program.app_handle;
  // The shell gets on_window_close's answer as the result of the close request.
  handlers.on_close_requested = [app_handle](platform::WindowShell&, const std::string& label) {
    return on_window_close(*app_handle, label);
  };
  handlers.on_shortcut = [app_handle](platform::WindowShell&, const std::string& accelerator) {
    on_global_shortcut(*app_handle, accelerator);
  };
  handlers.on_menu_item = [app_handle](platform::WindowShell&, const std::string& item_id) {
    on_menu_event(*app_handle, item_id);
  };
  handlers.on_tray_host = [app_handle](platform::WindowShell&, bool shown) {
    on_tray_host(*app_handle, shown);
  };
  return handlers;
}

}  // namespace

// New threads inherit this mask, so blocking here, before any thread starts, leaves sigwait in the
// signal thread as the way these two arrive. With SIGPIPE ignored, writing to a closed socket
// fails with EPIPE instead of ending the process.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

AppContext context_on_large_stack() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  // Captureless, so it converts to the plain function pointer that pthread_create takes. An
  // exception is caught here because one leaving a thread's body would end the process; it leaves
  // the context empty.
  auto body = [](void* arg) -> void* {
    auto* job = static_cast<Job*>(arg);
    try {
      job->context = generate_context();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "The generated application configuration failed during creation: %s\n",
                   e.what());
    }
    return nullptr;
  };
  // Exit code 101 is shared with the failed build below.
  if (pthread_create(&thread, &attributes, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_setname_np(thread, "app-context");
  pthread_attr_destroy(&attributes);
  // The join makes the stack-held job safe to hand over: the thread is done with it before this
  // frame returns.
  pthread_join(thread, nullptr);
  if (!job.context) std::exit(101);
  return std::move(*job.context);
}

std::optional<int> open_window_shell(Program& program) {
  // Either branch sets program.shell, which every later step uses without knowing which shell it
  // is.
  if (wants_desktop_shell(program.env)) {
    auto opened = platform::GtkShell::open(
        {.assets = program.context.assets,
         .content_security_policy = program.context.content_security_policy,
         .permissions = program.context.permissions,
         .data_folder = program.data_folder,
         .window_icon_png = program.context.window_icon_png});
    if (!opened) {
      std::fprintf(stderr, "could not build the Harlowmere Local app: %s\n",
                   opened.error().c_str());
      return 1;
    }
    program.desktop = std::move(opened).value();
    // Not owning: desktop keeps the shell alive.
    program.shell = program.desktop.get();
  } else {
    program.headless = std::make_unique<platform::HeadlessShell>();
    program.shell = program.headless.get();
  }
  return std::nullopt;
}

namespace {

// A launch from the applications menu or at login has no terminal that
// anyone reads: on the desktop the sentence is shown there too.
int cannot_start(Program& program, const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  program.shell->alert(sentence);
  return 1;
}

}  // namespace

std::optional<int> claim_instance(Program& program) {
  platform::WindowShell& shell = *program.shell;
  const std::optional<DesktopAction>& action = program.action;
  // Later launches hand over action names. An unknown name returns false; a known one is posted to
  // the shell's loop, so it runs there, after the loop has started and start_services has filled
  // the handle.
  program.instance = InstanceClaim::claim(
      program.data_folder, [&shell] { shell.request_reopen(); },
      action ? std::string(desktop_action_name(*action)) : std::string(),
      [&shell, app_handle = program.app_handle](const std::string& name) {
        auto asked = parse_desktop_action(name);
        if (!asked) return false;
        shell.post([app_handle, asked] { on_desktop_action(*app_handle, *asked); });
        return true;
      });
  switch (program.instance.outcome) {
    case InstanceClaim::Outcome::reopened_other:
      return 0;
    case InstanceClaim::Outcome::held_by_other:
      // For quit, a holder this launch did not reach leaves the switch and ends at the quit check
      // below with code 0.
      if (action == DesktopAction::quit) break;
      [[fallthrough]];
    case InstanceClaim::Outcome::folder_unusable:
      return cannot_start(program, program.instance.problem);
    case InstanceClaim::Outcome::refused:
      return cannot_start(program, fmt::format("The running Harlowmere Local did not take the "
                                               "action \"{}\"; quit it and start it again so "
                                               "that both are the same version.",
                                               desktop_action_name(*action)));
    case InstanceClaim::Outcome::unanswered:
      return cannot_start(
          program, fmt::format("Harlowmere Local already runs for the data folder {} but did not "
                               "answer within {} seconds; wait a moment and try again, or quit "
                               "the running copy first.",
                               program.data_folder.string(), kInstanceAnswerBound.count()));
    // Both go on to start this copy.
    case InstanceClaim::Outcome::first:
    case InstanceClaim::Outcome::unavailable:
      break;
  }
  // A quit that gets here found no running copy to hand it to, so nothing is started.
  if (action == DesktopAction::quit) {
    std::fprintf(stderr, "Harlowmere Local is not running, so there is nothing to quit.\n");
    return 0;
  }
  return std::nullopt;
}

void install_launcher_entry(const Program& program) {
  // Headless: no desktop, so no launcher entry.
  if (!program.desktop) return;
  auto executable = running_executable();
  if (!executable) {
    std::fprintf(stderr, "desktop entry: %s\n", executable.error().c_str());
    return;
  }
  // Fields are the bundle id, product name, comment, this executable's path and the action
  // entries; the icon is written at 128 pixels.
  const platform::DesktopEntrySpec spec{std::string(kBundleIdentifier), std::string(kProductName),
                                        std::string(kLauncherComment),
                                        std::move(executable).value(), desktop_action_specs()};
  if (auto installed =
          platform::install_desktop_entry(spec, program.context.window_icon_png, 128, program.env);
      !installed) {
    std::fprintf(stderr, "desktop entry: %s\n", installed.error().c_str());
  }
}

void start_services(Program& program) {
  // Made first: the engine checks and the router below both use it.
  program.backend = make_backend(program.data_folder, program.env);
  program.runtime = std::make_unique<core::Runtime>();
  program.background = std::make_shared<Background>();
  AppHandle& app = *program.app_handle;
  app.shell = program.shell;
  app.backend = program.backend;
  app.runtime = program.runtime.get();
  app.env = &program.env;
  app.data_folder = program.data_folder;
  app.window_icon_png = program.context.window_icon_png;
  app.background = program.background;
  app.engines = default_engine_checks(program.backend);

  // No application's sound keeps flowing to a closed overlay.
  app.stop_overlay_capture = [state = app.overlay_capture] { stop_running_capture(*state); };
  // Workers send to the shell through this; run_until_quit closes it when the loop ends.
  program.worker_events = std::make_shared<ShellEvents>(program.shell);
  app.worker_events = program.worker_events;
  auto dispatcher = std::make_shared<CommandDispatcher>(program.app_handle);
  // Each IPC call is checked against the configured permissions, then run by the dispatcher that
  // the lambda keeps alive.
  program.router = std::make_shared<platform::IpcRouter>(
      program.context.permissions,
      [dispatcher](const platform::IpcCall& call) { return dispatcher->invoke(call); });
  program.shell->set_ipc_router(program.router);
}

int run_until_quit(Program& program, const sigset_t& stop_signals) {
  platform::WindowShell& shell = *program.shell;
  platform::RunHandlers handlers = run_handlers(program);

  // References are safe because the thread is joined before this function returns. Whichever stop
  // signal arrives first ends the loop with code 0.
  std::thread signals([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    shell.exit(0);
  });
  // WebKit's allocator starts a thread before main(), so the stop signals are
  // not blocked everywhere: one that lands there is handed to the signal
  // thread instead of ending the process.
  signal_thread = signals.native_handle();
  // For threads where the stop signals are not blocked: the handler passes the signal to the
  // signal thread, so the loop ends the same way.
  struct sigaction forward {};
  forward.sa_handler = forward_stop_signal;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);

  // Blocks until the loop ends, by shell.exit or otherwise.
  const int code = shell.run(std::move(handlers));
  // An install still running emits nothing into a shell that is going.
  program.worker_events->close();

  // Their calls into the shell fail now that the loop has ended; once joined,
  // none is left to touch the shell as it goes.
  program.background->stop();
  // Wake the signal thread if no signal ended the loop.
  pthread_kill(signals.native_handle(), SIGTERM);
  // The SIGTERM sent above wakes a sigwait that is still waiting, so this join cannot hang.
  signals.join();
  return code;
}

// Runs after the loop, once nothing else calls into the shell.
void shut_down(Program& program) {
  // The running command (quit, say) answers before the control socket closes.
  program.router->stop();
  // The overlay's capture sends to the shell; it ends before the shell goes.
  stop_running_capture(*program.app_handle->overlay_capture);
  if (program.control) program.control->stop();
  if (program.automation) program.automation->stop();
  if (program.instance.listener) program.instance.listener->stop();
  // take() moves the handle out, so a second shut_down finds nothing; the services get up to 3
  // seconds to end.
  if (auto handle = program.backend->services.services.take()) {
    handle->shutdown();
    handle->wait(std::chrono::seconds(3));
  }
}

}  // namespace harlowmere::app
