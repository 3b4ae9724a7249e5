#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/ipc.h"

namespace harlowmere::platform {

using base::Result;
using base::Status;

// How a window looks and behaves when it is created. Sizes are logical
// points; the defaults are those of an ordinary application window.
struct WindowSpec {
  std::string label;
  // An embedded page's path ("index.html", "overlay/index.html").
  std::string page;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  // Placed at the centre of the main display when no position is given.
  bool centred = false;
  std::optional<double> x;
  std::optional<double> y;
  bool visible = true;
  // False: neither the window nor its page takes the focus, also when shown.
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool shadow = true;
  // Script run in the main frame before the page's own scripts.
  std::string init_script;
  // Set: once the window has stayed hidden this long, its page is let go
  // (and its web process with it); the next show loads the page again, as a
  // first show does. Unset: the page lives as long as the window. Only for
  // a window whose page holds nothing the user would miss while hidden.
  std::optional<std::chrono::milliseconds> release_hidden_page_after;
};

// What the shell reports of one window.
struct WindowInfo {
  std::string label;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool click_through = false;
  // Logical inner size and physical outer position.
  double width = 0;
  double height = 0;
  int x = 0;
  int y = 0;
};

// A display's frame in physical pixels, with its scale factor.
struct MonitorInfo {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1;
};

struct PixelSize {
  int width = 0;
  int height = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  // Unset: not a check item.
  std::optional<bool> checked;
  // Shown beside the text, in the form "Ctrl+Alt+Z" (modifiers Ctrl, Alt,
  // Shift, Super, then one key); empty: none.
  std::string accelerator;
  // An entry with empty id and text is a separator.
  bool separator() const { return id.empty() && text.empty(); }
};

struct TrayState {
  std::string id;
  std::string tooltip;
  // Text shown beside the icon where the platform has room for it.
  std::string title;
  // PNG bytes; empty: the application's icon.
  std::string icon_png;
  std::vector<TrayMenuItem> menu;
};

// Events of the run loop, delivered on the main thread.
enum class RunEvent {
  // The loop is ready; delivered once, before anything else.
  ready,
  // The user started the application again while it runs.
  reopen,
  // The loop is about to end (after exit()); delivered once, last.
  exiting,
};

// What a run handler or a window handler of the application is given.
class WindowShell;

struct RunHandlers {
  // Runs once on the main thread when the loop is ready, before any call from
  // a page is delivered. A failure ends the loop with exit code 1 after the
  // sentence is written to standard error.
  std::function<Status(WindowShell&)> setup;
  std::function<void(WindowShell&, RunEvent)> on_run_event;
  // A window's close request (title bar, window manager, control socket).
  // Returns true to let the window close; false keeps it.
  std::function<bool(WindowShell&, const std::string& label)> on_close_requested;
  // A registered global shortcut was pressed; delivered on the main thread.
  std::function<void(WindowShell&, const std::string& accelerator)> on_shortcut;
  // A click on a tray menu item, by its id; delivered on the main thread. A
  // check item's mark has already been toggled in tray() by then.
  std::function<void(WindowShell&, const std::string& item_id)> on_menu_item;
  // A tray host took the tray icon (`shown` true) or there is none to show it
  // (false: none answers, or the one that showed it went away). Delivered on
  // the main thread after set_tray(), whenever the answer changes; a desktop
  // without a host may never answer at all.
  std::function<void(WindowShell&, bool shown)> on_tray_host;
};

// The desktop as the application sees it: windows with web pages, the bridge
// between the pages and the application's commands, events, the tray icon,
// global shortcuts and the main thread's run loop.
//
// Threads: every method may be called from any thread unless its contract
// says otherwise. Window work happens on the main thread (the thread that
// calls run()); a method called elsewhere hands it to the main thread and, when
// it returns a result, waits for it. A method that waits must therefore never
// be called from the main thread while that thread is blocked on something
// the caller holds.
class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // --- Run loop -----------------------------------------------------------

  // Runs the loop on the calling thread, which becomes the main thread, until
  // exit() is asked; returns the exit code. Delivers RunEvent::ready (after
  // `setup`), then events as they come, then RunEvent::exiting. Called once.
  virtual int run(RunHandlers handlers) = 0;

  // Asks the loop to end with `code`. Returns at once; the first request wins.
  virtual void exit(int code) = 0;

  // Runs `task` on the main thread, after the tasks posted before it. Tasks
  // posted after the loop ended are dropped without running.
  virtual void post(std::function<void()> task) = 0;

  // Asks the running application to reopen, as when it is launched again.
  virtual void request_reopen() = 0;

  // Delivers a close request for the window, as the title bar does.
  virtual void request_close(const std::string& label) = 0;

  // --- Windows ------------------------------------------------------------

  // Creates a window; fails when the label is taken or the page is not
  // embedded. Labels are the keys of the permission table. A window created
  // hidden loads its page when it is first shown, not before: a page costs a
  // web process. Until that page has loaded, show() (and focus()) keep the
  // window off the screen for at most a moment, so that it does not appear
  // blank; the window counts as visible from the show() on.
  virtual Status create_window(const WindowSpec& spec) = 0;
  // Closes the window and its page for good. Answers of calls still pending
  // from it are dropped.
  virtual Status destroy_window(const std::string& label) = 0;
  virtual std::vector<WindowInfo> windows() = 0;
  // Unset when no window has that label.
  virtual std::optional<WindowInfo> window(const std::string& label) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status focus(const std::string& label) = 0;
  // Calls `loaded` once, on the main thread, when the window's page has
  // loaded (its document and what the document loads; a load that failed
  // counts too), at once (posted) when it already has; a page let go while
  // hidden has not, until its next show has loaded it again. Never called
  // when the window goes first. Fails without the window.
  virtual Status when_page_loaded(const std::string& label, std::function<void()> loaded) = 0;
  // Logical size; physical position.
  virtual Status set_size(const std::string& label, double width, double height) = 0;
  virtual Status set_position(const std::string& label, int x, int y) = 0;
  // On: pointer input passes through the window to what lies below.
  virtual Status set_click_through(const std::string& label, bool on) = 0;
  // The display the window is on; unset without one (or without the window).
  virtual std::optional<MonitorInfo> current_monitor(const std::string& label) = 0;
  // The main display; unset without one.
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  // The window's size with its frame, in physical pixels.
  virtual std::optional<PixelSize> outer_size(const std::string& label) = 0;

  // --- Bridge -------------------------------------------------------------

  // Every call from a page goes to the router, which checks it and hands it
  // to the dispatcher thread; set it before run(). The shell gives each call
  // a Deliver that takes the answer to the page from whichever thread
  // answers (a web view is answered on the main thread only), and answers
  // every call exactly once, with the cancelled sentence when the page or the
  // loop goes first.
  virtual void set_ipc_router(std::shared_ptr<IpcRouter> router) = 0;

  // Sends an event to every window's listeners (`label` unset) or to one
  // window's. `payload` null means none.
  virtual void emit(const std::string& event, const nlohmann::json& payload,
                    const std::optional<std::string>& label = std::nullopt) = 0;

  // Sends bytes to a page's channel, in order per channel. Bytes for a
  // channel whose window is gone are dropped.
  virtual void send_channel(const ChannelRef& channel, std::string bytes) = 0;

  // --- Tray and shortcuts -------------------------------------------------

  // Shows the tray icon or replaces its look and menu.
  virtual Status set_tray(const TrayState& tray) = 0;
  virtual std::optional<TrayState> tray() = 0;
  // Changes one menu item's text and enabled flag; fails without a tray or
  // such an item.
  virtual Status set_tray_item(const std::string& id, const std::string& text, bool enabled) = 0;
  // Changes the icon (PNG bytes; empty: the application's icon) and the
  // tooltip; fails without a tray.
  virtual Status set_tray_look(const std::string& icon_png, const std::string& tooltip) = 0;

  // Registers a global shortcut in the accelerator form "<Ctrl><Alt>z". Fails
  // with a sentence when another program holds it ("taken").
  virtual Status register_shortcut(const std::string& accelerator) = 0;
  virtual void unregister_shortcut(const std::string& accelerator) = 0;
  virtual std::vector<std::string> shortcuts() = 0;

  // --- A word to the person -------------------------------------------------

  // Tells the person at the desktop `sentence` in a small dialog of its own
  // and returns once they have closed it: for a start that cannot go ahead,
  // which a launch from the applications menu or at login would otherwise
  // tell only to a terminal nobody reads. Before run(), on the thread that
  // built the shell. The headless shell has nobody to show it to and does
  // nothing.
  virtual void alert(const std::string& sentence) = 0;
};

}  // namespace harlowmere::platform
