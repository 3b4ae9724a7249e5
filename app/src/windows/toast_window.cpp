#include "windows/toast_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "startup/app_config.h"

namespace harlowmere::app {

platform::WindowSpec toast_window_spec() {
  platform::WindowSpec spec;
  spec.label = "toast";
  spec.page = "toast.html";
  spec.title = "Harlowmere Local";
  spec.width = 390;
  spec.height = 92;
  spec.resizable = false;
  spec.visible = false;
  spec.focused = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.all_workspaces = true;
  spec.skip_taskbar = true;
  spec.shadow = false;
  return spec;
}

std::string toast_init_script(MenuPlace place, std::string_view lan) {
  std::string script =
      "window.__HARLOWMERE_MENU__ = \"" + std::string(menu_place_name(place)) + "\";";
  // As JSON text: a sentence may hold quotes, never a way out of the string.
  if (!lan.empty()) script += " window.__HARLOWMERE_LAN__ = " + nlohmann::json(lan).dump() + ";";
  return script;
}

std::string lan_toast_sentence(bool lan, const std::string& error, uint16_t port,
                               const core::LanAddress& address) {
  if (!error.empty()) return error;
  if (!lan) return "Only this computer follows now: phones on your network are no longer let in.";
  if (address.ip.empty()) {
    return "Phones are let in, but this computer has no network address: connect it to your "
           "network (Wi-Fi or a cable).";
  }
  const std::string at = fmt::format("http://{}:{}", address.ip, port);
  if (address.direct) {
    return "Phones may follow now, at " + at +
           ": an address on a direct link, so only from that same link.";
  }
  return "Phones on your network may follow now, at " + at + ".";
}

void tell_lan_in_toast(const AppHandle& app) {
  Backend& backend = *app.backend;
  uint16_t port = 0;
  if (auto handle = backend.services.services.get()) port = handle->state().config->port;
  const bool lan = backend.services.lan.get();
  const std::string sentence =
      lan_toast_sentence(lan, backend.services.services_error.get(), port,
                         lan ? core::find_lan_address() : core::LanAddress{});
  platform::WindowShell& shell = *app.shell;
  if (!shell.window("toast")) {
    show_toast(app, sentence);
    return;
  }
  // A toast just made has not listened yet: it is told once it has loaded.
  (void)shell.when_page_loaded("toast", [shell = &shell, sentence] {
    shell->emit("lan-follow", nlohmann::json{{"text", sentence}}, std::string("toast"));
  });
}

std::optional<Point> toast_position(const std::optional<platform::MonitorInfo>& monitor) {
  if (!monitor) return std::nullopt;
  return Point{monitor->x + monitor->width - static_cast<int>(400.0 * monitor->scale),
               monitor->y + static_cast<int>(30.0 * monitor->scale)};
}

Frame panel_clear_of_toast(const platform::MonitorInfo& monitor, const Frame& panel, Point toast,
                           double min_width, double min_height) {
  const auto pixels = [&](double points) { return static_cast<int>(points * monitor.scale); };
  const platform::WindowSpec spec = toast_window_spec();
  const Frame card{toast.x, toast.y, pixels(spec.width), pixels(spec.height)};
  const bool meet = panel.x < card.x + card.width && card.x < panel.x + panel.width &&
                    panel.y < card.y + card.height && card.y < panel.y + panel.height;
  if (!meet) return panel;
  const int gap = pixels(10);
  Frame placed = panel;
  const int room_left = card.x - gap - monitor.x;
  if (panel.width <= room_left) {
    placed.x = monitor.x + (room_left - panel.width) / 2;
    return placed;
  }
  const int below = card.y + card.height + gap;
  const int room_below = monitor.y + monitor.height - below;
  if (room_below >= pixels(min_height)) {
    placed.y = below;
    placed.height = std::min(panel.height, room_below);
    return placed;
  }
  if (room_left >= pixels(min_width)) {
    placed.x = monitor.x;
    placed.width = room_left;
    return placed;
  }
  return panel;
}

namespace {

// A setup panel moved out from under the toast: where it was (its outer
// position and inner size, as the shell takes them back) and where it went.
struct PanelMove {
  int x = 0;
  int y = 0;
  double width = 0;
  double height = 0;
  Frame placed;
};

// The panel moved for each shell's toast that is up. The toast goes from the
// main thread (a click) or from its closer on the background.
std::mutex panel_moves_mutex;
std::map<const platform::WindowShell*, PanelMove> panel_moves;

// The panel's outer frame now, when the shell knows it.
std::optional<Frame> panel_frame(platform::WindowShell& shell,
                                 const std::optional<platform::WindowInfo>& panel) {
  const auto outer = shell.outer_size("panel");
  if (!panel || !outer) return std::nullopt;
  return Frame{panel->x, panel->y, outer->width, outer->height};
}

// Keeps a shown setup panel out from under the toast about to show at `toast`.
void clear_panel_of_toast(platform::WindowShell& shell, const platform::MonitorInfo& monitor,
                          Point toast) {
  const auto panel = shell.window("panel");
  const auto now = panel_frame(shell, panel);
  if (!now || !panel->visible) return;
  const Frame placed = panel_clear_of_toast(monitor, *now, toast, kPanelMinWidth, kPanelMinHeight);
  if (placed == *now) return;
  if (placed.width != now->width || placed.height != now->height) {
    // The frame (a window manager's title bar and borders) stays as it is;
    // the size the shell sets is the inner one, in points.
    (void)shell.set_size("panel", panel->width + (placed.width - now->width) / monitor.scale,
                         panel->height + (placed.height - now->height) / monitor.scale);
  }
  (void)shell.set_position("panel", placed.x, placed.y);
  std::lock_guard lock(panel_moves_mutex);
  panel_moves[&shell] = {panel->x, panel->y, panel->width, panel->height, placed};
}

// With the toast gone, a panel moved for it goes back to where it was,
// unless the user has moved or resized it since.
void return_panel_after_toast(platform::WindowShell& shell) {
  PanelMove move;
  {
    std::lock_guard lock(panel_moves_mutex);
    auto found = panel_moves.find(&shell);
    if (found == panel_moves.end()) return;
    move = found->second;
    panel_moves.erase(found);
  }
  if (panel_frame(shell, shell.window("panel")) != move.placed) return;
  (void)shell.set_size("panel", move.width, move.height);
  (void)shell.set_position("panel", move.x, move.y);
}

}  // namespace

void show_toast(const AppHandle& app, const std::string& lan) {
  platform::WindowShell& shell = *app.shell;
  if (shell.window("toast")) return;
  platform::WindowSpec spec = toast_window_spec();
  spec.init_script = toast_init_script(app.menu_place->get(), lan);
  if (!shell.create_window(spec)) return;
  const auto monitor = shell.primary_monitor();
  if (auto place = toast_position(monitor)) {
    clear_panel_of_toast(shell, *monitor, *place);
    (void)shell.set_position("toast", place->x, place->y);
  }
  (void)shell.show("toast");
  if (!app.background) return;
  // The stay is counted from the page's load, not the window's creation: on
  // a busy machine the card would otherwise go before it was ever drawn.
  auto page = std::make_shared<ToastPage>();
  (void)shell.when_page_loaded("toast", [page, background = app.background] {
    page->set_loaded();
    background->wake();
  });
  app.background->start([app, page] { close_toast_later(app, page); });
}

void close_toast(platform::WindowShell& shell) {
  // A toast that is already gone (clicked away) leaves nothing to do.
  (void)shell.destroy_window("toast");
  return_panel_after_toast(shell);
}

void close_toast_later(const AppHandle& app, const std::shared_ptr<ToastPage>& page) {
  if (!app.background->wait_until(kToastLoads, [&] { return page->loaded(); })) return;
  if (!app.background->wait_for(kToastStays)) return;
  app.shell->emit("toast-leaving", nullptr, std::string("toast"));
  if (!app.background->wait_for(kToastLeaves)) return;
  close_toast(*app.shell);
}

}  // namespace harlowmere::app
