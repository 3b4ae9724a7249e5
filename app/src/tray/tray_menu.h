#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/window_shell.h"
#include "startup/app_handle.h"
#include "startup/engine_checks.h"

namespace harlowmere::app {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Harlowmere Local";

// The menu as created: status line, open, setup (Ctrl+Alt+Z), subtitles,
// the "lan" check item, the two engine items and quit, with separators.
std::vector<platform::TrayMenuItem> tray_menu_items();

// The tray icon "main" with the application's icon, its tooltip and menu.
platform::TrayState tray_state();

// The tray menu's handler, by item id. Main thread; the engine items run on
// threads of their own and "lan" restarts the services here, within the
// services' bounded restart.
void on_menu_event(const AppHandle& app, const std::string& item_id);

// Stops the engine when it runs or starts, else starts it; a failed start
// is written as one line. Bodies of the menu's start-and-stop threads.
void toggle_speech_engine(const EngineChecks& engines);
void toggle_voz_service(const EngineChecks& engines);

}  // namespace harlowmere::app
