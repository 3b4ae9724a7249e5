#pragma once

// What the GTK shell's files share: the state behind GtkShell and the small
// helpers more than one of its concerns uses. Internal to the adapter; only
// files under shell/gtk include it.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gtk_shell.h"
#include "shell/main_thread_queue.h"

namespace harlowmere::platform {

namespace gtk {

inline constexpr std::string_view kScheme = "harlowmere";
inline constexpr std::string_view kOrigin = "harlowmere://localhost";

Status no_window(const std::string& label);
Status shell_stopped();

// Pages of our own origin only: the bridge, navigation and grants follow it.
bool is_our_page(const char* uri);

// Compact JSON that survives text that is not UTF-8.
std::string dump(const nlohmann::json& value);

// A GdkPixbuf of the PNG bytes (the caller unrefs it), or null for none.
GdkPixbuf* pixbuf_from_png(const std::string& png);

// A page's call waiting for its answer; the reply and the context of the
// message are held until the main thread answers.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::string command;
};

// Answers the page and releases what `pending` held.
void answer_reply(PendingReply& pending, const IpcAnswer& answer);
// Releases what `pending` held without answering.
void drop_reply(PendingReply& pending);

}  // namespace gtk

struct GtkShell::Impl {
  struct Window {
    Impl* impl = nullptr;
    // As created: a page let go is made again from it.
    WindowSpec spec;
    std::string label;
    std::string title;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool click_through = false;
    std::map<std::uint64_t, gtk::PendingReply> pending;
    // Run once the page has loaded (with true): a script run before would
    // land in the blank page the load then replaces. Run with false when the
    // page is let go before its load ended.
    std::vector<std::function<void(bool page_there)>> after_load;
    // The page's address; its load starts with the window, or at the first
    // show of a window made hidden.
    std::string uri;
    bool load_started = false;
    bool loaded = false;
    // Called once, when the page has first loaded.
    std::vector<std::function<void()>> on_loaded;
    // Shown (and focused) before its page had loaded: it maps when the page
    // has loaded or when `reveal_timer` runs out, whichever comes first.
    bool show_pending = false;
    bool focus_pending = false;
    guint reveal_timer = 0;
    // Runs while the window is hidden, for a window whose page is let go
    // after a while hidden.
    guint release_timer = 0;
  };

  GtkShell* shell = nullptr;
  Options options;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::shared_ptr<IpcRouter> router;
  RunHandlers handlers;

  // Woken through the GLib main loop, which runs the posted tasks.
  MainThreadQueue queue{
      [this] { g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr); }};

  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::uint64_t next_call = 1;
  AppIndicator* indicator = nullptr;
  // The indicator library watches the tray host's name and fetches its own
  // bus connection at once; on a loaded machine the name can answer first,
  // and the library then asks for the host's proxy with no connection and
  // never registers. So the shell watches the host's name itself, and when
  // a host present has not taken the icon a while later, it offers a new
  // indicator (a few times, then it waits for the host to come again).
  // An indicator whose registration is still on its way to the host is
  // never the one let go: the call's completion would run on a disposed
  // object. The library holds a reference to the indicator while a call of
  // its own is under way, so ours is a toggle reference, which tells when it
  // is the only one left; and a filter on the bus counts the registrations
  // the library has sent, which tells a call under way from the reference
  // the race leaves behind.
  GDBusConnection* session_bus = nullptr;
  guint tray_host_watch = 0;
  guint tray_check = 0;
  int tray_offers = 0;
  bool tray_connected = false;
  // Held by the library as well as by us (from the toggle reference).
  std::atomic<bool> indicator_shared{false};
  // Registrations sent on the session bus (the filter's count, from the bus's
  // own thread), and that count when the current indicator was made.
  std::shared_ptr<std::atomic<unsigned>> tray_registrations =
      std::make_shared<std::atomic<unsigned>>(0);
  guint tray_registration_filter = 0;
  unsigned registrations_before_indicator = 0;
  bool told_tray_wait = false;
  std::optional<TrayState> tray;
  std::string tray_folder;
  std::string tray_icon_file;
  int tray_serial = 0;
  bool building_menu = false;
  // The current menu's items by id (separators left out).
  std::map<std::string, GtkWidget*> tray_items;
  // Only labels the accelerators: the hot key itself is a global shortcut.
  GtkAccelGroup* tray_accels = nullptr;
  std::set<std::string> shortcuts;

  ~Impl();

  // --- Main thread and its loop (gtk_shell.cpp) -----------------------------

  static gboolean drain(gpointer data);
  void post(std::function<void()> task) { queue.post(std::move(task)); }
  Status on_main(std::function<Status()> fn) { return queue.on_main(std::move(fn)); }
  template <typename T>
  std::optional<T> read_on_main(std::function<T()> fn) {
    return queue.read_on_main<T>(std::move(fn));
  }
  void exit(int code);
  static gboolean on_stop_signal(gpointer data);

  // --- Web views and the pages they load (web_view.cpp) ---------------------

  // Readies the web context that serves our scheme from the asset table.
  void make_web_context();
  bool has_asset(std::string_view path) const;
  // Gives `window` its content manager (with the bridge) and its web view,
  // which has loaded nothing yet.
  void make_view(Window& window, const WindowSpec& spec);

  // --- Windows (windows.cpp) ------------------------------------------------

  Window* find(const std::string& label);
  static int scale_of(const Window& window);
  WindowInfo info_of(const Window& window);
  static MonitorInfo monitor_info(GdkMonitor* monitor);
  // The display `window` is on, or the main display before it is shown;
  // null when there is none.
  static GdkMonitor* monitor_of(const Window& window);
  static void apply_click_through(Window& window);
  void close_requested(const std::string& label);
  Status create(const WindowSpec& spec);
  void close_window(Window& window);
  void start_load(Window& window);
  // The page has loaded (main thread, from the view's load-changed).
  void page_loaded(Window& window);
  void show_window(Window& window);
  void focus_window(Window& window);
  void hide_window(Window& window);
  // Maps a window whose show waited for its page.
  static void reveal(Window& window);
  static void stop_reveal_timer(Window& window);
  static void stop_release_timer(Window& window);
  // Lets a hidden window's page go: its web view is replaced by a fresh one
  // that has loaded nothing, so that its web process ends; the next show
  // loads the page again.
  void release_page(Window& window);
  Status destroy(const std::string& label);
  Status with_window(const std::string& label, const std::function<void(Window&)>& change);

  // --- Bridge (bridge.cpp) --------------------------------------------------

  void handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void invoke(Window& window, const std::string& command, nlohmann::json args,
              WebKitScriptMessageReply* reply, JSCContext* js);
  void deliver(const std::string& label, std::uint64_t id, const IpcAnswer& answer);
  IpcAnswer operate(Window& window, const std::string& op, const nlohmann::json& args);
  void emit_now(const std::string& event, const nlohmann::json& payload,
                const std::optional<std::string>& label);
  void channel_now(const ChannelRef& channel, const std::string& bytes);
  // Answers every call still waiting, so that no page's promise stays
  // pending once the loop has ended.
  void cancel_pending_calls();

  // --- Tray and shortcuts (tray_and_shortcuts.cpp) ---------------------------

  base::Result<std::string> write_tray_icon(const std::string& icon_png);
  void show_look(const std::string& icon_name, const std::string& tooltip);
  Status apply_tray(const TrayState& state);
  void make_indicator(const std::string& id, const std::string& icon_name);
  // Disposes of the indicator outright and lets go of our reference to it.
  void drop_indicator();
  // Whether the current indicator's registration is on its way to the host.
  bool registration_under_way() const;
  static void on_indicator_toggle(gpointer data, GObject* object, gboolean is_last_ref);
  void watch_tray_host();
  void arm_tray_check();
  void disarm_tray_check();
  static gboolean check_tray(gpointer data);
  GtkWidget* make_tray_menu(const TrayState& state);
  Status apply_tray_item(const std::string& id, const std::string& text, bool enabled);
  Status apply_tray_look(const std::string& icon_png, const std::string& tooltip);
  static void on_key(const char* keystring, void* data);
};

}  // namespace harlowmere::platform
