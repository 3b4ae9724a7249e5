#include "startup/shell_app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "install/install_groups.h"
#include "install/install_worker.h"
#include "process/engine_status.h"
#include "windows/overlay_window.h"
#include "windows/toast_window.h"

namespace harlowmere::app {

void show_panel(platform::WindowShell& shell) {
  if (!shell.window("panel")) return;
  (void)shell.show("panel");
  (void)shell.unminimize("panel");
  (void)shell.focus("panel");
  // The toast only tells how to come here; above the panel it would cover
  // the panel's first lines.
  close_toast(shell);
}

bool on_window_close(const AppHandle& app, const std::string& label) {
  if (label == "overlay") {
    close_overlay(app);
  } else {
    (void)app.shell->hide(label);
  }
  return false;
}

void stop_engines(Backend& backend) {
  // An install's commands, and whatever they started, end with us instead of
  // downloading on; the installs' folders keep the mark that tells the next
  // start they were interrupted.
  const auto deadline = std::chrono::steady_clock::now() + kInstallEndBound;
  engine::end_install_groups(kInstallEndBound);
  // Their workers then end too, before the process exits under them.
  engine::join_install_workers(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
  for (EngineSlot* slot : {&backend.engine, &backend.voz, &backend.vibevoice, &backend.phonon}) {
    engine::close_process(*slot->process);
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
      break;
  }
}

core::ServicesOptions services_options(const Backend& backend, core::Runtime& runtime,
                                       const base::Environment& env) {
  core::ServicesOptions options;
  options.env = &env;
  options.runtime = &runtime;
  options.capture = backend.capture;
  options.engine_status = engine::make_engine_status(backend.engine.process);
  return options;
}

}  // namespace harlowmere::app
