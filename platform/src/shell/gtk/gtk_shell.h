#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "shell/assets.h"
#include "shell/permissions.h"
#include "shell/window_shell.h"

namespace harlowmere::platform {

// The window shell on an X11 desktop: GTK3 windows with WebKitGTK 4.1 views,
// pages served from the embedded asset table on harlowmere://localhost, the
// page bridge through script messages with replies, an Ayatana AppIndicator
// tray and keybinder shortcuts. This adapter is the only code that calls GTK
// or WebKit; it does so on the main thread only.
class GtkShell final : public WindowShell {
 public:
  struct Options {
    // The pages and the files they load; served decompressed.
    std::span<const PackedAsset> assets;
    // The Content-Security-Policy header of every served file.
    std::string content_security_policy;
    // Which operations of the page bridge each window may use.
    std::shared_ptr<const PermissionSet> permissions;
    // WebKit's data and cache live in "webkit/" under it; the tray's icon
    // files in a private folder beside them.
    std::filesystem::path data_folder;
    // PNG bytes of the default window icon; empty: none.
    std::string window_icon_png;
  };

  // Opens the X11 display named by DISPLAY and readies WebKit; fails with the
  // reason when the display cannot be opened. Call once per process, on the
  // thread that will call run().
  static base::Result<std::unique_ptr<GtkShell>> open(Options options);

  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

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

  // Runs `body` as the body of an async function in the page of window
  // `label` and answers its JSON value (null for undefined), or why it
  // failed. `done` is called once, on the main thread, or on the caller's
  // thread when the shell has stopped. A script whose `wanted` says no when
  // its turn on the main thread comes (its caller has gone) is not run. For
  // the automation socket of tests.
  void run_script(const std::string& label, std::string body,
                  std::function<void(base::Result<nlohmann::json>)> done,
                  std::function<bool()> wanted = {});

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harlowmere::platform
