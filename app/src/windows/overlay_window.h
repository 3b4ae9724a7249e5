#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "process/engine_rows.h"
#include "shell/window_shell.h"
#include "startup/app_handle.h"

namespace harlowmere::app {

// A physical position.
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// One of the overlay's global shortcuts: Super+Shift and a letter.
struct OverlayShortcut {
  std::string_view action;  // "lock", "listen", "bar", "hide"
  std::string_view accelerator;
  // As a person reads it, in the "taken" line.
  std::string_view description;
  // The event sent to the overlay; empty for "hide".
  std::string_view event;
};

// In registration order: lock (L), listen (S), bar (B), hide (H).
const std::array<OverlayShortcut, 4>& overlay_shortcuts();

// The setup panel's hot key for the whole run.
inline constexpr std::string_view kHotKey = "<Ctrl><Alt>z";
inline constexpr std::string_view kHotKeyText = "Ctrl+Alt+Z";

// The overlay page's initialisation script: the flag that tells the page it
// runs in the app, and which of the app's engines run on `machine`
// (window.__HARLOWMERE_ENGINES__, {id: {runsHere, whyNot}}), so that the
// page offers only those.
std::string overlay_init_script(const engine::Machine& machine);

// The overlay window's properties: "overlay/index.html", 1000 by 260,
// resizable, transparent, undecorated, kept above, on every workspace, no
// shadow, and the initialisation script for this machine.
platform::WindowSpec overlay_window_spec();

// Where the overlay goes on `monitor` (physical pixels): centred across,
// with its bottom 80 points above the frame's bottom. Unset when either
// value is unknown.
std::optional<Point> overlay_position(const std::optional<platform::MonitorInfo>& monitor,
                                      const std::optional<platform::PixelSize>& outer);

// Shows and focuses an open overlay; else creates it, places it and
// registers the four shortcuts (a taken one is written as one line and
// skipped). Fails only with the window shell's build, show or focus error.
// Main thread.
base::Status open_overlay(const AppHandle& app);

// Turns the overlay off: unregisters its shortcuts, stops its capture,
// clears the tray's listening marks and destroys the window. Never fails.
void close_overlay(const AppHandle& app);

// The handler of every global shortcut (the hot key and the overlay's four).
// Main thread.
void on_global_shortcut(const AppHandle& app, const std::string& accelerator);

// Puts the listening marks on the tray icon (a dot on the icon, the status
// text in the tooltip), or takes them off. Nothing without a tray icon or a
// window icon; setter failures are dropped.
void set_overlay_tray_title(const AppHandle& app, bool listening, std::string_view what);

}  // namespace harlowmere::app
