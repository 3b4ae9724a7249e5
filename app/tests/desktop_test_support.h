#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/png_encoder.h"
#include "commands/commands.h"
#include "manual_background.h"
#include "net/runtime.h"
#include "shell/headless_shell.h"
#include "startup/app_handle.h"
#include "startup/setup_app.h"
#include "startup/shell_app.h"
#include "temp_folder.h"
#include "tray/menu_place.h"
#include "tray/tray_icon.h"
#include "tray/tray_menu.h"
#include "windows/overlay_window.h"

namespace harlowmere::app::testing {

using engine::EngineKind;
using engine::EngineRun;

// Engines as the tests script them, with a record of what was asked.
struct FakeEngines {
  std::mutex mutex;
  std::map<EngineKind, EngineRun> runs;
  std::set<std::uint16_t> answering;
  std::set<EngineKind> installed;
  std::map<EngineKind, std::string> start_errors;
  std::vector<std::string> calls;
  std::vector<std::string> voz_engines;
  // Called (on the starting thread) at each start, before it is recorded.
  std::function<void(EngineKind)> on_start;

  void record(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Waits up to 5 s for `call` to be recorded.
  bool await(const std::string& call) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& c : recorded()) {
        if (c == call) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static EngineChecks checks(const std::shared_ptr<FakeEngines>& fake) {
    EngineChecks out;
    out.installed = [fake](EngineKind kind) {
      std::lock_guard lock(fake->mutex);
      return fake->installed.contains(kind);
    };
    out.voz_engines = [fake] {
      std::lock_guard lock(fake->mutex);
      return fake->voz_engines;
    };
    out.start = [fake](EngineKind kind) -> base::Status {
      if (fake->on_start) fake->on_start(kind);
      fake->record("start " + std::string(engine_log_prefix(kind)));
      std::lock_guard lock(fake->mutex);
      if (auto error = fake->start_errors.find(kind); error != fake->start_errors.end()) {
        return base::Status::failure(error->second);
      }
      fake->runs[kind] = EngineRun::starting;
      return base::Status::success();
    };
    out.stop = [fake](EngineKind kind) {
      fake->record("stop " + std::string(engine_log_prefix(kind)));
      std::lock_guard lock(fake->mutex);
      fake->runs[kind] = EngineRun::stopped;
    };
    out.state = [fake](EngineKind kind) {
      std::lock_guard lock(fake->mutex);
      auto run = fake->runs.find(kind);
      return run == fake->runs.end() ? EngineRun::stopped : run->second;
    };
    out.port_in_use = [fake](std::uint16_t port) {
      std::lock_guard lock(fake->mutex);
      return fake->answering.contains(port);
    };
    return out;
  }
};

inline std::string test_icon_png() {
  platform::Pixels image{16, 16, std::string(16 * 16 * 4, static_cast<char>(200))};
  return encode_png(image).value();
}

// The program's start-up on the headless shell: a hidden panel, the setup
// hook with scripted engines, real local services on a port of their own,
// and a fake clock for the background. start() and finish() may run more
// than once per test (a second start of the program).
class DesktopTest : public ::testing::Test {
 protected:
  void TearDown() override { finish(); }

  void start(std::map<std::string, std::string> vars = {}) {
    if (!vars.contains("HARLOWMERE_DATA_DIR")) vars["HARLOWMERE_DATA_DIR"] = data_folder().string();
    vars["HARLOWMERE_PORT"] = "0";
    env_ = std::make_unique<base::Environment>(base::Environment::from_map(vars));
    const std::filesystem::path folder = *env_->get("HARLOWMERE_DATA_DIR");
    backend_ = make_backend(folder, *env_);
    shell_ = std::make_unique<platform::HeadlessShell>();
    shell_->set_taken_shortcuts(taken_);
    shell_->set_monitors(monitors_);
    shell_->set_tray_host(tray_host_);
    shell_->set_pages_load(pages_load_);
    background_ = std::make_shared<ManualBackground>();
    app_ = std::make_shared<AppHandle>();
    app_->shell = shell_.get();
    app_->backend = backend_;
    app_->capture = capture_;
    app_->runtime = &runtime_;
    app_->env = env_.get();
    app_->data_folder = folder;
    app_->window_icon_png = test_icon_png();
    app_->background = background_;
    app_->engines = FakeEngines::checks(engines_);
    app_->stop_overlay_capture = [this] { engines_->record("stop overlay capture"); };

    dispatcher_ = std::make_unique<CommandDispatcher>(app_);

    platform::WindowSpec panel;
    panel.label = "panel";
    panel.page = "index.html";
    panel.visible = false;
    ASSERT_TRUE(shell_->create_window(panel));

    platform::RunHandlers handlers;
    handlers.setup = [this](platform::WindowShell&) { return setup_app(*app_); };
    handlers.on_close_requested = [this](platform::WindowShell&, const std::string& label) {
      return on_window_close(*app_, label);
    };
    handlers.on_shortcut = [this](platform::WindowShell&, const std::string& accelerator) {
      on_global_shortcut(*app_, accelerator);
    };
    handlers.on_menu_item = [this](platform::WindowShell&, const std::string& id) {
      on_menu_event(*app_, id);
    };
    handlers.on_tray_host = [this](platform::WindowShell&, bool shown) {
      on_tray_host(*app_, shown);
    };
    auto ready = std::make_shared<std::promise<void>>();
    handlers.on_run_event = [ready](platform::WindowShell&, platform::RunEvent event) {
      if (event == platform::RunEvent::ready) ready->set_value();
    };
    exit_code_ = std::async(std::launch::async, [this, handlers] { return shell_->run(handlers); });
    ASSERT_EQ(ready->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  // Ends the loop (unless it ended), stops the background and the services.
  void finish() {
    if (!shell_) return;
    shell_->exit(0);
    if (exit_code_.valid()) exit_code_.get();
    background_->stop();
    if (auto handle = backend_->services.services.take()) {
      handle->shutdown();
      handle->wait(std::chrono::seconds(5));
    }
    dispatcher_.reset();
    shell_.reset();
  }

  // Runs a command as a page of `window` would, and gives its answer.
  platform::IpcAnswer invoke(const std::string& window, const std::string& command,
                             nlohmann::json args = nlohmann::json::object()) {
    std::promise<platform::IpcAnswer> answer;
    auto future = answer.get_future();
    dispatcher_->invoke(
        platform::IpcCall(command, std::move(args), window,
                          [&answer](platform::IpcAnswer a) { answer.set_value(std::move(a)); }));
    return future.get();
  }

  std::optional<platform::TrayMenuItem> item(const std::string& id) {
    auto tray = shell_->tray();
    if (!tray) return std::nullopt;
    for (const auto& entry : tray->menu) {
      if (entry.id == id) return entry;
    }
    return std::nullopt;
  }

  // The events pages received, in order, after every earlier main-thread
  // task ran.
  std::vector<platform::PageEvent> events() {
    (void)shell_->windows();
    return shell_->events();
  }

  std::filesystem::path data_folder() const { return folder_.path() / "data"; }

  harlowmere::testing::TempFolder folder_;
  core::Runtime runtime_{2, 2};
  std::shared_ptr<FakeEngines> engines_ = std::make_shared<FakeEngines>();
  std::set<std::string> taken_;
  // The displays the shell reports; none unless a test gives some.
  std::vector<platform::MonitorInfo> monitors_;
  // Whether a tray host shows the icon from the start.
  bool tray_host_ = true;
  // Whether the windows' pages load as they show; else a test loads them.
  bool pages_load_ = true;
  std::shared_ptr<core::CaptureProvider> capture_;
  std::unique_ptr<base::Environment> env_;
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<platform::HeadlessShell> shell_;
  std::shared_ptr<ManualBackground> background_;
  std::shared_ptr<AppHandle> app_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::future<int> exit_code_;
};

}  // namespace harlowmere::app::testing
