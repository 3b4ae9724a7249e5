/*
 * HeadlessShell plays a desktop window shell without a display, keeping windows, pages, the tray
 * and shortcuts as plain records. Each change to the main-thread records (windows_, pages_of_,
 * tray_, tray_host_, shortcuts_) runs as a task on queue_, through on_main, with_window,
 * read_on_main or post. Settings that other threads may write (router, monitors, taken shortcuts,
 * observers, recorded events) sit behind records_mutex_. A page starts when its window first shows
 * and loads then or on finish_page_load(); loading releases queued when_page_loaded callbacks as
 * posted tasks.
 */
#include "shell/headless_shell.h"

#include <cstdio>
#include <utility>

namespace harlowmere::platform {

namespace {

// Shared failure for each call that looks up a label and misses.
Status no_window(const std::string& label) {
  return Status::failure("There is no window \"" + label + "\".");
}

}  // namespace

HeadlessShell::HeadlessShell(std::set<std::string> pages) : pages_(std::move(pages)) {}

HeadlessShell::~HeadlessShell() = default;

bool HeadlessShell::on_main_thread() const { return queue_.on_main_thread(); }

int HeadlessShell::run(RunHandlers handlers) {
  handlers_ = std::move(handlers);
  queue_.start();
  if (handlers_.setup) {
    // The unqualified exit here is the member HeadlessShell::exit, not the C library's, so a
    // failed setup prints its error and asks the queue to end with code 1 rather than ending the
    // process.
    if (auto ready = handlers_.setup(*this); !ready) {
      std::fprintf(stderr, "%s\n", ready.error().c_str());
      exit(1);
    }
  }
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::ready);
  queue_.run_until_exit();
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::exiting);
  return queue_.end();
}

void HeadlessShell::exit(int code) { (void)queue_.request_exit(code); }

void HeadlessShell::post(std::function<void()> task) { queue_.post(std::move(task)); }

Status HeadlessShell::on_main(std::function<Status()> fn) { return queue_.on_main(std::move(fn)); }

template <typename T>
std::optional<T> HeadlessShell::read_on_main(std::function<T()> fn) {
  return queue_.read_on_main<T>(std::move(fn));
}

void HeadlessShell::request_reopen() {
  // Posted so the reopen event reaches the handler on the main thread, in order with other queued
  // work.
  post([this] {
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::reopen);
  });
}

void HeadlessShell::request_close(const std::string& label) {
  // The label is copied because the task runs later; by then the window may be gone, hence the
  // check.
  post([this, label] {
    if (!windows_.contains(label)) return;
    // With no handler the close is allowed. Erasing the page record also drops its pending waiters
    // without running them.
    bool allow = !handlers_.on_close_requested || handlers_.on_close_requested(*this, label);
    if (allow) {
      windows_.erase(label);
      pages_of_.erase(label);
    }
  });
}

Status HeadlessShell::create_window(const WindowSpec& spec) {
  return on_main([&] {
    // Labels are unique; an empty pages_ set accepts any page.
    if (windows_.contains(spec.label)) {
      return Status::failure("A window labelled \"" + spec.label + "\" already exists.");
    }
    if (!pages_.empty() && !pages_.contains(spec.page)) {
      return Status::failure("The page \"" + spec.page + "\" is not part of Harlowmere Local.");
    }
    WindowInfo info;
    info.label = spec.label;
    info.title = spec.title;
    info.visible = spec.visible;
    // A hidden window never starts focused.
    info.focused = spec.visible && spec.focused;
    info.width = spec.width;
    info.height = spec.height;
    // An unset position becomes 0.
    info.x = spec.x ? static_cast<int>(*spec.x) : 0;
    info.y = spec.y ? static_cast<int>(*spec.y) : 0;
    // At most one window is focused, so focusing the new one clears the flag on every other.
    if (info.focused) {
      for (auto& [_, other] : windows_) other.focused = false;
    }
    windows_[spec.label] = info;
    pages_of_[spec.label] = Page{};
    // A hidden window's page starts only on its first show().
    if (spec.visible) start_page(spec.label);
    return Status::success();
  });
}

Status HeadlessShell::destroy_window(const std::string& label) {
  return on_main([&] {
    // The page record is erased even when no window has the label, which is harmless.
    pages_of_.erase(label);
    return windows_.erase(label) ? Status::success() : no_window(label);
  });
}

std::vector<WindowInfo> HeadlessShell::windows() {
  auto all = read_on_main<std::vector<WindowInfo>>([this] {
    std::vector<WindowInfo> out;
    // std::map keeps the result in label order.
    for (const auto& [_, info] : windows_) out.push_back(info);
    return out;
  });
  return all.value_or(std::vector<WindowInfo>{});
}

std::optional<WindowInfo> HeadlessShell::window(const std::string& label) {
  auto found = read_on_main<std::optional<WindowInfo>>([&]() -> std::optional<WindowInfo> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  });
  // The outer optional is empty when reading on the main thread fails, the inner when the label is
  // unknown; both become nullopt.
  return found.value_or(std::nullopt);
}

Status HeadlessShell::with_window(const std::string& label,
                                  const std::function<void(WindowInfo&)>& change) {
  return on_main([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    change(it->second);
    return Status::success();
  });
}

Status HeadlessShell::show(const std::string& label) {
  return with_window(label, [this](WindowInfo& w) {
    w.visible = true;
    // start_page acts once per page, so later shows after a hide don't restart it.
    start_page(w.label);
  });
}

Status HeadlessShell::hide(const std::string& label) {
  return with_window(label, [](WindowInfo& w) {
    w.visible = false;
    w.focused = false;
  });
}

Status HeadlessShell::unminimize(const std::string& label) {
  return with_window(label, [](WindowInfo& w) { w.minimized = false; });
}

Status HeadlessShell::focus(const std::string& label) {
  return on_main([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    for (auto& [_, other] : windows_) other.focused = false;
    // Every focus is cleared first; a hidden window then stays unfocused, leaving no window
    // focused while still reporting success.
    it->second.focused = it->second.visible;
    return Status::success();
  });
}

Status HeadlessShell::when_page_loaded(const std::string& label, std::function<void()> loaded) {
  return on_main([&] {
    auto it = pages_of_.find(label);
    if (it == pages_of_.end()) return no_window(label);
    if (it->second.loaded) {
      // Already loaded: posted rather than called inline, so the callback runs after the current
      // task, as a waiter would.
      post(std::move(loaded));
    } else {
      it->second.waiters.push_back(std::move(loaded));
    }
    return Status::success();
  });
}

void HeadlessShell::start_page(const std::string& label) {
  // pages_load_ is read under the mutex because set_pages_load() may be called from any thread.
  auto it = pages_of_.find(label);
  if (it == pages_of_.end() || it->second.started) return;
  it->second.started = true;
  bool by_themselves = false;
  {
    std::lock_guard lock(records_mutex_);
    by_themselves = pages_load_;
  }
  if (by_themselves) page_loaded(label);
}

void HeadlessShell::page_loaded(const std::string& label) {
  auto it = pages_of_.find(label);
  // Loading happens once; a page need not have started. std::exchange empties the waiter list
  // before the callbacks are posted.
  if (it == pages_of_.end() || it->second.loaded) return;
  it->second.loaded = true;
  for (auto& waiter : std::exchange(it->second.waiters, {})) post(std::move(waiter));
}

void HeadlessShell::set_pages_load(bool by_themselves) {
  std::lock_guard lock(records_mutex_);
  pages_load_ = by_themselves;
}

void HeadlessShell::finish_page_load(const std::string& label) {
  // Posted because pages_of_ is main-thread only; an unknown label does nothing.
  post([this, label] { page_loaded(label); });
}

Status HeadlessShell::set_size(const std::string& label, double width, double height) {
  return with_window(label, [&](WindowInfo& w) {
    w.width = width;
    w.height = height;
  });
}

Status HeadlessShell::set_position(const std::string& label, int x, int y) {
  return with_window(label, [&](WindowInfo& w) {
    w.x = x;
    w.y = y;
  });
}

Status HeadlessShell::set_click_through(const std::string& label, bool on) {
  return with_window(label, [&](WindowInfo& w) { w.click_through = on; });
}

std::optional<MonitorInfo> HeadlessShell::primary_monitor() {
  std::lock_guard lock(records_mutex_);
  // The first monitor counts as the primary one.
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

std::optional<MonitorInfo> HeadlessShell::current_monitor(const std::string& label) {
  // Every existing window is taken to be on the primary monitor.
  if (!window(label)) return std::nullopt;
  return primary_monitor();
}

std::optional<PixelSize> HeadlessShell::outer_size(const std::string& label) {
  auto info = window(label);
  if (!info) return std::nullopt;
  // With no monitors the default MonitorInfo scale is used. For example, width 801 at scale 1.5
  // gives 1201.5, truncated to 1201.
  const double scale = primary_monitor().value_or(MonitorInfo{}).scale;
  return PixelSize{static_cast<int>(info->width * scale), static_cast<int>(info->height * scale)};
}

void HeadlessShell::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(records_mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessShell::set_ipc_router(std::shared_ptr<IpcRouter> router) {
  std::lock_guard lock(records_mutex_);
  router_ = std::move(router);
}

void HeadlessShell::emit(const std::string& event, const nlohmann::json& payload,
                         const std::optional<std::string>& label) {
  // Fire and forget, in order with the other main-thread work.
  auto deliver = [this, event, payload, label] {
    std::vector<PageEvent> delivered;
    for (const auto& [window, _] : windows_) {
      // With a label, only that window gets the event; an unknown label records nothing.
      if (!label || *label == window) delivered.push_back({event, window, payload});
    }
    std::function<void(const PageEvent&)> observer;
    {
      std::lock_guard lock(records_mutex_);
      events_.insert(events_.end(), delivered.begin(), delivered.end());
      // The observer is copied under the lock and called after it is released. An observer can
      // therefore call events() or other locked members without deadlocking on the non-recursive
      // mutex.
      observer = on_event_;
    }
    if (observer) {
      for (const auto& e : delivered) observer(e);
    }
  };
  // Before the queue starts, or on the main thread, delivery happens inline; otherwise it is
  // posted.
  if (queue_.not_started() || on_main_thread()) {
    deliver();
  } else {
    post(std::move(deliver));
  }
}

void HeadlessShell::send_channel(const ChannelRef& channel, std::string bytes) {
  auto deliver = [this, channel, bytes = std::move(bytes)] {
    // Bytes for a window that doesn't exist are dropped without a record.
    if (!windows_.contains(channel.window)) return;
    ChannelBytes message{channel, bytes};
    std::function<void(const ChannelBytes&)> observer;
    {
      std::lock_guard lock(records_mutex_);
      channel_.push_back(message);
      observer = on_channel_;
    }
    if (observer) observer(message);
  };
  if (on_main_thread()) {
    deliver();
  } else {
    post(std::move(deliver));
  }
}

Status HeadlessShell::set_tray(const TrayState& tray) {
  return on_main([&] {
    // Only the first tray reports a present host; later calls replace the whole state silently.
    const bool first = !tray_;
    tray_ = tray;
    if (first && tray_host_) report_tray_host(true);
    return Status::success();
  });
}

void HeadlessShell::report_tray_host(bool shown) {
  // Posted, as a desktop's host answers later: never inside the caller's own
  // set_tray().
  post([this, shown] {
    if (handlers_.on_tray_host) handlers_.on_tray_host(*this, shown);
  });
}

void HeadlessShell::set_tray_host(bool present) {
  auto change = [this, present] {
    // Repeating the current value reports nothing, and nothing is reported before any tray exists.
    if (tray_host_ == present) return;
    tray_host_ = present;
    if (tray_) report_tray_host(present);
  };
  // Before the queue starts the flag is set directly and no report is made.
  if (queue_.not_started()) {
    tray_host_ = present;
    return;
  }
  post(change);
}

Status HeadlessShell::set_tray_item(const std::string& id, const std::string& text, bool enabled) {
  return on_main([&] {
    if (tray_) {
      for (auto& item : tray_->menu) {
        // Separators are skipped even when their id matches. Having no tray fails with the same
        // text as a missing item.
        if (item.id == id && !item.separator()) {
          item.text = text;
          item.enabled = enabled;
          return Status::success();
        }
      }
    }
    return Status::failure("The tray menu has no item \"" + id + "\".");
  });
}

Status HeadlessShell::set_tray_look(const std::string& icon_png, const std::string& tooltip) {
  return on_main([&] {
    if (!tray_) return Status::failure("There is no tray icon.");
    tray_->icon_png = icon_png;
    tray_->tooltip = tooltip;
    return Status::success();
  });
}

std::optional<TrayState> HeadlessShell::tray() {
  return read_on_main<std::optional<TrayState>>([this] { return tray_; }).value_or(std::nullopt);
}

Status HeadlessShell::register_shortcut(const std::string& accelerator) {
  {
    std::lock_guard lock(records_mutex_);
    // The taken set is checked before any main-thread work. Registering the same accelerator twice
    // succeeds, since shortcuts_ is a set.
    if (taken_.contains(accelerator)) {
      return Status::failure("The shortcut " + accelerator +
                             " is taken by another program; free it there and try again.");
    }
  }
  return on_main([&] {
    shortcuts_.insert(accelerator);
    return Status::success();
  });
}

void HeadlessShell::unregister_shortcut(const std::string& accelerator) {
  (void)on_main([&] {
    shortcuts_.erase(accelerator);
    return Status::success();
  });
}

std::vector<std::string> HeadlessShell::shortcuts() {
  auto all = read_on_main<std::vector<std::string>>(
      [this] { return std::vector<std::string>(shortcuts_.begin(), shortcuts_.end()); });
  return all.value_or(std::vector<std::string>{});
}

void HeadlessShell::invoke_from_page(const std::string& label, const std::string& command,
                                     nlohmann::json args, IpcCall::Deliver done, std::string caller,
                                     std::function<bool()> wanted) {
  std::shared_ptr<IpcRouter> router;
  {
    std::lock_guard lock(records_mutex_);
    // The router is copied under the lock and used outside it, so submit() can take its time
    // without holding the mutex.
    router = router_;
  }
  if (!router) {
    // With no router, done runs at once on the calling thread.
    done(IpcAnswer::failure(no_command_text(command)));
    return;
  }
  router->submit(IpcCall(command, std::move(args), label, std::move(done), std::move(caller),
                         std::move(wanted)));
}

void HeadlessShell::set_page_observer(std::function<void(const PageEvent&)> on_event,
                                      std::function<void(const ChannelBytes&)> on_channel) {
  std::lock_guard lock(records_mutex_);
  // emit and send_channel copy these when they deliver, so a replacement takes effect from the
  // next delivery.
  on_event_ = std::move(on_event);
  on_channel_ = std::move(on_channel);
}

// Runs where no display is: the terminal, told already, is all there is.
void HeadlessShell::alert(const std::string&) {}

std::vector<PageEvent> HeadlessShell::events() {
  // Returns a copy, so callers may read it while new events arrive.
  std::lock_guard lock(records_mutex_);
  return events_;
}

std::vector<ChannelBytes> HeadlessShell::channel_messages() {
  std::lock_guard lock(records_mutex_);
  return channel_;
}

void HeadlessShell::set_taken_shortcuts(std::set<std::string> taken) {
  std::lock_guard lock(records_mutex_);
  taken_ = std::move(taken);
}

void HeadlessShell::press_shortcut(const std::string& accelerator) {
  post([this, accelerator] {
    // Checked when the task runs, so unregistering before then cancels the press.
    if (shortcuts_.contains(accelerator) && handlers_.on_shortcut) {
      handlers_.on_shortcut(*this, accelerator);
    }
  });
}

void HeadlessShell::click_menu_item(const std::string& item_id) {
  post([this, item_id] {
    if (!tray_ || !handlers_.on_menu_item) return;
    for (auto& item : tray_->menu) {
      // Disabled items never match, so a later enabled item with the same id can still be clicked.
      // Only items with a mark value have it flipped.
      if (item.id == item_id && item.enabled) {
        // As a desktop menu does, the mark turns before the handler runs.
        if (item.checked) item.checked = !*item.checked;
        handlers_.on_menu_item(*this, item_id);
        return;
      }
    }
  });
}

}  // namespace harlowmere::platform
