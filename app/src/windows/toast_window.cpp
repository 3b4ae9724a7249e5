#include "windows/toast_window.h"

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

std::string toast_init_script(MenuPlace place) {
  return "window.__HARLOWMERE_MENU__ = \"" + std::string(menu_place_name(place)) + "\";";
}

std::optional<Point> toast_position(const std::optional<platform::MonitorInfo>& monitor,
                                    bool panel_shown) {
  if (!monitor) return std::nullopt;
  const int x = monitor->x + monitor->width - static_cast<int>(400.0 * monitor->scale);
  if (panel_shown) {
    // Clear of a panel along the display's bottom edge, as some desktops have.
    return Point{x, monitor->y + monitor->height - static_cast<int>(140.0 * monitor->scale)};
  }
  return Point{x, monitor->y + static_cast<int>(30.0 * monitor->scale)};
}

void show_toast(const AppHandle& app) {
  platform::WindowShell& shell = *app.shell;
  if (shell.window("toast")) return;
  platform::WindowSpec spec = toast_window_spec();
  spec.init_script = toast_init_script(app.menu_place->get());
  if (!shell.create_window(spec)) return;
  const auto panel = shell.window("panel");
  if (auto place = toast_position(shell.primary_monitor(), panel && panel->visible)) {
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
}

void close_toast_later(const AppHandle& app, const std::shared_ptr<ToastPage>& page) {
  if (!app.background->wait_until(kToastLoads, [&] { return page->loaded(); })) return;
  if (!app.background->wait_for(kToastStays)) return;
  app.shell->emit("toast-leaving", nullptr, std::string("toast"));
  if (!app.background->wait_for(kToastLeaves)) return;
  close_toast(*app.shell);
}

}  // namespace harlowmere::app
