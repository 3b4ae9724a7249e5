#include <keybinder.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>

#include "shell/gtk/gtk_shell_impl.h"

namespace harlowmere::platform {

namespace {

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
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

constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";
// Long enough for a loaded machine's registration round trip; an offer made
// while one was merely slow only takes the icon down and up again.
constexpr guint kTrayCheckSeconds = 5;
constexpr int kTrayOffers = 3;

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->tray_connected = connected != FALSE;
  if (connected) impl->disarm_tray_check();
  std::fprintf(
      stderr, "tray: %s\n",
      connected ? "the tray icon is shown" : "no tray host answers; the icon waits for one");
  if (impl->handlers.on_tray_host) impl->handlers.on_tray_host(*impl->shell, connected != FALSE);
}

void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->tray_offers = 0;
  impl->arm_tray_check();
}

void on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->disarm_tray_check();
}

using RegistrationCount = std::shared_ptr<std::atomic<unsigned>>;

// On the bus's own thread, for each message in or out of this process.
GDBusMessage* count_registrations(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
  if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_member(message), "RegisterStatusNotifierItem") == 0) {
    (*static_cast<RegistrationCount*>(data))->fetch_add(1);
  }
  return message;
}

void forget_count(gpointer data) { delete static_cast<RegistrationCount*>(data); }

// "Ctrl+Alt+Z" as GTK's accelerator, or false when it names no key.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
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

GtkWidget* make_menu_item(const TrayMenuItem& entry) {
  if (entry.separator()) return gtk_separator_menu_item_new();
  if (entry.checked) {
    GtkWidget* item = gtk_check_menu_item_new_with_label(entry.text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *entry.checked);
    return item;
  }
  return gtk_menu_item_new_with_label(entry.text.c_str());
}

}  // namespace

// Writes the icon under a new name (hosts cache icons by name) and gives
// that name.
base::Result<std::string> GtkShell::Impl::write_tray_icon(const std::string& icon_png) {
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
      return base::Result<std::string>::failure("Harlowmere Local could not write its tray icon.");
    }
  }
  return icon_name;
}

// The indicator has no tooltip of its own: hosts show its title instead,
// and the status-icon fallback its icon's description.
void GtkShell::Impl::show_look(const std::string& icon_name, const std::string& tooltip) {
  app_indicator_set_icon_full(indicator, icon_name.c_str(), tooltip.c_str());
  app_indicator_set_title(indicator, tooltip.c_str());
  if (!tray_icon_file.empty()) ::unlink(tray_icon_file.c_str());
  tray_icon_file = tray_folder + "/" + icon_name + ".png";
}

Status GtkShell::Impl::apply_tray(const TrayState& state) {
  auto icon_name = write_tray_icon(state.icon_png);
  if (!icon_name) return Status::failure(icon_name.error());
  if (!indicator) {
    watch_tray_host();
    make_indicator(state.id, icon_name.value());
  }
  show_look(icon_name.value(), state.tooltip);
  app_indicator_set_label(indicator, state.title.c_str(), "");
  app_indicator_set_menu(indicator, GTK_MENU(make_tray_menu(state)));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray = state;
  return Status::success();
}

void GtkShell::Impl::make_indicator(const std::string& id, const std::string& icon_name) {
  tray_connected = false;
  told_tray_wait = false;
  registrations_before_indicator = tray_registrations->load();
  indicator =
      app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_folder.c_str());
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), this);
  // Ours becomes a toggle reference. The library takes one of its own while
  // it makes the indicator, so it starts shared; the toggle tells when the
  // library lets go (at once, if it took none).
  indicator_shared = true;
  g_object_add_toggle_ref(G_OBJECT(indicator), &Impl::on_indicator_toggle, this);
  g_object_unref(indicator);
}

void GtkShell::Impl::on_indicator_toggle(gpointer data, GObject*, gboolean is_last_ref) {
  static_cast<Impl*>(data)->indicator_shared = is_last_ref == FALSE;
}

void GtkShell::Impl::drop_indicator() {
  g_signal_handlers_disconnect_by_data(indicator, this);
  g_object_run_dispose(G_OBJECT(indicator));
  g_object_remove_toggle_ref(G_OBJECT(indicator), &Impl::on_indicator_toggle, this);
  indicator = nullptr;
}

// A registration sent since the indicator was made, with the library still
// holding the indicator, is one whose answer has not come back yet (or
// whose completion has not run): the library lets go at its end, whatever
// the answer, and GDBus ends a call that is never answered by itself.
bool GtkShell::Impl::registration_under_way() const {
  return indicator_shared && tray_registrations->load() != registrations_before_indicator;
}

// Without a session bus there is no tray host to reach; the indicator then
// falls back as it does on its own.
void GtkShell::Impl::watch_tray_host() {
  if (!session_bus) session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session_bus || tray_host_watch) return;
  // The filter runs on the bus's thread and may outlive its removal for a
  // moment: it owns a share of the count.
  tray_registration_filter = g_dbus_connection_add_filter(
      session_bus, count_registrations, new RegistrationCount(tray_registrations), forget_count);
  tray_host_watch =
      g_bus_watch_name_on_connection(session_bus, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_tray_host_appeared, on_tray_host_vanished, this, nullptr);
}

void GtkShell::Impl::arm_tray_check() {
  disarm_tray_check();
  tray_check = g_timeout_add_seconds(kTrayCheckSeconds, &Impl::check_tray, this);
}

void GtkShell::Impl::disarm_tray_check() {
  if (tray_check) g_source_remove(tray_check);
  tray_check = 0;
}

gboolean GtkShell::Impl::check_tray(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->tray_check = 0;
  if (impl->tray_connected || !impl->tray || !impl->indicator) return G_SOURCE_REMOVE;
  if (impl->registration_under_way()) {
    // A busy host answers late; its answer is awaited, not raced.
    if (!std::exchange(impl->told_tray_wait, true)) {
      std::fprintf(stderr,
                   "tray: the tray host has not answered the icon's registration yet; it waits "
                   "for the answer\n");
    }
    impl->arm_tray_check();
    return G_SOURCE_REMOVE;
  }
  if (impl->tray_offers >= kTrayOffers) {
    std::fprintf(stderr,
                 "tray: the tray host did not take the icon; it waits for the host to "
                 "start again\n");
    return G_SOURCE_REMOVE;
  }
  ++impl->tray_offers;
  std::fprintf(stderr, "tray: the tray host has not taken the icon; offering it again\n");
  // Its handlers go first so the application hears of no change. An
  // indicator caught by the race told in gtk_shell_impl.h keeps a reference
  // it took for the proxy it never got, so letting go would leave its item
  // and menu on the bus, where the next one could not go: it is disposed
  // outright. No call of its own is under way (that was checked above), so
  // nothing runs on it afterwards.
  impl->drop_indicator();
  const TrayState state = *impl->tray;
  if (impl->apply_tray(state)) impl->arm_tray_check();
  return G_SOURCE_REMOVE;
}

GtkWidget* GtkShell::Impl::make_tray_menu(const TrayState& state) {
  if (!tray_accels) tray_accels = gtk_accel_group_new();
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), tray_accels);
  tray_items.clear();
  building_menu = true;
  for (const auto& entry : state.menu) {
    GtkWidget* item = make_menu_item(entry);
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
  return menu;
}

Status GtkShell::Impl::apply_tray_item(const std::string& id, const std::string& text,
                                       bool enabled) {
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

Status GtkShell::Impl::apply_tray_look(const std::string& icon_png, const std::string& tooltip) {
  if (!tray || !indicator) return Status::failure("There is no tray icon.");
  auto icon_name = write_tray_icon(icon_png);
  if (!icon_name) return Status::failure(icon_name.error());
  show_look(icon_name.value(), tooltip);
  tray->icon_png = icon_png;
  tray->tooltip = tooltip;
  return Status::success();
}

void GtkShell::Impl::on_key(const char* keystring, void* data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->handlers.on_shortcut) impl->handlers.on_shortcut(*impl->shell, keystring);
}

// --- GtkShell's tray and shortcut calls -------------------------------------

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

}  // namespace harlowmere::platform
