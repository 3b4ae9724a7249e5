#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace harlowmere::app {

struct AppHandle;

// Where a person finds the application's menu, as the toast and the panel
// tell it: the tray icon when a tray host shows it, else the application's
// menu in the desktop's launcher (the entry's actions). Until a host answers
// or the wait for one is over, the place is not known yet.
enum class MenuPlace { waiting, tray, launcher };

// "waiting", "tray" or "launcher": the word the pages read.
std::string_view menu_place_name(MenuPlace place);

// How long after the tray is shown a host may take to answer before the
// menu counts as reachable only from the launcher.
inline constexpr std::chrono::milliseconds kTrayHostWait{2500};

// The menu's place as the tray host's answers and the wait decide it. Safe
// from any thread.
class MenuPlaceState {
 public:
  MenuPlace get() const;
  // A host took the icon (tray at once) or there is none: launcher once the
  // wait is over or the place was known, else still waiting. True when the
  // place changed.
  bool host_answered(bool shown);
  // The wait is over: a place still waiting becomes the launcher. True when
  // the place changed.
  bool wait_over();

 private:
  mutable std::mutex mutex_;
  MenuPlace place_ = MenuPlace::waiting;
  bool waited_ = false;
};

// The tray host's answer (the window shell's on_tray_host). When the place
// changes, every page is told ("menu-place" with {"place": name}); the first
// place known shows the start-up toast. Main thread.
void on_tray_host(const AppHandle& app, bool shown);

// Starts the wait for a tray host on the application's background: at its
// end a place still waiting becomes the launcher, told and toasted as above.
void wait_for_tray_host(const AppHandle& app);

}  // namespace harlowmere::app
