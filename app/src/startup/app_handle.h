#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/services.h"
#include "base/environment.h"
#include "shell/window_shell.h"
#include "startup/backend.h"
#include "startup/background.h"
#include "startup/engine_checks.h"
#include "tray/menu_place.h"

namespace harlowmere::core {
class Runtime;
}

namespace harlowmere::app {

// What the setup hook, the menu, the windows and their commands are handed
// as "the application": the window shell and everything the running program
// shares with them. Built once in main (tests build their own); every field
// is fixed after that.
struct AppHandle {
  platform::WindowShell* shell = nullptr;
  std::shared_ptr<Backend> backend;
  core::Runtime* runtime = nullptr;
  const base::Environment* env = &base::Environment::process();
  std::filesystem::path data_folder;
  // The default window icon as PNG; empty: the application has none.
  std::string window_icon_png;
  // Stops the capture that the overlay's page started; unset when no
  // capture state is registered.
  std::function<void()> stop_overlay_capture;
  std::shared_ptr<Background> background;
  EngineChecks engines;
  // The provider the services' audio routes use instead of the Backend's;
  // unset: the Backend's (tests put a fake here).
  std::shared_ptr<core::CaptureProvider> capture;
  // Where start_services looks for a port when HARLOWMERE_PORT is unset.
  core::PortRange services_probe;
  // Where the menu is: the tray, or the launcher where no tray host answers.
  std::shared_ptr<MenuPlaceState> menu_place = std::make_shared<MenuPlaceState>();
};

// The options start_services is given by the setup hook and the menu's LAN
// item alike: the runtime, the capture provider and the speech engine's
// status of `app`.
core::ServicesOptions services_options(const AppHandle& app);

}  // namespace harlowmere::app
