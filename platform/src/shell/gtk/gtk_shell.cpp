#include "shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "shell/gtk/bridge_script.h"

namespace harlowmere::platform {

namespace {

constexpr std::string_view kScheme = "harlowmere";
constexpr std::string_view kOrigin = "harlowmere://localhost";
// What a page process or the network process may hold before it lets go of
// what it can (from a third of it on, harder from a half).
constexpr guint kProcessMemoryLimitMb = 160;

Status no_window(const std::string& label) {
  return Status::failure("There is no window \"" + label + "\".");
}

Status shell_stopped() { return Status::failure("The window shell has stopped."); }

// Pages of our own origin only: the bridge, navigation and grants follow it.
bool is_our_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text == kOrigin || text.starts_with(std::string(kOrigin) + "/");
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string base64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

std::optional<GdkWindowEdge> edge_named(const std::string& name) {
  static const std::map<std::string, GdkWindowEdge> kEdges = {
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  auto found = kEdges.find(name);
  if (found == kEdges.end()) return std::nullopt;
  return found->second;
}

// A page's call waiting for its answer; the reply and the context of the
// message are held until the main thread answers.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::string command;
};

void answer_reply(PendingReply& pending, const IpcAnswer& answer) {
  if (answer) {
    JSCValue* text = jsc_value_new_string(pending.context, dump(answer.value()).c_str());
    webkit_script_message_reply_return_value(pending.reply, text);
    g_object_unref(text);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, answer.error().c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
  pending.reply = nullptr;
  pending.context = nullptr;
}

void drop_reply(PendingReply& pending) {
  if (pending.reply) webkit_script_message_reply_unref(pending.reply);
  if (pending.context) g_object_unref(pending.context);
  pending.reply = nullptr;
  pending.context = nullptr;
}

}  // namespace

struct GtkShell::Impl {
  struct Window {
    Impl* impl = nullptr;
    std::string label;
    std::string title;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool click_through = false;
    std::map<std::uint64_t, PendingReply> pending;
    // Run once the page has loaded: a script run before would land in the
    // blank page the load then replaces.
    std::vector<std::function<void()>> after_load;
    // Whether the window has shown its page once; until then it is shown
    // see-through, and turns opaque when the page has drawn (reveal()).
    bool revealed = false;
    GCancellable* drawn_wait = nullptr;
    guint reveal_timer = 0;
  };

  GtkShell* shell = nullptr;
  Options options;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::shared_ptr<IpcRouter> router;
  RunHandlers handlers;

  // The main-thread queue; guarded by `mutex`.
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool wake_pending = false;
  bool running = false;
  bool ended = false;
  std::optional<int> exit_code;
  std::thread::id main_thread;

  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::uint64_t next_call = 1;
  AppIndicator* indicator = nullptr;
  // The session bus, connected before the first indicator: the indicator
  // connects on its own asynchronously, and on a loaded machine it could ask
  // for the watcher's proxy before that connection existed and never
  // register.
  GDBusConnection* session_bus = nullptr;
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

  ~Impl() {
    for (auto& [label, window] : windows) close_window(*window);
    windows.clear();
    for (const auto& accelerator : shortcuts) keybinder_unbind_all(accelerator.c_str());
    if (indicator) g_object_unref(indicator);
    if (session_bus) g_object_unref(session_bus);
    if (tray_accels) g_object_unref(tray_accels);
    if (!tray_icon_file.empty()) ::unlink(tray_icon_file.c_str());
    if (!tray_folder.empty()) ::rmdir(tray_folder.c_str());
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }

  // --- Main-thread queue ----------------------------------------------------

  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(impl->mutex);
      tasks.swap(impl->queue);
      impl->wake_pending = false;
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (ended) return;
    queue.push_back(std::move(task));
    if (!wake_pending) {
      wake_pending = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    }
  }

  Status on_main(std::function<Status()> fn) {
    bool direct;
    {
      std::lock_guard lock(mutex);
      if (ended) return shell_stopped();
      // Before run() the building thread is the only one using the shell.
      direct = !running || std::this_thread::get_id() == main_thread;
    }
    if (direct) return fn();
    auto task = std::make_shared<std::packaged_task<Status()>>(std::move(fn));
    auto result = task->get_future();
    // The posted task is its only owner: when a post after the loop drops
    // it, the promise breaks and the wait below ends.
    post([task = std::move(task)] { (*task)(); });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return shell_stopped();
    }
  }

  template <typename T>
  std::optional<T> read_on_main(std::function<T()> fn) {
    std::optional<T> out;
    auto done = on_main([&] {
      out = fn();
      return Status::success();
    });
    if (!done) return std::nullopt;
    return out;
  }

  static gboolean quit_loop(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->loop) g_main_loop_quit(impl->loop);
    return G_SOURCE_REMOVE;
  }

  void exit(int code) {
    {
      std::lock_guard lock(mutex);
      if (exit_code) return;
      exit_code = code;
      if (ended) return;
    }
    // Through the loop, so a request made before the loop runs still ends it.
    g_idle_add_full(G_PRIORITY_HIGH, quit_loop, this, nullptr);
  }

  static gboolean on_stop_signal(gpointer data) {
    static_cast<Impl*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  }

  // --- Assets ---------------------------------------------------------------

  bool has_asset(std::string_view path) const {
    for (const auto& asset : options.assets) {
      if (asset.path == path) return true;
    }
    return false;
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AssetFile> file;
    if (is_our_page(uri) && path != nullptr) {
      file = load_asset(impl->options.assets, std::string_view(path).empty() ? "/" : path);
    }
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                  "%s is not part of Harlowmere Local.", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::size_t size = file->bytes.size();
    GBytes* bytes = g_bytes_new(file->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string mime = file->content_type.substr(0, file->content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                impl->options.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- Windows --------------------------------------------------------------

  Window* find(const std::string& label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
  }

  static int scale_of(const Window& window) { return gtk_widget_get_scale_factor(window.widget); }

  WindowInfo info_of(const Window& window) {
    WindowInfo info;
    info.label = window.label;
    info.title = window.title;
    GtkWindow* gtk_window = GTK_WINDOW(window.widget);
    info.visible = gtk_widget_get_visible(window.widget);
    info.focused = gtk_window_is_active(gtk_window);
    info.click_through = window.click_through;
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    info.width = width;
    info.height = height;
    const int scale = scale_of(window);
    GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
    if (gdk_window) {
      info.minimized = (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk_window, &frame);
      info.x = frame.x * scale;
      info.y = frame.y * scale;
    } else {
      int x = 0, y = 0;
      gtk_window_get_position(gtk_window, &x, &y);
      info.x = x * scale;
      info.y = y * scale;
    }
    return info;
  }

  static void apply_click_through(Window& window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
    if (!gdk_window) return;
    if (window.click_through) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
    }
  }

  static void on_realize(GtkWidget*, gpointer data) {
    apply_click_through(*static_cast<Window*>(data));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->close_requested(window->label);
    // Nothing closes by itself: the handler decides.
    return TRUE;
  }

  void close_requested(const std::string& label) {
    if (!find(label)) return;
    const bool allow = !handlers.on_close_requested || handlers.on_close_requested(*shell, label);
    if (allow) (void)destroy(label);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Our windows show our pages only: a foreign page would hold the
        // window's grants.
        if (is_our_page(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer data) {
    auto* window = static_cast<Window*>(data);
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      // The overlay's microphone source; nothing else asks, nothing else gets.
      allow = window->label == "overlay" &&
              webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_video_device(media);
    }
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // The pages show their own dialogs; the engine's are never shown.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->handle_message(*window, value, reply);
    return TRUE;
  }

  void add_user_script(WebKitUserContentManager* content, const std::string& source) {
    static const char* const kAllowed[] = {"harlowmere://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  Status create(const WindowSpec& spec) {
    if (windows.contains(spec.label)) {
      return Status::failure("A window labelled \"" + spec.label + "\" already exists.");
    }
    if (!has_asset("/" + spec.page)) {
      return Status::failure("The page \"" + spec.page + "\" is not part of Harlowmere Local.");
    }
    auto window = std::make_unique<Window>();
    Window* w = window.get();
    w->impl = this;
    w->label = spec.label;
    w->title = spec.title;

    // One content manager per window: the message signal does not say which
    // view sent it, so the manager tells the window.
    w->content = webkit_user_content_manager_new();
    g_signal_connect(w->content, "script-message-with-reply-received::hmShell",
                     G_CALLBACK(on_script_message), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "hmShell",
                                                                           nullptr);
    add_user_script(w->content, gtk::kBridgeScript);
    if (!spec.init_script.empty()) add_user_script(w->content, spec.init_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // WebKitGTK's default autoplay policy holds an audio context suspended
    // until a fresh user gesture, so the overlay's Start from its shortcut, or
    // after awaiting the engine, would never get its audio running. These
    // windows show only the application's own pages.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", w->content, "settings", settings,
                                           "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);

    w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(w->widget);
    gtk_window_set_title(gtk_window, spec.title.c_str());
    gtk_window_set_default_size(gtk_window, static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
    if (spec.min_width || spec.min_height) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<int>(std::lround(spec.min_width.value_or(1)));
      geometry.min_height = static_cast<int>(std::lround(spec.min_height.value_or(1)));
      gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.x && spec.y) {
      gtk_window_move(gtk_window, static_cast<int>(std::lround(*spec.x)),
                      static_cast<int>(std::lround(*spec.y)));
    } else if (spec.centred) {
      gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_resizable(gtk_window, spec.resizable);
    // A window that cannot be resized takes its size from its request, not
    // from the default size.
    if (!spec.resizable) {
      gtk_widget_set_size_request(w->widget, static_cast<int>(std::lround(spec.width)),
                                  static_cast<int>(std::lround(spec.height)));
    }
    gtk_window_set_decorated(gtk_window, spec.decorations);
    gtk_window_set_keep_above(gtk_window, spec.always_on_top);
    if (spec.all_workspaces) gtk_window_stick(gtk_window);
    gtk_window_set_skip_taskbar_hint(gtk_window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gtk_window, spec.focused);
    gtk_window_set_accept_focus(gtk_window, spec.focused);
    if (spec.transparent) {
      // Without a compositing screen there is no RGBA visual: the window then
      // shows a plain background, and everything else still works.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->widget))) {
        gtk_widget_set_visual(w->widget, visual);
      }
      gtk_widget_set_app_paintable(w->widget, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));
    g_signal_connect(w->widget, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect_after(w->widget, "realize", G_CALLBACK(on_realize), w);
    gtk_widget_show(GTK_WIDGET(w->view));

    const std::string uri = std::string(kOrigin) + "/" + spec.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    windows.emplace(spec.label, std::move(window));
    if (spec.visible) gtk_widget_show(w->widget);
    return Status::success();
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto tasks = std::exchange(static_cast<Window*>(data)->after_load, {});
    for (auto& task : tasks) task();
  }

  // --- Showing a window with its page drawn ---------------------------------

  // A page in a window that was never shown has never drawn: mapped as it is,
  // the window would stay blank while the page process starts painting (seconds
  // on a machine without a graphics card). So the first time it is shown
  // see-through, and made opaque once the page's second frame has begun, that
  // is once its first was handed to the window, or after kRevealWaitMs.
  // Without a compositing manager windows cannot be see-through and it shows
  // at once, as before.
  static constexpr guint kRevealWaitMs = 3000;

  void show_window(Window& window) {
    if (window.revealed || gtk_widget_get_visible(window.widget)) {
      gtk_widget_show(window.widget);
      return;
    }
    gtk_widget_set_opacity(window.widget, 0);
    gtk_widget_show(window.widget);
    if (window.reveal_timer == 0) {
      window.reveal_timer = g_timeout_add(kRevealWaitMs, &Impl::on_reveal_timer, &window);
    }
    if (window.drawn_wait) return;
    window.drawn_wait = g_cancellable_new();
    auto wait = [&window] {
      static constexpr std::string_view kTwoFrames =
          "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
          " return null;";
      webkit_web_view_call_async_javascript_function(
          window.view, kTwoFrames.data(), static_cast<gssize>(kTwoFrames.size()), nullptr, nullptr,
          nullptr, window.drawn_wait, &Impl::on_page_drawn, &window);
    };
    if (webkit_web_view_is_loading(window.view)) {
      window.after_load.push_back(std::move(wait));
    } else {
      wait();
    }
  }

  static void reveal(Window& window) {
    window.revealed = true;
    if (window.reveal_timer) g_source_remove(window.reveal_timer);
    window.reveal_timer = 0;
    gtk_widget_set_opacity(window.widget, 1);
  }

  static gboolean on_reveal_timer(gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->reveal_timer = 0;
    reveal(*window);
    return G_SOURCE_REMOVE;
  }

  static void on_page_drawn(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value) g_object_unref(value);
    // Cancelled: the window is closing, and `data` goes with it.
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled) return;
    auto* window = static_cast<Window*>(data);
    g_clear_object(&window->drawn_wait);
    // A failed wait (the page went away) shows the window as it is.
    reveal(*window);
  }

  void close_window(Window& window) {
    if (window.drawn_wait) {
      g_cancellable_cancel(window.drawn_wait);
      g_clear_object(&window.drawn_wait);
    }
    if (window.reveal_timer) g_source_remove(window.reveal_timer);
    window.reveal_timer = 0;
    for (auto& [id, pending] : window.pending) drop_reply(pending);
    window.pending.clear();
    g_signal_handlers_disconnect_by_data(window.content, &window);
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_signal_handlers_disconnect_by_data(window.widget, &window);
    gtk_widget_destroy(window.widget);
    g_object_unref(window.content);
  }

  Status destroy(const std::string& label) {
    auto found = windows.find(label);
    if (found == windows.end()) return no_window(label);
    std::unique_ptr<Window> window = std::move(found->second);
    windows.erase(found);
    close_window(*window);
    return Status::success();
  }

  Status with_window(const std::string& label, const std::function<void(Window&)>& change) {
    return on_main([&] {
      Window* window = find(label);
      if (!window) return no_window(label);
      change(*window);
      return Status::success();
    });
  }

  // --- Bridge ---------------------------------------------------------------

  void handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    auto refuse = [&](const std::string& sentence) {
      webkit_script_message_reply_return_error_message(reply, sentence.c_str());
    };
    auto give = [&](const nlohmann::json& answer) {
      JSCValue* text = jsc_value_new_string(js, dump(answer).c_str());
      webkit_script_message_reply_return_value(reply, text);
      g_object_unref(text);
    };
    // Only our own pages speak for the window and its grants.
    if (!is_our_page(webkit_web_view_get_uri(window.view))) {
      refuse("This page may not use Harlowmere Local.");
      return;
    }
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      message = base::parse_json(text);
      g_free(text);
    }
    if (!message.is_object()) {
      refuse("Harlowmere Local could not read the page's message.");
      return;
    }
    if (auto command = message.find("invoke"); command != message.end() && command->is_string()) {
      invoke(window, command->get<std::string>(), message.value("args", nlohmann::json::object()),
             reply, js);
      return;
    }
    auto op = message.find("op");
    if (op == message.end() || !op->is_string()) {
      refuse("Harlowmere Local could not read the page's message.");
      return;
    }
    const std::string name = op->get<std::string>();
    if (!options.permissions->allows_operation(window.label, name)) {
      refuse("The " + window.label + " window may not use \"" + name + "\".");
      return;
    }
    IpcAnswer answer = operate(window, name, message.value("args", nlohmann::json::object()));
    if (answer) {
      give(answer.value());
    } else {
      refuse(answer.error());
    }
  }

  void invoke(Window& window, const std::string& command, nlohmann::json args,
              WebKitScriptMessageReply* reply, JSCContext* js) {
    const std::uint64_t id = next_call++;
    PendingReply pending;
    pending.reply = webkit_script_message_reply_ref(reply);
    pending.context = JSC_CONTEXT(g_object_ref(js));
    pending.command = command;
    window.pending.emplace(id, pending);
    const std::string label = window.label;
    // Answers come from the dispatcher thread (or at once when refused); the
    // reply may be answered on the main thread only.
    IpcCall call(command, std::move(args), label, [this, label, id](IpcAnswer answer) {
      post([this, label, id, answer = std::move(answer)] { deliver(label, id, answer); });
    });
    if (!router) {
      call.answer(IpcAnswer::failure(no_command_text(command)));
      return;
    }
    router->submit(std::move(call));
  }

  void deliver(const std::string& label, std::uint64_t id, const IpcAnswer& answer) {
    Window* window = find(label);
    if (!window) return;
    auto found = window->pending.find(id);
    if (found == window->pending.end()) return;
    answer_reply(found->second, answer);
    window->pending.erase(found);
  }

  IpcAnswer operate(Window& window, const std::string& op, const nlohmann::json& args) {
    const int scale = scale_of(window);
    GtkWindow* gtk_window = GTK_WINDOW(window.widget);
    auto number = [&](const char* key) -> std::optional<double> {
      auto found = args.find(key);
      if (found == args.end() || !found->is_number()) return std::nullopt;
      return found->get<double>();
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto found = args.find(key);
      if (found == args.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    auto needs = [&](const std::string& what) {
      return IpcAnswer::failure("\"" + op + "\" needs " + what + ".");
    };
    if (op == "event.listen" || op == "event.unlisten") {
      if (!text("event")) return needs("the event's name");
      return nlohmann::json(nullptr);
    }
    if (op == "event.emit" || op == "event.emitTo") {
      auto event = text("event");
      if (!event) return needs("the event's name");
      std::optional<std::string> target;
      if (op == "event.emitTo") {
        target = text("label");
        if (!target) return needs("a window label");
      }
      emit_now(*event, args.value("payload", nlohmann::json(nullptr)), target);
      return nlohmann::json(nullptr);
    }
    if (op == "window.hide") {
      gtk_widget_hide(window.widget);
      return nlohmann::json(nullptr);
    }
    if (op == "window.scaleFactor") return nlohmann::json(scale);
    if (op == "window.innerSize") {
      int width = 0, height = 0;
      gtk_window_get_size(gtk_window, &width, &height);
      return nlohmann::json{{"height", height * scale}, {"width", width * scale}};
    }
    if (op == "window.outerPosition") {
      const WindowInfo info = info_of(window);
      return nlohmann::json{{"x", info.x}, {"y", info.y}};
    }
    if (op == "window.currentMonitor") {
      GdkDisplay* display = gtk_widget_get_display(window.widget);
      GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
      GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                       : gdk_display_get_primary_monitor(display);
      if (!monitor) monitor = gdk_display_get_monitor(display, 0);
      if (!monitor) return nlohmann::json(nullptr);
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      const int monitor_scale = gdk_monitor_get_scale_factor(monitor);
      const char* model = gdk_monitor_get_model(monitor);
      return nlohmann::json{
          {"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
          {"position", {{"x", area.x * monitor_scale}, {"y", area.y * monitor_scale}}},
          {"scaleFactor", monitor_scale},
          {"size",
           {{"height", area.height * monitor_scale}, {"width", area.width * monitor_scale}}}};
    }
    if (op == "window.setSize") {
      auto width = number("width");
      auto height = number("height");
      if (!width || !height || *width < 1 || *height < 1) return needs("a width and a height");
      gtk_window_resize(gtk_window, static_cast<int>(std::lround(*width)),
                        static_cast<int>(std::lround(*height)));
      return nlohmann::json(nullptr);
    }
    if (op == "window.setPosition") {
      auto x = number("x");
      auto y = number("y");
      if (!x || !y) return needs("x and y");
      gtk_window_move(gtk_window, static_cast<int>(std::lround(*x / scale)),
                      static_cast<int>(std::lround(*y / scale)));
      return nlohmann::json(nullptr);
    }
    if (op == "window.startDragging" || op == "window.startResizeDragging") {
      std::optional<GdkWindowEdge> edge;
      if (op == "window.startResizeDragging") {
        edge = edge_named(text("direction").value_or(""));
        if (!edge) return needs("a direction such as \"SouthEast\"");
      }
      GdkDisplay* display = gtk_widget_get_display(window.widget);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (edge) {
        gtk_window_begin_resize_drag(gtk_window, *edge, 1, x, y, GDK_CURRENT_TIME);
      } else {
        gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
      }
      return nlohmann::json(nullptr);
    }
    return IpcAnswer::failure("Harlowmere Local has no operation \"" + op + "\".");
  }

  static void call_page(Window& window, const char* body, GVariant* arguments) {
    webkit_web_view_call_async_javascript_function(window.view, body, -1, arguments, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  void emit_now(const std::string& event, const nlohmann::json& payload,
                const std::optional<std::string>& label) {
    const std::string text = dump(payload);
    for (auto& [name, window] : windows) {
      if (label && *label != name) continue;
      if (!is_our_page(webkit_web_view_get_uri(window->view))) continue;
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "name", "s", event.c_str());
      g_variant_dict_insert(&dict, "text", "s", text.c_str());
      call_page(*window,
                "const r = window.__hmShellReceive; if (r) r.event(name, text); return null;",
                g_variant_dict_end(&dict));
    }
  }

  void channel_now(const ChannelRef& channel, const std::string& bytes) {
    Window* window = find(channel.window);
    if (!window || !is_our_page(webkit_web_view_get_uri(window->view))) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "id", "d", static_cast<double>(channel.id));
    g_variant_dict_insert(&dict, "data", "s", base64(bytes).c_str());
    call_page(*window,
              "const r = window.__hmShellReceive; if (r) r.channel(id, data); return null;",
              g_variant_dict_end(&dict));
  }

  // --- Tray -----------------------------------------------------------------

  static void on_menu_activate(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->building_menu) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "hm-id"));
    if (!id) return;
    // The check item has turned its mark already; the record follows it.
    if (GTK_IS_CHECK_MENU_ITEM(item) && impl->tray) {
      for (auto& entry : impl->tray->menu) {
        if (entry.id == id && entry.checked) {
          entry.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
        }
      }
    }
    if (impl->handlers.on_menu_item) impl->handlers.on_menu_item(*impl->shell, id);
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::fprintf(
        stderr, "tray: %s\n",
        connected ? "the tray icon is shown" : "no tray host answers; the icon waits for one");
    if (impl->handlers.on_tray_host) impl->handlers.on_tray_host(*impl->shell, connected != FALSE);
  }

  // "Ctrl+Alt+Z" as GTK's accelerator, or false when it names no key.
  static bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
    std::string gtk_form;
    std::size_t start = 0;
    for (;;) {
      const std::size_t plus = text.find('+', start);
      if (plus == std::string::npos) break;
      gtk_form += "<" + text.substr(start, plus - start) + ">";
      start = plus + 1;
    }
    for (char c : text.substr(start)) gtk_form += g_ascii_tolower(c);
    gtk_accelerator_parse(gtk_form.c_str(), &key, &mods);
    return key != 0;
  }

  // Writes the icon under a new name (hosts cache icons by name) and gives
  // that name.
  base::Result<std::string> write_tray_icon(const std::string& icon_png) {
    if (tray_folder.empty()) {
      std::string base = g_get_user_runtime_dir();
      std::string templ = base + "/harlowmere-tray-XXXXXX";
      if (!g_mkdtemp_full(templ.data(), 0700)) {
        return base::Result<std::string>::failure(
            "Harlowmere Local could not create a folder for its tray icon in " + base + ".");
      }
      tray_folder = templ;
    }
    const std::string& png = icon_png.empty() ? options.window_icon_png : icon_png;
    const std::string icon_name = "harlowmere-tray-" + std::to_string(++tray_serial);
    const std::string icon_file = tray_folder + "/" + icon_name + ".png";
    {
      std::ofstream out(icon_file, std::ios::binary | std::ios::trunc);
      out << png;
      if (!out) {
        return base::Result<std::string>::failure(
            "Harlowmere Local could not write its tray icon.");
      }
    }
    return icon_name;
  }

  // The indicator has no tooltip of its own: hosts show its title instead,
  // and the status-icon fallback its icon's description.
  void show_look(const std::string& icon_name, const std::string& tooltip) {
    app_indicator_set_icon_full(indicator, icon_name.c_str(), tooltip.c_str());
    app_indicator_set_title(indicator, tooltip.c_str());
    if (!tray_icon_file.empty()) ::unlink(tray_icon_file.c_str());
    tray_icon_file = tray_folder + "/" + icon_name + ".png";
  }

  Status apply_tray(const TrayState& state) {
    auto icon_name = write_tray_icon(state.icon_png);
    if (!icon_name) return Status::failure(icon_name.error());
    if (!indicator) {
      // Without a session bus there is no tray host to reach; the indicator
      // then falls back as it does on its own.
      if (!session_bus) session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      indicator = app_indicator_new_with_path(state.id.c_str(), icon_name.value().c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              tray_folder.c_str());
      g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), this);
    }
    show_look(icon_name.value(), state.tooltip);
    app_indicator_set_label(indicator, state.title.c_str(), "");

    if (!tray_accels) tray_accels = gtk_accel_group_new();
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), tray_accels);
    tray_items.clear();
    building_menu = true;
    for (const auto& entry : state.menu) {
      GtkWidget* item;
      if (entry.separator()) {
        item = gtk_separator_menu_item_new();
      } else if (entry.checked) {
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *entry.checked);
      } else {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
      }
      if (!entry.separator()) {
        gtk_widget_set_sensitive(item, entry.enabled);
        g_object_set_data_full(G_OBJECT(item), "hm-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate), this);
        guint key = 0;
        GdkModifierType mods{};
        if (!entry.accelerator.empty() && parse_accelerator(entry.accelerator, key, mods)) {
          gtk_widget_add_accelerator(item, "activate", tray_accels, key, mods, GTK_ACCEL_VISIBLE);
        }
        tray_items[entry.id] = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    building_menu = false;
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray = state;
    return Status::success();
  }

  Status apply_tray_item(const std::string& id, const std::string& text, bool enabled) {
    auto found = tray_items.find(id);
    if (!tray || found == tray_items.end()) {
      return Status::failure("The tray menu has no item \"" + id + "\".");
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), text.c_str());
    gtk_widget_set_sensitive(found->second, enabled);
    for (auto& entry : tray->menu) {
      if (entry.id == id) {
        entry.text = text;
        entry.enabled = enabled;
      }
    }
    return Status::success();
  }

  Status apply_tray_look(const std::string& icon_png, const std::string& tooltip) {
    if (!tray || !indicator) return Status::failure("There is no tray icon.");
    auto icon_name = write_tray_icon(icon_png);
    if (!icon_name) return Status::failure(icon_name.error());
    show_look(icon_name.value(), tooltip);
    tray->icon_png = icon_png;
    tray->tooltip = tooltip;
    return Status::success();
  }

  // --- Monitors -------------------------------------------------------------

  static MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorInfo{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                       static_cast<double>(scale)};
  }

  // --- Shortcuts ------------------------------------------------------------

  static void on_key(const char* keystring, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->handlers.on_shortcut) impl->handlers.on_shortcut(*impl->shell, keystring);
  }
};

// --- GtkShell ---------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

GtkShell::~GtkShell() = default;

base::Result<std::unique_ptr<GtkShell>> GtkShell::open(Options options) {
  // The inspector would listen on a TCP port when these are inherited.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  gdk_set_allowed_backends("x11");
  const char* display = g_getenv("DISPLAY");
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Result<std::unique_ptr<GtkShell>>::failure(
        "the X display \"" + std::string(display ? display : "") +
        "\" cannot be opened; start an X server there, or unset DISPLAY to run without windows.");
  }
  keybinder_init();
  // Raw accelerators: "<Super><Shift>h" is the key H with both modifiers
  // held. Cooked ones would compare the shifted keysym ("H") and miss it.
  keybinder_set_use_cooked_accelerators(FALSE);

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->loop = g_main_loop_new(nullptr, FALSE);

  // WebKit keeps nothing under the user's home: its data and cache folders
  // sit under our data folder.
  const std::string data = (impl->options.data_folder / "webkit" / "data").string();
  const std::string cache = (impl->options.data_folder / "webkit" / "cache").string();
  // Our pages are a few small documents: Skia's processor painting draws them
  // without the graphics driver's shaders and buffers in every page process
  // (half its memory under a software renderer, and its first paint); the
  // windows are still composited, which a transparent overlay needs. A value
  // the user set wins.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Caches, fonts and collected garbage are let go once a process passes a
  // share of this; the engine's default is the machine's memory (up to 3 GB).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kProcessMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl->context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // Every page is our own, served from memory: nothing is worth caching.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(impl->context, TRUE);
  webkit_web_context_register_uri_scheme(impl->context, std::string(kScheme).c_str(),
                                         &Impl::on_asset_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());

  if (GdkPixbuf* icon = pixbuf_from_png(impl->options.window_icon_png)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(RunHandlers handlers) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.handlers = std::move(handlers);
    impl.main_thread = std::this_thread::get_id();
    impl.running = true;
  }
  const guint on_int = g_unix_signal_add(SIGINT, &Impl::on_stop_signal, &impl);
  const guint on_term = g_unix_signal_add(SIGTERM, &Impl::on_stop_signal, &impl);
  // The program may block both signals in its other threads; here they end
  // the loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  if (impl.handlers.setup) {
    if (auto ready = impl.handlers.setup(*this); !ready) {
      std::fprintf(stderr, "%s\n", ready.error().c_str());
      impl.exit(1);
    }
  }
  if (impl.handlers.on_run_event) impl.handlers.on_run_event(*this, RunEvent::ready);
  bool run_loop;
  {
    std::lock_guard lock(impl.mutex);
    run_loop = !impl.exit_code.has_value();
  }
  if (run_loop) g_main_loop_run(impl.loop);
  if (impl.handlers.on_run_event) impl.handlers.on_run_event(*this, RunEvent::exiting);

  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  g_source_remove(on_int);
  g_source_remove(on_term);
  // Run what the exit branch posted, then answer every call still waiting:
  // a page's promise never stays pending.
  Impl::drain(&impl);
  for (auto& [label, window] : impl.windows) {
    for (auto& [id, pending] : window->pending) {
      answer_reply(pending, IpcAnswer::failure(cancelled_text(pending.command)));
    }
    window->pending.clear();
  }
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(impl.mutex);
    impl.ended = true;
    impl.running = false;
    dropped.swap(impl.queue);
    code = impl.exit_code.value_or(0);
  }
  dropped.clear();
  return code;
}

void GtkShell::exit(int code) { impl_->exit(code); }

void GtkShell::post(std::function<void()> task) { impl_->post(std::move(task)); }

void GtkShell::request_reopen() {
  impl_->post([impl = impl_.get()] {
    if (impl->handlers.on_run_event) impl->handlers.on_run_event(*impl->shell, RunEvent::reopen);
  });
}

void GtkShell::request_close(const std::string& label) {
  impl_->post([impl = impl_.get(), label] { impl->close_requested(label); });
}

Status GtkShell::create_window(const WindowSpec& spec) {
  return impl_->on_main([&] { return impl_->create(spec); });
}

Status GtkShell::destroy_window(const std::string& label) {
  return impl_->on_main([&] { return impl_->destroy(label); });
}

std::vector<WindowInfo> GtkShell::windows() {
  return impl_
      ->read_on_main<std::vector<WindowInfo>>([&] {
        std::vector<WindowInfo> out;
        for (const auto& [label, window] : impl_->windows) out.push_back(impl_->info_of(*window));
        return out;
      })
      .value_or(std::vector<WindowInfo>{});
}

std::optional<WindowInfo> GtkShell::window(const std::string& label) {
  auto info = impl_->read_on_main<std::optional<WindowInfo>>([&]() -> std::optional<WindowInfo> {
    auto* window = impl_->find(label);
    if (!window) return std::nullopt;
    return impl_->info_of(*window);
  });
  return info ? *info : std::nullopt;
}

Status GtkShell::show(const std::string& label) {
  return impl_->with_window(label, [impl = impl_.get()](Impl::Window& w) { impl->show_window(w); });
}

Status GtkShell::hide(const std::string& label) {
  return impl_->with_window(label, [](Impl::Window& w) { gtk_widget_hide(w.widget); });
}

Status GtkShell::unminimize(const std::string& label) {
  return impl_->with_window(label,
                            [](Impl::Window& w) { gtk_window_deiconify(GTK_WINDOW(w.widget)); });
}

Status GtkShell::focus(const std::string& label) {
  return impl_->with_window(label, [](Impl::Window& w) {
    gtk_window_present_with_time(GTK_WINDOW(w.widget), GDK_CURRENT_TIME);
  });
}

Status GtkShell::set_size(const std::string& label, double width, double height) {
  if (width < 1 || height < 1)
    return Status::failure("A window needs a width and a height of 1 or more.");
  return impl_->with_window(label, [&](Impl::Window& w) {
    gtk_window_resize(GTK_WINDOW(w.widget), static_cast<int>(std::lround(width)),
                      static_cast<int>(std::lround(height)));
  });
}

Status GtkShell::set_position(const std::string& label, int x, int y) {
  return impl_->with_window(label, [&](Impl::Window& w) {
    const int scale = Impl::scale_of(w);
    gtk_window_move(GTK_WINDOW(w.widget), x / scale, y / scale);
  });
}

std::optional<MonitorInfo> GtkShell::current_monitor(const std::string& label) {
  auto found = impl_->read_on_main<std::optional<MonitorInfo>>([&]() -> std::optional<MonitorInfo> {
    auto* window = impl_->find(label);
    if (!window) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(window->widget);
    GdkWindow* gdk_window = gtk_widget_get_window(window->widget);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return Impl::monitor_info(monitor);
  });
  return found ? *found : std::nullopt;
}

std::optional<MonitorInfo> GtkShell::primary_monitor() {
  auto found = impl_->read_on_main<std::optional<MonitorInfo>>([&]() -> std::optional<MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Without a window manager's choice the first display counts as main.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return Impl::monitor_info(monitor);
  });
  return found ? *found : std::nullopt;
}

std::optional<PixelSize> GtkShell::outer_size(const std::string& label) {
  auto found = impl_->read_on_main<std::optional<PixelSize>>([&]() -> std::optional<PixelSize> {
    auto* window = impl_->find(label);
    if (!window) return std::nullopt;
    const int scale = Impl::scale_of(*window);
    GdkWindow* gdk_window = gtk_widget_get_window(window->widget);
    if (gdk_window && gtk_widget_get_mapped(window->widget)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk_window, &frame);
      return PixelSize{frame.width * scale, frame.height * scale};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window->widget), &width, &height);
    return PixelSize{width * scale, height * scale};
  });
  return found ? *found : std::nullopt;
}

Status GtkShell::set_click_through(const std::string& label, bool on) {
  return impl_->with_window(label, [&](Impl::Window& w) {
    w.click_through = on;
    Impl::apply_click_through(w);
  });
}

void GtkShell::set_ipc_router(std::shared_ptr<IpcRouter> router) {
  impl_->router = std::move(router);
}

void GtkShell::emit(const std::string& event, const nlohmann::json& payload,
                    const std::optional<std::string>& label) {
  impl_->post(
      [impl = impl_.get(), event, payload, label] { impl->emit_now(event, payload, label); });
}

void GtkShell::send_channel(const ChannelRef& channel, std::string bytes) {
  impl_->post([impl = impl_.get(), channel, bytes = std::move(bytes)] {
    impl->channel_now(channel, bytes);
  });
}

Status GtkShell::set_tray(const TrayState& tray) {
  return impl_->on_main([&] { return impl_->apply_tray(tray); });
}

Status GtkShell::set_tray_item(const std::string& id, const std::string& text, bool enabled) {
  return impl_->on_main([&] { return impl_->apply_tray_item(id, text, enabled); });
}

Status GtkShell::set_tray_look(const std::string& icon_png, const std::string& tooltip) {
  return impl_->on_main([&] { return impl_->apply_tray_look(icon_png, tooltip); });
}

std::optional<TrayState> GtkShell::tray() {
  auto state = impl_->read_on_main<std::optional<TrayState>>([&] { return impl_->tray; });
  return state ? *state : std::nullopt;
}

Status GtkShell::register_shortcut(const std::string& accelerator) {
  return impl_->on_main([&] {
    if (impl_->shortcuts.contains(accelerator)) return Status::success();
    if (!keybinder_bind(accelerator.c_str(), &Impl::on_key, impl_.get())) {
      return Status::failure("The shortcut " + accelerator +
                             " is taken by another program; free it there and try again.");
    }
    impl_->shortcuts.insert(accelerator);
    return Status::success();
  });
}

void GtkShell::unregister_shortcut(const std::string& accelerator) {
  (void)impl_->on_main([&] {
    if (impl_->shortcuts.erase(accelerator) > 0) keybinder_unbind_all(accelerator.c_str());
    return Status::success();
  });
}

std::vector<std::string> GtkShell::shortcuts() {
  return impl_
      ->read_on_main<std::vector<std::string>>([&] {
        return std::vector<std::string>(impl_->shortcuts.begin(), impl_->shortcuts.end());
      })
      .value_or(std::vector<std::string>{});
}

namespace {

// Answers exactly once: a script whose task the shell dropped at exit, or
// whose page went away, still gets an answer.
struct ScriptReply {
  std::function<void(base::Result<nlohmann::json>)> done;
  void answer(base::Result<nlohmann::json> result) {
    if (auto f = std::exchange(done, nullptr)) f(std::move(result));
  }
  ~ScriptReply() { answer(base::Result<nlohmann::json>::failure(shell_stopped().error())); }
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<ScriptReply>> reply(
      static_cast<std::shared_ptr<ScriptReply>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    std::string why = error ? error->message : "no reason given";
    if (error) g_error_free(error);
    (*reply)->answer(base::Result<nlohmann::json>::failure("The page's script failed: " + why));
    return;
  }
  nlohmann::json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      out = base::parse_json(text);
      g_free(text);
    }
    if (out.is_discarded()) out = nullptr;
  }
  g_object_unref(value);
  (*reply)->answer(base::Result<nlohmann::json>(std::move(out)));
}

}  // namespace

void GtkShell::run_script(const std::string& label, std::string body,
                          std::function<void(base::Result<nlohmann::json>)> done) {
  auto reply = std::make_shared<ScriptReply>();
  reply->done = std::move(done);
  impl_->post([impl = impl_.get(), label, body = std::move(body), reply] {
    auto* window = impl->find(label);
    if (!window) {
      reply->answer(base::Result<nlohmann::json>::failure(no_window(label).error()));
      return;
    }
    auto call = [view = window->view, body, reply] {
      webkit_web_view_call_async_javascript_function(
          view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          &on_script_finished, new std::shared_ptr<ScriptReply>(reply));
    };
    if (webkit_web_view_is_loading(window->view)) {
      window->after_load.push_back(std::move(call));
    } else {
      call();
    }
  });
}

}  // namespace harlowmere::platform
