#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <keybinder.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "shell/gtk/gtk_shell_impl.h"

namespace harlowmere::platform {

namespace gtk {

Status no_window(const std::string& label) {
  return Status::failure("There is no window \"" + label + "\".");
}

Status shell_stopped() { return Status::failure("The window shell has stopped."); }

bool is_our_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text == kOrigin || text.starts_with(std::string(kOrigin) + "/");
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

}  // namespace gtk

namespace {

// Opens the X display and readies the global shortcuts.
base::Status open_display() {
  // The inspector would listen on a TCP port when these are inherited.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  gdk_set_allowed_backends("x11");
  const char* display = g_getenv("DISPLAY");
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Status::failure(
        "the X display \"" + std::string(display ? display : "") +
        "\" cannot be opened; start an X server there, or unset DISPLAY to run without windows.");
  }
  keybinder_init();
  // Raw accelerators: "<Super><Shift>h" is the key H with both modifiers
  // held. Cooked ones would compare the shifted keysym ("H") and miss it.
  keybinder_set_use_cooked_accelerators(FALSE);
  return base::Status::success();
}

void set_default_icon(const std::string& png) {
  if (GdkPixbuf* icon = gtk::pixbuf_from_png(png)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

gboolean quit_loop(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (impl->loop) g_main_loop_quit(impl->loop);
  return G_SOURCE_REMOVE;
}

// SIGINT and SIGTERM end the loop while it runs. The program may block both
// signals in its other threads; the main thread takes them here.
class StopSignals {
 public:
  explicit StopSignals(GtkShell::Impl& impl)
      : on_int_(g_unix_signal_add(SIGINT, &GtkShell::Impl::on_stop_signal, &impl)),
        on_term_(g_unix_signal_add(SIGTERM, &GtkShell::Impl::on_stop_signal, &impl)) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
  }
  ~StopSignals() {
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    g_source_remove(on_int_);
    g_source_remove(on_term_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  guint on_int_;
  guint on_term_;
  sigset_t signals_;
};

}  // namespace

GtkShell::Impl::~Impl() {
  for (auto& [label, window] : windows) close_window(*window);
  windows.clear();
  for (const auto& accelerator : shortcuts) keybinder_unbind_all(accelerator.c_str());
  if (indicator) {
    // Letting go of the indicator tells its handlers the host is gone. It is
    // not: the icon is taken down at quit, and the application is past
    // hearing of it.
    // A registration still under way keeps it alive past us; with the loop
    // ended, its completion never runs.
    g_signal_handlers_disconnect_by_data(indicator, this);
    g_object_remove_toggle_ref(G_OBJECT(indicator), &Impl::on_indicator_toggle, this);
  }
  disarm_tray_check();
  if (tray_host_watch) g_bus_unwatch_name(tray_host_watch);
  if (tray_registration_filter) {
    g_dbus_connection_remove_filter(session_bus, tray_registration_filter);
  }
  if (session_bus) g_object_unref(session_bus);
  if (tray_accels) g_object_unref(tray_accels);
  if (!tray_icon_file.empty()) ::unlink(tray_icon_file.c_str());
  if (!tray_folder.empty()) ::rmdir(tray_folder.c_str());
  if (context) g_object_unref(context);
  if (loop) g_main_loop_unref(loop);
}

gboolean GtkShell::Impl::drain(gpointer data) {
  static_cast<Impl*>(data)->queue.run_posted();
  return G_SOURCE_REMOVE;
}

void GtkShell::Impl::exit(int code) {
  // Through the loop, so a request made before the loop runs still ends it.
  if (queue.request_exit(code)) g_idle_add_full(G_PRIORITY_HIGH, quit_loop, this, nullptr);
}

gboolean GtkShell::Impl::on_stop_signal(gpointer data) {
  static_cast<Impl*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

GtkShell::~GtkShell() = default;

base::Result<std::unique_ptr<GtkShell>> GtkShell::open(Options options) {
  if (auto opened = open_display(); !opened) {
    return base::Result<std::unique_ptr<GtkShell>>::failure(opened.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->make_web_context();
  set_default_icon(impl->options.window_icon_png);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(RunHandlers handlers) {
  Impl& impl = *impl_;
  impl.handlers = std::move(handlers);
  impl.queue.start();
  {
    StopSignals stop_signals(impl);
    if (impl.handlers.setup) {
      if (auto ready = impl.handlers.setup(*this); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        impl.exit(1);
      }
    }
    if (impl.handlers.on_run_event) impl.handlers.on_run_event(*this, RunEvent::ready);
    if (!impl.queue.exit_requested()) g_main_loop_run(impl.loop);
    if (impl.handlers.on_run_event) impl.handlers.on_run_event(*this, RunEvent::exiting);
  }
  // Run what the exit branch posted, then answer every call still waiting.
  impl.queue.run_posted();
  impl.cancel_pending_calls();
  return impl.queue.end();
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

}  // namespace harlowmere::platform
