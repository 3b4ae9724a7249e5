/*
 * Decides where the menu is and tells the pages. Both the tray host's answer and a background
 * timeout feed one MenuPlaceState, and the first place to become known shows the start-up toast.
 */
#include "tray/menu_place.h"

#include "startup/app_handle.h"
#include "windows/toast_window.h"

namespace harlowmere::app {

namespace {

// Tells the pages, and shows the toast once the place is first known (it
// says where the menu is, so it waits for that).
void place_changed(const AppHandle& app, bool first) {
  const MenuPlace place = app.menu_place->get();
  app.shell->emit("menu-place", {{"place", menu_place_name(place)}});
  if (first) show_toast(app);
}

}  // namespace

std::string_view menu_place_name(MenuPlace place) {
  switch (place) {
    case MenuPlace::tray:
      return "tray";
    case MenuPlace::launcher:
      return "launcher";
    case MenuPlace::waiting:
      break;
  }
  return "waiting";
}

MenuPlace MenuPlaceState::get() const {
  std::lock_guard lock(mutex_);
  return place_;
}

bool MenuPlaceState::host_answered(bool shown) {
  std::lock_guard lock(mutex_);
  const MenuPlace before = place_;
  if (shown) {
    place_ = MenuPlace::tray;
  } else if (waited_ || place_ != MenuPlace::waiting) {
    place_ = MenuPlace::launcher;
  }
  return place_ != before;
}

bool MenuPlaceState::wait_over() {
  std::lock_guard lock(mutex_);
  waited_ = true;
  if (place_ != MenuPlace::waiting) return false;
  place_ = MenuPlace::launcher;
  return true;
}

void on_tray_host(const AppHandle& app, bool shown) {
  // Read before host_answered, so the toast fires only on the move out of waiting.
  const bool was_waiting = app.menu_place->get() == MenuPlace::waiting;
  if (app.menu_place->host_answered(shown)) place_changed(app, was_waiting);
}

void wait_for_tray_host(const AppHandle& app) {
  app.background->start([app] {
    if (!app.background->wait_for(kTrayHostWait)) return;
    // Posted to the shell so that the change and the toast run on the main thread, as
    // on_tray_host's do.
    app.shell->post([app] {
      if (app.menu_place->wait_over()) place_changed(app, true);
    });
  });
}

}  // namespace harlowmere::app
