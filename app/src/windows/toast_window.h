#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/follow_urls.h"
#include "shell/window_shell.h"
#include "startup/app_handle.h"
#include "tray/menu_place.h"
#include "windows/overlay_window.h"

namespace harlowmere::app {

// How long the toast stays once its page has loaded before it is told to
// leave, how long its leaving animation takes before the window goes, and
// how long a page that does not load is waited for before the stay counts
// anyway.
inline constexpr std::chrono::milliseconds kToastStays{6000};
inline constexpr std::chrono::milliseconds kToastLoads{10000};
inline constexpr std::chrono::milliseconds kToastLeaves{350};

// The toast window's properties: "toast.html", 390 by 92, not resizable,
// hidden until placed, transparent, undecorated, kept above, never focused,
// on every workspace, no shadow.
platform::WindowSpec toast_window_spec();

// Run before the toast's page: tells it where the menu is
// (window.__HARLOWMERE_MENU__, "tray" or "launcher"), which it says, and,
// when `lan` is not empty, the sentence it says instead
// (window.__HARLOWMERE_LAN__).
std::string toast_init_script(MenuPlace place, std::string_view lan = {});

// What the network toggle did, as the toast tells it: phones may follow at
// this computer's address on `port`, or on that address of a direct link
// only, or no address was found; with LAN off, that only this computer
// follows; `error` (a failed restart's sentence) wins.
std::string lan_toast_sentence(bool lan, const std::string& error, uint16_t port,
                               const core::LanAddress& address);

// The launcher's network toggle says what it did: the toast up now changes
// its words ("lan-follow", once its page has loaded), or a new one says them.
void tell_lan_in_toast(const AppHandle& app);

// The toast's place on the main display (physical pixels): its right edge
// 10 points from the display's right edge, its top 30 points down. Unset
// without a display.
std::optional<Point> toast_position(const std::optional<platform::MonitorInfo>& monitor);

// A window's outer frame on the display, in physical pixels.
struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Frame&) const = default;
};

// Where a shown setup panel goes so that the toast at `toast` covers none of
// it. Unchanged when the two do not meet. Otherwise 10 points clear of the
// toast, the first of these that keeps the panel at its minimum size
// (`min_width` by `min_height` points) or more: moved left at its size,
// centred in the room there; moved below the toast and made shorter; made
// narrower against the display's left edge. Unchanged when none does (a
// display too small for both).
Frame panel_clear_of_toast(const platform::MonitorInfo& monitor, const Frame& panel, Point toast,
                           double min_width, double min_height);

// Creates, places and shows the toast (once), and starts its closer on the
// application's background. Failures are dropped. Main thread.
void show_toast(const AppHandle& app, const std::string& lan = {});

// Destroys the toast when it exists. A setup panel that show_toast moved
// out from under it goes back to its place and size, unless the user has
// moved or resized it meanwhile.
void close_toast(platform::WindowShell& shell);

// Whether the toast's page has loaded, as the shell tells the closer.
class ToastPage {
 public:
  void set_loaded() { loaded_ = true; }
  bool loaded() const { return loaded_; }

 private:
  std::atomic<bool> loaded_{false};
};

// The closer's body: waits for the page to load (at most kToastLoads), then
// kToastStays, tells the toast to leave, waits for its animation, closes it.
// Ends early when the background stops.
void close_toast_later(const AppHandle& app, const std::shared_ptr<ToastPage>& page);

}  // namespace harlowmere::app
