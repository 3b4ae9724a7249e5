/*
 * Reacts to the window shell's lifecycle: it shows the setup panel on reopen, hides closed windows
 * but destroys the overlay, and stops all four engine processes when the app exits. setup_app
 * starts the local services with options from services_options and prints where they listen, or
 * prints the services error.
 */
#include "main/shell_app.h"

#include <cstdio>

#include "app/services.h"
#include "lib/engine_status.h"
#include "net/runtime.h"

namespace harlowmere::app {

void show_panel(platform::WindowShell& shell) {
  // Does nothing when the panel window does not exist; otherwise shows, unminimises and focuses
  // it, ignoring the status of each step.
  if (!shell.window("panel")) return;
  (void)shell.show("panel");
  (void)shell.unminimize("panel");
  (void)shell.focus("panel");
}

bool on_window_close(platform::WindowShell& shell, const std::string& label) {
  if (label == "overlay") {
    // Turning the overlay off also frees its shortcuts and capture once
    // those exist; for now the window goes.
    (void)shell.destroy_window(label);
  } else {
    (void)shell.hide(label);
  }
  // Returns false in every case, after acting on the window itself.
  return false;
}

void stop_engines(Backend& backend) {
  // Stops the engine, voz, vibevoice and phonon processes in that order.
  for (EngineSlot* slot : {&backend.engine, &backend.voz, &backend.vibevoice, &backend.phonon}) {
    engine::stop_process(*slot->process);
  }
}

void on_run_event(Backend& backend, platform::WindowShell& shell, platform::RunEvent event) {
  switch (event) {
    case platform::RunEvent::exiting:
      stop_engines(backend);
      break;
    case platform::RunEvent::reopen:
      show_panel(shell);
      break;
    case platform::RunEvent::ready:
      // The ready event needs no work here.
      break;
  }
}

core::ServicesOptions services_options(const Backend& backend, core::Runtime& runtime,
                                       const base::Environment& env) {
  core::ServicesOptions options;
  // The services keep a pointer to env, so the environment must outlive them.
  options.env = &env;
  options.runtime = &runtime;
  options.capture = backend.capture;
  options.engine_status = engine::make_engine_status(backend.engine.process);
  return options;
}

base::Status setup_app(platform::WindowShell&, const std::filesystem::path&,
                       const std::shared_ptr<Backend>& backend, core::Runtime& runtime) {
  core::start_services(backend->services, services_options(*backend, runtime));
  if (auto handle = backend->services.services.get()) {
    const core::ServicesConfig& config = *handle->state().config;
    std::printf("Harlowmere local services listen on http://%s:%u/\n", config.host.c_str(),
                static_cast<unsigned>(config.port));
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "%s\n", backend->services.services_error.get().c_str());
  }
  // Reports success even when the services failed to start; that failure shows only on stderr and
  // in services_error.
  return base::Status::success();
}

}  // namespace harlowmere::app
