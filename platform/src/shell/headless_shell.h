#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/main_thread_queue.h"
#include "shell/window_shell.h"

namespace harlowmere::platform {

// What a page would have received: an event, or bytes on a channel.
struct PageEvent {
  std::string event;
  std::string window;
  nlohmann::json payload;
};
struct ChannelBytes {
  ChannelRef channel;
  std::string bytes;
};

// A window shell without a display: a real main-thread queue, windows,
// tray and shortcuts as records, and pages played by whoever calls
// invoke_from_page (tests, the control socket). Used by the unit tests and
// wherever the program runs without a display.
class HeadlessShell final : public WindowShell {
 public:
  // `pages`: the embedded pages that windows may show; empty accepts any.
  explicit HeadlessShell(std::set<std::string> pages = {});
  ~HeadlessShell() override;

  int run(RunHandlers handlers) override;
  void exit(int code) override;
  void post(std::function<void()> task) override;
  void request_reopen() override;
  void request_close(const std::string& label) override;

  Status create_window(const WindowSpec& spec) override;
  Status destroy_window(const std::string& label) override;
  std::vector<WindowInfo> windows() override;
  std::optional<WindowInfo> window(const std::string& label) override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status focus(const std::string& label) override;
  Status when_page_loaded(const std::string& label, std::function<void()> loaded) override;
  Status set_size(const std::string& label, double width, double height) override;
  Status set_position(const std::string& label, int x, int y) override;
  Status set_click_through(const std::string& label, bool on) override;
  std::optional<MonitorInfo> current_monitor(const std::string& label) override;
  std::optional<MonitorInfo> primary_monitor() override;
  std::optional<PixelSize> outer_size(const std::string& label) override;

  void set_ipc_router(std::shared_ptr<IpcRouter> router) override;
  void emit(const std::string& event, const nlohmann::json& payload,
            const std::optional<std::string>& label = std::nullopt) override;
  void send_channel(const ChannelRef& channel, std::string bytes) override;

  Status set_tray(const TrayState& tray) override;
  std::optional<TrayState> tray() override;
  Status set_tray_item(const std::string& id, const std::string& text, bool enabled) override;
  Status set_tray_look(const std::string& icon_png, const std::string& tooltip) override;
  Status register_shortcut(const std::string& accelerator) override;
  void unregister_shortcut(const std::string& accelerator) override;
  std::vector<std::string> shortcuts() override;
  void alert(const std::string& sentence) override;

  // --- The page side and the records --------------------------------------

  // A call from the page of the window labelled `label`, as its bridge makes
  // it; `done` gets the answer on whichever thread answers. The window need
  // not be open: the permission check goes by the label alone, so a test can
  // play any window's page. `caller` and `wanted` are the call's (IpcCall).
  void invoke_from_page(const std::string& label, const std::string& command, nlohmann::json args,
                        IpcCall::Deliver done, std::string caller = {},
                        std::function<bool()> wanted = {});

  // Called (on the emitting thread) for every event a page receives and
  // every channel message; set before run().
  void set_page_observer(std::function<void(const PageEvent&)> on_event,
                         std::function<void(const ChannelBytes&)> on_channel);

  std::vector<PageEvent> events();
  std::vector<ChannelBytes> channel_messages();
  // Shortcuts that another program holds: registering them fails.
  void set_taken_shortcuts(std::set<std::string> taken);
  // The displays, the first one the main display; every window is on it and
  // its outer size is its inner size times the scale. None by default.
  void set_monitors(std::vector<MonitorInfo> monitors);
  // Presses a registered shortcut (the handler runs on the main thread).
  void press_shortcut(const std::string& accelerator);
  // Clicks an enabled item of the tray menu (the handler runs on the main
  // thread); nothing happens without a tray or such an item.
  void click_menu_item(const std::string& item_id);
  // Whether a tray host shows the tray icon; true unless told otherwise.
  // With a tray, a change is reported to on_tray_host; the first set_tray()
  // reports a host that is there.
  void set_tray_host(bool present);
  // Whether a window's page loads by itself as the window first shows (true
  // unless told otherwise); when false it loads only by finish_page_load().
  void set_pages_load(bool by_themselves);
  // The page of the window labelled `label` has loaded, whether or not it
  // started; nothing without the window.
  void finish_page_load(const std::string& label);
  bool on_main_thread() const;

 private:
  // Runs `fn` on the main thread and gives its result (at once before
  // run()); fails when the loop has ended.
  Status on_main(std::function<Status()> fn);
  template <typename T>
  std::optional<T> read_on_main(std::function<T()> fn);
  Status with_window(const std::string& label, const std::function<void(WindowInfo&)>& change);
  // Main thread.
  void report_tray_host(bool shown);
  void start_page(const std::string& label);
  void page_loaded(const std::string& label);

  struct Page {
    bool started = false;
    bool loaded = false;
    std::vector<std::function<void()>> waiters;
  };

  std::set<std::string> pages_;
  // Set by run() before the queue starts; read on the main thread.
  RunHandlers handlers_;

  MainThreadQueue queue_;

  // Main thread only (records that tests read go through read_on_main).
  std::map<std::string, WindowInfo> windows_;
  std::map<std::string, Page> pages_of_;
  std::optional<TrayState> tray_;
  bool tray_host_ = true;
  std::set<std::string> shortcuts_;

  // Guards the router and the records below.
  std::mutex records_mutex_;
  std::shared_ptr<IpcRouter> router_;
  std::set<std::string> taken_;
  std::vector<MonitorInfo> monitors_;
  bool pages_load_ = true;
  std::vector<PageEvent> events_;
  std::vector<ChannelBytes> channel_;
  std::function<void(const PageEvent&)> on_event_;
  std::function<void(const ChannelBytes&)> on_channel_;
};

}  // namespace harlowmere::platform
