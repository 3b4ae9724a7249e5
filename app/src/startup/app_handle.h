#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "base/environment.h"
#include "base/result.h"
#include "capture/capture_state.h"
#include "commands/app_status.h"
#include "install/engine_removal.h"
#include "shell/window_shell.h"
#include "startup/backend.h"
#include "startup/background.h"
#include "startup/engine_checks.h"
#include "system/opener.h"
#include "tray/menu_place.h"

namespace harlowmere::core {
class Runtime;
}

namespace harlowmere::app {

// The full path of the running program's executable, or the system's text.
base::Result<std::filesystem::path> running_executable();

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

// What the setup hook, the menu, the windows and the command bodies are
// handed as "the application": the window shell and everything the running
// program shares with them, never anything from a page. Built once in main
// (tests build their own); every field is fixed after that.
struct AppHandle {
  platform::WindowShell* shell = nullptr;
  std::shared_ptr<Backend> backend;
  core::Runtime* runtime = nullptr;
  // The environment, the desktop's opener and the program's own path as the
  // application sees them; tests replace them.
  const base::Environment* env = &base::Environment::process();
  std::function<base::Status(const std::string&)> open = [](const std::string& target) {
    return platform::open_with_system(target);
  };
  std::function<base::Result<std::filesystem::path>()> executable = running_executable;
  // Deletes an engine's removed folder, on a thread of the remove command's
  // own.
  std::function<base::Status(const std::filesystem::path&)> remove_tree = engine::remove_tree;
  std::filesystem::path data_folder;
  // The default window icon as PNG; empty: the application has none.
  std::string window_icon_png;
  // The overlay's capture, registered beside the Backend and independent of
  // the provider's own; every copy of the handle shares this one.
  std::shared_ptr<CaptureState> overlay_capture = std::make_shared<CaptureState>();
  // Stops the capture that the overlay's page started; unset when no
  // capture state is registered.
  std::function<void()> stop_overlay_capture;
  std::shared_ptr<Background> background;
  EngineChecks engines;
  // Where the status command reads the machine.
  StatusSources status_sources;
  // The provider the services' audio routes use instead of the Backend's;
  // unset: the Backend's (tests put a fake here).
  std::shared_ptr<core::CaptureProvider> capture;
  // Where start_services looks for a port when HARLOWMERE_PORT is unset.
  core::PortRange services_probe;
  // Where the menu is: the tray, or the launcher where no tray host answers.
  std::shared_ptr<MenuPlaceState> menu_place = std::make_shared<MenuPlaceState>();
  // What the install workers emit through; a command dispatcher given none
  // makes one over `shell`.
  std::shared_ptr<ShellEvents> worker_events;
};

// The options start_services is given by the setup hook and the menu's LAN
// item alike: the runtime, the capture provider and the speech engine's
// status of `app`.
core::ServicesOptions services_options(const AppHandle& app);

}  // namespace harlowmere::app
