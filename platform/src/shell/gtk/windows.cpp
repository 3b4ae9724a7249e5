/*
 * Builds and runs the shell's top-level windows, each wrapping one web view whose page is served
 * under the shell's own origin. The window records live in the windows map keyed by label; GTK and
 * timer callbacks get a raw Window pointer, so close_window stops the timers and disconnects every
 * handler before the record is freed. A page loads lazily: the first show starts the load and
 * keeps the window unmapped until the page finishes or kRevealBoundMs passes, and a hidden page
 * can be released after the spec's delay by swapping in a fresh view. The public GtkShell calls
 * run on the main thread through on_main, read_on_main and with_window. Positions and monitor
 * rectangles are reported in device pixels, which are GTK's logical units times the scale factor.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "shell/gtk/gtk_shell_impl.h"

namespace harlowmere::platform {

namespace {

using Window = GtkShell::Impl::Window;

// Rounds to the nearest integer with halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
int rounded(double value) { return static_cast<int>(std::lround(value)); }

// How long a shown window waits off the screen for its page to load before
// it maps anyway: a blank window is better than one that seems not to come.
constexpr guint kRevealBoundMs = 1000;

// The id is cleared before reveal runs because returning G_SOURCE_REMOVE already removes this
// source, and stop_reveal_timer must not remove it a second time.
gboolean on_reveal_timer(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->reveal_timer = 0;
  GtkShell::Impl::reveal(*window);
  return G_SOURCE_REMOVE;
}

// As with the reveal timer, the id is cleared first; release_page checks again whether the window
// has been shown since the timer was armed.
gboolean on_release_timer(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->release_timer = 0;
  window->impl->release_page(*window);
  return G_SOURCE_REMOVE;
}

// Connected after realize so the GdkWindow exists: apply_click_through does nothing before then,
// so a click-through state set earlier only takes effect here.
void on_realize(GtkWidget*, gpointer data) {
  GtkShell::Impl::apply_click_through(*static_cast<Window*>(data));
}

// close_requested may destroy this window and free its record, so nothing touches window after the
// call.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->impl->close_requested(window->label);
  // Nothing closes by itself: the handler decides.
  return TRUE;
}

// The duplicate label is checked first, so a spec that fails both checks reports its label.
Status check_new_window(const std::map<std::string, std::unique_ptr<Window>>& windows,
                        bool page_exists, const WindowSpec& spec) {
  if (windows.contains(spec.label)) {
    return Status::failure("A window labelled \"" + spec.label + "\" already exists.");
  }
  if (!page_exists) {
    return Status::failure("The page \"" + spec.page + "\" is not part of Harlowmere Local.");
  }
  return Status::success();
}

// When only one minimum is given, the other becomes 1: min_width 300 alone gives a 300 by 1
// minimum. An explicit position needs both x and y and wins over centring.
void place(GtkWindow* gtk_window, const WindowSpec& spec) {
  gtk_window_set_default_size(gtk_window, rounded(spec.width), rounded(spec.height));
  if (spec.min_width || spec.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = rounded(spec.min_width.value_or(1));
    geometry.min_height = rounded(spec.min_height.value_or(1));
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.x && spec.y) {
    gtk_window_move(gtk_window, rounded(*spec.x), rounded(*spec.y));
  } else if (spec.centred) {
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(gtk_window, spec.resizable);
  // A window that cannot be resized takes its size from its request, not
  // from the default size.
  if (!spec.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(gtk_window), rounded(spec.width), rounded(spec.height));
  }
}

// skip_taskbar sets both the taskbar and the pager hint, and focused sets both focus-on-map and
// accept-focus, so an unfocused window never takes focus, even when clicked.
void set_manner(GtkWindow* gtk_window, const WindowSpec& spec) {
  gtk_window_set_decorated(gtk_window, spec.decorations);
  gtk_window_set_keep_above(gtk_window, spec.always_on_top);
  if (spec.all_workspaces) gtk_window_stick(gtk_window);
  gtk_window_set_skip_taskbar_hint(gtk_window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk_window, spec.skip_taskbar);
  gtk_window_set_focus_on_map(gtk_window, spec.focused);
  gtk_window_set_accept_focus(gtk_window, spec.focused);
}

// Fully transparent, so that whatever the RGBA visual lets through shows behind the page.
void clear_view_background(WebKitWebView* view) {
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// App-paintable stops GTK from painting the theme's background over the see-through area.
void make_transparent(Window& window) {
  // Without a compositing screen there is no RGBA visual: the window then
  // shows a plain background, and everything else still works.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window.widget))) {
    gtk_widget_set_visual(window.widget, visual);
  }
  gtk_widget_set_app_paintable(window.widget, TRUE);
  clear_view_background(window.view);
}

// The top-level window around the window's web view.
void make_toplevel(Window& window, const WindowSpec& spec) {
  // The view must already exist (make_view runs first), since it becomes the window's only child.
  // Only the view is shown here; the top-level stays unmapped until create, show_window or reveal
  // maps it.
  window.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window.widget);
  gtk_window_set_title(gtk_window, spec.title.c_str());
  place(gtk_window, spec);
  set_manner(gtk_window, spec);
  if (spec.transparent) make_transparent(window);
  gtk_container_add(GTK_CONTAINER(window.widget), GTK_WIDGET(window.view));
  g_signal_connect(window.widget, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect_after(window.widget, "realize", G_CALLBACK(on_realize), &window);
  gtk_widget_show(GTK_WIDGET(window.view));
}

}  // namespace

// Returns null for an unknown label; the pointer stays valid until destroy removes the record.
GtkShell::Impl::Window* GtkShell::Impl::find(const std::string& label) {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

int GtkShell::Impl::scale_of(const Window& window) {
  return gtk_widget_get_scale_factor(window.widget);
}

// A window waiting for its page counts as visible. Once realized, x and y come from the frame
// extents, which include decorations; before that they come from GTK's remembered position. Both
// are multiplied by the scale, so a frame x of 100 at scale 2 is reported as 200.
WindowInfo GtkShell::Impl::info_of(const Window& window) {
  WindowInfo info;
  info.label = window.label;
  info.title = window.title;
  GtkWindow* gtk_window = GTK_WINDOW(window.widget);
  info.visible = gtk_widget_get_visible(window.widget) || window.show_pending;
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

// Scales GDK's logical geometry to device pixels: a 1920 by 1080 monitor at scale 2 gives 3840 by
// 2160 with scale 2.0.
MonitorInfo GtkShell::Impl::monitor_info(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                     static_cast<double>(scale)};
}

// Uses the monitor under the realized window, otherwise the primary one, and otherwise the first;
// the result can still be null when the display reports no monitor.
GdkMonitor* GtkShell::Impl::monitor_of(const Window& window) {
  GdkDisplay* display = gtk_widget_get_display(window.widget);
  GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// An empty input region lets every pointer event pass to whatever is below; a null region restores
// the default input shape.
void GtkShell::Impl::apply_click_through(Window& window) {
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

// An unknown label is ignored. With no handler set, the window closes; a handler that returns
// false keeps it.
void GtkShell::Impl::close_requested(const std::string& label) {
  if (!find(label)) return;
  const bool allow = !handlers.on_close_requested || handlers.on_close_requested(*shell, label);
  if (allow) (void)destroy(label);
}

// The page is looked up as an asset path with a leading slash ("index.html" is checked as
// "/index.html"). The record goes into the map before the load starts, so signals emitted during
// the load find it.
Status GtkShell::Impl::create(const WindowSpec& spec) {
  if (auto fits = check_new_window(windows, has_asset("/" + spec.page), spec); !fits) return fits;
  auto window = std::make_unique<Window>();
  Window* w = window.get();
  w->impl = this;
  w->spec = spec;
  w->label = spec.label;
  w->title = spec.title;
  make_view(*w, spec);
  make_toplevel(*w, spec);
  w->uri = std::string(gtk::kOrigin) + "/" + spec.page;
  windows.emplace(spec.label, std::move(window));
  // A hidden window's page waits for its first show: until then no web
  // process is started for it.
  if (spec.visible) {
    start_load(*w);
    gtk_widget_show(w->widget);
  }
  return Status::success();
}

// Starts the load only once; release_page clears load_started so the next show loads the page
// again.
void GtkShell::Impl::start_load(Window& window) {
  if (window.load_started) return;
  window.load_started = true;
  webkit_web_view_load_uri(window.view, window.uri.c_str());
}

// Runs once for each load. Waiters run from the main loop rather than inside the signal, and a
// pending show is mapped now instead of waiting for the reveal timer.
void GtkShell::Impl::page_loaded(Window& window) {
  if (window.loaded) return;
  window.loaded = true;
  // Posted: a waiter may destroy the window whose signal is running.
  for (auto& waiter : std::exchange(window.on_loaded, {})) post(std::move(waiter));
  if (window.show_pending) reveal(window);
}

// Any pending release is cancelled first. A loaded or already visible window is mapped at once.
// Otherwise the load starts and the window waits unmapped; repeated shows while it waits reuse the
// one reveal timer.
void GtkShell::Impl::show_window(Window& window) {
  stop_release_timer(window);
  if (window.loaded || gtk_widget_get_visible(window.widget)) {
    gtk_widget_show(window.widget);
    return;
  }
  start_load(window);
  window.show_pending = true;
  if (!window.reveal_timer) {
    window.reveal_timer = g_timeout_add(kRevealBoundMs, &on_reveal_timer, &window);
  }
}

// For a hidden window whose page has not loaded, presenting is deferred: show_window leaves
// focus_pending alone, and reveal presents the window once it maps.
void GtkShell::Impl::focus_window(Window& window) {
  stop_release_timer(window);
  if (!window.loaded && !gtk_widget_get_visible(window.widget)) {
    show_window(window);
    window.focus_pending = true;
    return;
  }
  gtk_window_present_with_time(GTK_WINDOW(window.widget), GDK_CURRENT_TIME);
}

// Cancels any pending show and focus. The release timer is armed only when the spec asks for it
// and a load was started; a negative delay becomes 0, and a delay above G_MAXUINT milliseconds is
// capped. A timer that is already running is kept, so repeated hides count from the first one.
void GtkShell::Impl::hide_window(Window& window) {
  stop_reveal_timer(window);
  window.show_pending = false;
  window.focus_pending = false;
  gtk_widget_hide(window.widget);
  if (window.spec.release_hidden_page_after && window.load_started && !window.release_timer) {
    const auto delay = std::max<std::int64_t>(window.spec.release_hidden_page_after->count(), 0);
    window.release_timer = g_timeout_add(
        static_cast<guint>(std::min<std::int64_t>(delay, G_MAXUINT)), &on_release_timer, &window);
  }
}

// Reached from the reveal timer or from page_loaded, whichever comes first; the other is cancelled
// or made harmless by clearing show_pending.
void GtkShell::Impl::reveal(Window& window) {
  stop_reveal_timer(window);
  window.show_pending = false;
  gtk_widget_show(window.widget);
  if (std::exchange(window.focus_pending, false)) {
    gtk_window_present_with_time(GTK_WINDOW(window.widget), GDK_CURRENT_TIME);
  }
}

// A zero id means no timer is running.
void GtkShell::Impl::stop_reveal_timer(Window& window) {
  if (window.reveal_timer) g_source_remove(window.reveal_timer);
  window.reveal_timer = 0;
}

// A zero id means no timer is running.
void GtkShell::Impl::stop_release_timer(Window& window) {
  if (window.release_timer) g_source_remove(window.release_timer);
  window.release_timer = 0;
}

// Does nothing for a page never loaded, or for a window shown or waiting to be shown. Waiting
// after-load tasks are told false. The handlers are disconnected before the view is destroyed, so
// its teardown signals never reach this record. The top-level and its settings stay; only the view
// and content manager are replaced, and the cleared flags make the next show load the page again.
void GtkShell::Impl::release_page(Window& window) {
  if (!window.load_started || window.show_pending || gtk_widget_get_visible(window.widget)) return;
  // The page's calls have no page left to answer.
  for (auto& [id, pending] : window.pending) gtk::drop_reply(pending);
  window.pending.clear();
  for (auto& task : std::exchange(window.after_load, {})) task(false);
  g_signal_handlers_disconnect_by_data(window.content, &window);
  g_signal_handlers_disconnect_by_data(window.view, &window);
  // Destroyed, not only taken out: a script's answer still on its way holds
  // a reference to the view, and the page closes at its destruction.
  gtk_widget_destroy(GTK_WIDGET(window.view));
  g_object_unref(window.content);
  // A fresh view has no page and no web process; its address is unset, so
  // that events and channel bytes for the window are dropped until the page
  // is back.
  make_view(window, window.spec);
  if (window.spec.transparent) clear_view_background(window.view);
  gtk_container_add(GTK_CONTAINER(window.widget), GTK_WIDGET(window.view));
  gtk_widget_show(GTK_WIDGET(window.view));
  window.load_started = false;
  window.loaded = false;
}

// Timers are stopped and handlers disconnected first, so nothing fires into the record after
// destroy frees it; destroying the top-level also destroys the view it contains.
void GtkShell::Impl::close_window(Window& window) {
  stop_reveal_timer(window);
  stop_release_timer(window);
  for (auto& [id, pending] : window.pending) gtk::drop_reply(pending);
  window.pending.clear();
  g_signal_handlers_disconnect_by_data(window.content, &window);
  g_signal_handlers_disconnect_by_data(window.view, &window);
  g_signal_handlers_disconnect_by_data(window.widget, &window);
  gtk_widget_destroy(window.widget);
  g_object_unref(window.content);
}

// The record is taken out of the map before it is closed, so callbacks that run during teardown no
// longer find its label; the record is freed when this function returns.
Status GtkShell::Impl::destroy(const std::string& label) {
  auto found = windows.find(label);
  if (found == windows.end()) return gtk::no_window(label);
  std::unique_ptr<Window> window = std::move(found->second);
  windows.erase(found);
  close_window(*window);
  return Status::success();
}

// Runs on the main thread; an unknown label gives gtk::no_window's failure, and change is not
// called.
Status GtkShell::Impl::with_window(const std::string& label,
                                   const std::function<void(Window&)>& change) {
  return on_main([&] {
    Window* window = find(label);
    if (!window) return gtk::no_window(label);
    change(*window);
    return Status::success();
  });
}

// --- GtkShell's window calls ------------------------------------------------

Status GtkShell::create_window(const WindowSpec& spec) {
  return impl_->on_main([&] { return impl_->create(spec); });
}

Status GtkShell::destroy_window(const std::string& label) {
  return impl_->on_main([&] { return impl_->destroy(label); });
}

std::vector<WindowInfo> GtkShell::windows() {
  // An empty vector stands both for no windows and for a read that did not run.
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
  // The read's own empty result and a missing window both become nullopt.
  return info ? *info : std::nullopt;
}

Status GtkShell::show(const std::string& label) {
  return impl_->with_window(label, [this](Impl::Window& w) { impl_->show_window(w); });
}

Status GtkShell::hide(const std::string& label) {
  return impl_->with_window(label, [this](Impl::Window& w) { impl_->hide_window(w); });
}

Status GtkShell::unminimize(const std::string& label) {
  return impl_->with_window(label,
                            [](Impl::Window& w) { gtk_window_deiconify(GTK_WINDOW(w.widget)); });
}

Status GtkShell::focus(const std::string& label) {
  return impl_->with_window(label, [this](Impl::Window& w) { impl_->focus_window(w); });
}

// For a loaded page the callback is posted at once; otherwise it waits for page_loaded. After
// release_page the page counts as not loaded, so new callbacks wait for the next load.
Status GtkShell::when_page_loaded(const std::string& label, std::function<void()> loaded) {
  return impl_->with_window(label, [&](Impl::Window& w) {
    if (w.loaded) {
      impl_->post(std::move(loaded));
    } else {
      w.on_loaded.push_back(std::move(loaded));
    }
  });
}

Status GtkShell::set_size(const std::string& label, double width, double height) {
  // Checked before rounding and off the main thread: 0.6 is rejected even though it would round to
  // 1.
  if (width < 1 || height < 1)
    return Status::failure("A window needs a width and a height of 1 or more.");
  return impl_->with_window(label, [&](Impl::Window& w) {
    gtk_window_resize(GTK_WINDOW(w.widget), rounded(width), rounded(height));
  });
}

Status GtkShell::set_position(const std::string& label, int x, int y) {
  return impl_->with_window(label, [&](Impl::Window& w) {
    const int scale = Impl::scale_of(w);
    // Device pixels become logical units by integer division: x 301 at scale 2 moves the window to
    // 150.
    gtk_window_move(GTK_WINDOW(w.widget), x / scale, y / scale);
  });
}

Status GtkShell::set_click_through(const std::string& label, bool on) {
  return impl_->with_window(label, [&](Impl::Window& w) {
    w.click_through = on;
    Impl::apply_click_through(w);
  });
}

std::optional<MonitorInfo> GtkShell::current_monitor(const std::string& label) {
  auto found = impl_->read_on_main<std::optional<MonitorInfo>>([&]() -> std::optional<MonitorInfo> {
    auto* window = impl_->find(label);
    if (!window) return std::nullopt;
    GdkMonitor* monitor = Impl::monitor_of(*window);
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

// A mapped window reports its frame extents, decorations included; otherwise GTK's client size is
// used. Both are multiplied by the scale.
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

}  // namespace harlowmere::platform
