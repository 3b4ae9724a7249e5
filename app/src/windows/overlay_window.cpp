/*
 * Creates, places and removes the subtitles overlay window, and handles global shortcuts and the
 * tray's listening marks. open_overlay registers the overlay's Super+Shift shortcuts before it
 * creates the window, and unregisters them again if creation fails. close_overlay undoes things in
 * this order: shortcuts, capture, tray marks, window. on_global_shortcut handles both the setup
 * panel's hot key and the overlay's shortcuts, ignoring the overlay's while no overlay window
 * exists. The table from overlay_shortcuts is the single list that registration, unregistration
 * and dispatch all walk.
 */
#include "windows/overlay_window.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "capture/png_encoder.h"
#include "startup/shell_app.h"
#include "tray/tray_icon.h"
#include "tray/tray_menu.h"

namespace harlowmere::app {

const std::array<OverlayShortcut, 4>& overlay_shortcuts() {
  // A function-local static, so all callers share one table; the empty event on "hide" tells
  // on_global_shortcut to toggle visibility instead of emitting.
  static const std::array<OverlayShortcut, 4> table = {{
      {"lock", "<Super><Shift>l", "Super+Shift+L", "toggle-lock"},
      {"listen", "<Super><Shift>s", "Super+Shift+S", "toggle-listen"},
      {"bar", "<Super><Shift>b", "Super+Shift+B", "toggle-bar"},
      {"hide", "<Super><Shift>h", "Super+Shift+H", ""},
  }};
  return table;
}

std::string overlay_init_script(const engine::Machine& machine) {
  nlohmann::json engines = nlohmann::json::object();
  // Each of the four engines gets an entry keyed by its row id; whyNot is added only when the
  // engine cannot run here, so an entry is either {"runsHere": true} or carries both keys.
  for (auto kind : {engine::EngineKind::speech, engine::EngineKind::voz,
                    engine::EngineKind::vibevoice, engine::EngineKind::phonon}) {
    const engine::EngineReach reach = engine::engine_reach(kind, machine);
    nlohmann::json part = {{"runsHere", reach.runs_here}};
    if (!reach.runs_here) part["whyNot"] = reach.why_not;
    engines[std::string(engine::engine_row(kind).id)] = part;
  }
  // JSON is a script expression; "</" cannot occur in these texts.
  return "window.__HARLOWMERE_APP__ = true;\nwindow.__HARLOWMERE_ENGINES__ = " + engines.dump() +
         ";";
}

platform::WindowSpec overlay_window_spec() {
  platform::WindowSpec spec;
  spec.label = "overlay";
  spec.page = "overlay/index.html";
  spec.title = "Harlowmere subtitles";
  // Worked out on each call, so each new overlay window gets this machine's engine reach as it is
  // at creation time.
  spec.init_script = overlay_init_script(engine::this_machine());
  spec.width = 1000;
  spec.height = 260;
  spec.resizable = true;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.all_workspaces = true;
  // Joining every workspace, it belongs in no taskbar or pager.
  spec.skip_taskbar = true;
  spec.shadow = false;
  return spec;
}

std::optional<Point> overlay_position(const std::optional<platform::MonitorInfo>& monitor,
                                      const std::optional<platform::PixelSize>& outer) {
  // For example, a monitor at (0, 0), 1920 by 1080, scale 1.5, with a 1500 by 390 window: x =
  // (1920 - 1500) / 2 = 210, and y = 1080 - 390 - 120 = 570.
  if (!monitor || !outer) return std::nullopt;
  // 32-bit signed arithmetic: the division rounds toward zero.
  const std::int32_t x = monitor->x + (monitor->width - outer->width) / 2;
  const std::int32_t y = monitor->y + monitor->height - outer->height -
                         static_cast<std::int32_t>(80.0 * monitor->scale);
  return Point{x, y};
}

base::Status open_overlay(const AppHandle& app) {
  platform::WindowShell& shell = *app.shell;
  // An existing window is shown and then focused, and both are attempted; when show fails, its
  // error is returned in place of focus's.
  if (shell.window("overlay")) {
    auto shown = shell.show("overlay");
    auto focused = shell.focus("overlay");
    return shown ? focused : shown;
  }
  // The shortcuts come before the window: one pressed as soon as the
  // overlay appears must already work (a shortcut without the window does
  // nothing).
  for (const auto& shortcut : overlay_shortcuts()) {
    // A taken shortcut is only logged, and the overlay still opens without it.
    if (auto registered = shell.register_shortcut(std::string(shortcut.accelerator)); !registered) {
      std::fprintf(stderr, "subtitles shortcut %s is taken by another app: %s\n",
                   std::string(shortcut.description).c_str(), registered.error().c_str());
    }
  }
  if (auto created = shell.create_window(overlay_window_spec()); !created) {
    // Walks all four shortcuts, whether or not each one registered, then returns the create error.
    for (const auto& shortcut : overlay_shortcuts()) {
      shell.unregister_shortcut(std::string(shortcut.accelerator));
    }
    return created;
  }
  // Placement needs both the monitor and the outer size; when either is unknown, the window keeps
  // the shell's placement and opening still succeeds.
  if (auto place =
          overlay_position(shell.current_monitor("overlay"), shell.outer_size("overlay"))) {
    (void)shell.set_position("overlay", place->x, place->y);
  }
  return base::Status::success();
}

void close_overlay(const AppHandle& app) {
  platform::WindowShell& shell = *app.shell;
  for (const auto& shortcut : overlay_shortcuts()) {
    shell.unregister_shortcut(std::string(shortcut.accelerator));
  }
  // The capture stopper may be unset, and it is called only when present.
  if (app.stop_overlay_capture) app.stop_overlay_capture();
  set_overlay_tray_title(app, false, "");
  if (shell.window("overlay")) (void)shell.destroy_window("overlay");
}

void on_global_shortcut(const AppHandle& app, const std::string& accelerator) {
  platform::WindowShell& shell = *app.shell;
  // The hot key hides the panel only when it is both visible and focused; in any other state,
  // show_panel brings it up.
  if (accelerator == kHotKey) {
    auto panel = shell.window("panel");
    if (panel && panel->visible && panel->focused) {
      (void)shell.hide("panel");
    } else {
      show_panel(shell);
    }
    return;
  }
  for (const auto& shortcut : overlay_shortcuts()) {
    if (accelerator != shortcut.accelerator) continue;
    auto overlay = shell.window("overlay");
    // Events are sent only to the window labelled "overlay".
    if (!overlay) return;
    if (!shortcut.event.empty()) {
      shell.emit(std::string(shortcut.event), nullptr, std::string("overlay"));
    } else if (overlay->visible) {
      (void)shell.hide("overlay");
    } else {
      (void)shell.show("overlay");
    }
    return;
  }
}

void set_overlay_tray_title(const AppHandle& app, bool listening, std::string_view what) {
  platform::WindowShell& shell = *app.shell;
  auto tray = shell.tray();
  // Marks are drawn only on this app's own tray ("main"), and only when there are window icon PNG
  // bytes to draw from.
  if (!tray || tray->id != kTrayId || app.window_icon_png.empty()) return;
  std::string icon;
  // When not listening, icon stays empty and only the tooltip text is chosen.
  if (listening) {
    // A broken icon keeps its plain look; the tooltip still changes.
    if (auto image = decode_png(app.window_icon_png)) {
      paint_listening_dot(*image);
      if (auto png = encode_png(*image)) icon = std::move(png).value();
    }
  }
  (void)shell.set_tray_look(icon, overlay_tooltip(listening, what));
}

}  // namespace harlowmere::app
