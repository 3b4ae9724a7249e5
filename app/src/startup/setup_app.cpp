/*
 * Starts the application after the window shell is up: local services first, with their address or
 * error printed, then the installed whole-file engines, the tray, the status refresher, the
 * optional subtitles overlay, the panel on a first run, the hot key and the wait for a tray host.
 * Only a missing icon or a tray that cannot be shown makes setup fail. Every other failure goes to
 * standard error and start-up goes on. The first-run marker in the data folder decides whether the
 * panel opens by itself.
 */
#include "startup/setup_app.h"

#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "process/engine_status.h"
#include "startup/shell_app.h"
#include "tray/menu_place.h"
#include "tray/tray_menu.h"
#include "tray/tray_status.h"
#include "windows/overlay_window.h"
#include "windows/toast_window.h"

namespace harlowmere::app {

using engine::EngineKind;

// Builds on the Backend overload, then always sets the probe from the handle. The capture provider
// is replaced only when the handle has one, else the Backend's stays.
core::ServicesOptions services_options(const AppHandle& app) {
  core::ServicesOptions options = services_options(*app.backend, *app.runtime, *app.env);
  options.probe = app.services_probe;
  if (app.capture) options.capture = app.capture;
  return options;
}

namespace {

void start_services_and_report(const AppHandle& app) {
  core::start_services(app.backend->services, services_options(app));
  // An empty services handle means the start failed, and the stored error text is printed instead
  // of the address.
  if (auto handle = app.backend->services.services.get()) {
    const core::ServicesConfig& config = *handle->state().config;
    std::printf("Harlowmere local services listen on http://%s:%u/\n", config.host.c_str(),
                static_cast<unsigned>(config.port));
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "%s\n", app.backend->services.services_error.get().c_str());
  }
}

void start_whole_file_engines(const EngineChecks& engines) {
  for (EngineKind kind : {EngineKind::voz, EngineKind::vibevoice, EngineKind::phonon}) {
    // An engine is skipped when it is not installed or when something already uses its port. A
    // start that fails is only reported, and the loop goes on to the next kind.
    if (!engines.installed(kind) || engines.port_in_use(engine_port(kind))) continue;
    if (auto started = engines.start(kind); !started) {
      std::fprintf(stderr, "%s: %s\n", std::string(engine_log_prefix(kind)).c_str(),
                   started.error().c_str());
    }
  }
}

// True on the first run. Creating the folder or the marker may fail: the
// next start then counts as a first run again.
bool first_run(const std::filesystem::path& data_folder) {
  const auto marker = data_folder / "first-run-done";
  std::error_code error;
  // With an error code, a marker whose existence cannot be checked counts as absent, so that start
  // is a first run.
  if (std::filesystem::exists(marker, error)) return false;
  std::filesystem::create_directories(data_folder, error);
  (void)base::write_file(marker, "1");
  return true;
}

}  // namespace

base::Status setup_app(const AppHandle& app) {
  platform::WindowShell& shell = *app.shell;
  start_services_and_report(app);
  start_whole_file_engines(app.engines);

  // This check comes after the services and engines have started, and returning here leaves them
  // running.
  if (app.window_icon_png.empty()) return base::Status::failure("no app icon");
  if (auto shown = shell.set_tray(tray_state()); !shown) return shown;
  app.background->start([app] { refresh_tray_status(app); });

  // Comparing optionals means an unset HARLOWMERE_OPEN never matches.
  if (app.env->get("HARLOWMERE_OPEN") == std::optional<std::string>("subtitles")) {
    if (auto opened = open_overlay(app); !opened) {
      std::fprintf(stderr, "subtitles window: %s\n", opened.error().c_str());
    }
  }
  if (first_run(app.data_folder)) show_panel(shell);

  if (auto registered = shell.register_shortcut(std::string(kHotKey)); !registered) {
    std::fprintf(stderr, "the hot key %s is taken by another app: %s\n",
                 std::string(kHotKeyText).c_str(), registered.error().c_str());
  }
  // The toast says where the menu is, so it comes once the tray host has
  // answered or the wait for one is over (on_tray_host, wait_for_tray_host).
  wait_for_tray_host(app);
  return base::Status::success();
}

}  // namespace harlowmere::app
