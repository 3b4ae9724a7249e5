/*
 * Builds the tray's starting menu and state, and sends each menu click, by item id, to the code
 * that handles it. The open, setup, subtitles and quit items act at once on the calling thread.
 * "lan" reads back the check mark the shell now shows and restarts the services with it. The two
 * engine items each start a detached thread that toggles their engine. The ids written in
 * tray_menu_items are the same strings that on_menu_event, lan_checked and the status refresher in
 * tray_status.cpp compare against, so renaming one means changing every use.
 */
#include "tray/tray_menu.h"

#include <cstdio>
#include <thread>

#include "commands/open_site.h"
#include "startup/shell_app.h"
#include "windows/overlay_window.h"

namespace harlowmere::app {

using engine::EngineKind;
using engine::EngineRun;

std::vector<platform::TrayMenuItem> tray_menu_items() {
  using Item = platform::TrayMenuItem;
  // A default-constructed item is reused for all three separators.
  const Item separator{};
  // Only "lan" sets the fourth value, which makes it the one check item and starts it unchecked;
  // the status item is created disabled, so it only shows text.
  return {
      Item{"status", "Harlowmere Local", false, std::nullopt, ""},
      separator,
      Item{"open", "Open Harlowmere", true, std::nullopt, ""},
      Item{"setup", "Harlowmere Local - Setup and Checks...", true, std::nullopt,
           std::string(kHotKeyText)},
      Item{"subtitles", "Subtitles on screen", true, std::nullopt, ""},
      Item{"lan", "Let phones on my network follow", true, false, ""},
      separator,
      Item{"engine", "Start the speech engine", true, std::nullopt, ""},
      Item{"voz", "Start Vaz + Iru", true, std::nullopt, ""},
      separator,
      Item{"quit", "Quit Harlowmere Local", true, std::nullopt, ""},
  };
}

platform::TrayState tray_state() {
  platform::TrayState tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu = tray_menu_items();
  return tray;
}

namespace {

// Any state other than stopped, including starting, is treated as running and stopped; only a
// failed start is logged, with the engine's log prefix, and the result of stop is not read.
void toggle(const EngineChecks& engines, EngineKind kind) {
  if (engines.state(kind) != EngineRun::stopped) {
    engines.stop(kind);
    return;
  }
  if (auto started = engines.start(kind); !started) {
    std::fprintf(stderr, "%s: %s\n", std::string(engine_log_prefix(kind)).c_str(),
                 started.error().c_str());
  }
}

// The check state is read from the shell's current menu, not kept here; no tray, no "lan" item or
// an unset check all give false.
bool lan_checked(platform::WindowShell& shell) {
  auto tray = shell.tray();
  if (!tray) return false;
  for (const auto& item : tray->menu) {
    if (item.id == "lan") return item.checked.value_or(false);
  }
  return false;
}

}  // namespace

void toggle_speech_engine(const EngineChecks& engines) { toggle(engines, EngineKind::speech); }

void toggle_voz_service(const EngineChecks& engines) { toggle(engines, EngineKind::voz); }

void on_menu_event(const AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    // The menu has no place for a sentence: the log keeps it.
    if (auto opened = open_site(app.backend->site); !opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    }
  } else if (item_id == "setup") {
    show_panel(*app.shell);
  } else if (item_id == "subtitles") {
    if (auto opened = open_overlay(app); !opened) {
      std::fprintf(stderr, "subtitles window: %s\n", opened.error().c_str());
    }
  } else if (item_id == "lan") {
    app.backend->services.lan.set(lan_checked(*app.shell));
    // On the main thread, as the menu's other work: start_services bounds
    // the old server's stop (its sockets are closed with 1001 and then
    // abandoned after a short limit), so a following phone cannot hang the
    // menu, the windows or the shortcuts.
    core::start_services(app.backend->services, services_options(app));
  } else if (item_id == "engine") {
    // The engine checks are copied into the thread, which is detached so the menu handler returns
    // without waiting for a start or stop.
    std::thread([engines = app.engines] { toggle_speech_engine(engines); }).detach();
  } else if (item_id == "voz") {
    std::thread([engines = app.engines] { toggle_voz_service(engines); }).detach();
  } else if (item_id == "quit") {
    app.shell->exit(0);
  }
}

}  // namespace harlowmere::app
