// gtk_shell_driver: the GTK shell driven by a test script. Reads one JSON
// request per line on standard input and writes one JSON line per answer and
// per event on standard output:
//   {"create": {"label", "x", "y", "width", "height", "background", "page",
//               "release_hidden_page_after_ms", ...}}
//   {"click_through": {"label", "on"}}    {"tray": {"id", "tooltip", "menu"}}
//   {"tray_item": {"id", "text", "enabled"}}  {"tray_look": {"tooltip", "dot"}}
//   {"shortcut": "<Ctrl><Alt>z"}           {"quit": true}
//   {"show": label}  {"hide": label}  {"when_loaded": label}
// Events: {"ready": true}, {"call": {"window", "command", "args"}},
// {"menu": id}, {"shortcut": accelerator}, {"tray_host": shown},
// {"page_loaded": label} (once per when_loaded).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "shell/gtk/gtk_shell.h"
#include "shell/ipc.h"
#include "startup/app_config.h"

namespace harlowmere::assets {
std::span<const platform::PackedAsset> bridge_test_pages();
}

namespace {

using namespace harlowmere;
using nlohmann::json;

// Keeps each JSON line whole when say is reached both from loop handlers and from the IPC router
// callback.
std::mutex out_mutex;

void say(const json& line) {
  std::lock_guard lock(out_mutex);
  // Flushing each line lets the script read it at once, since piped stdout is otherwise fully
  // buffered.
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

void answer(const base::Status& status) {
  // A success becomes {"ok":null}; a failure carries the status's error text.
  say(status ? json{{"ok", nullptr}} : json{{"error", status.error()}});
}

void handle(platform::WindowShell& shell, const json& request) {
  // Keys are tried in this order and the first one present wins, so a request holding both
  // "create" and "show" only creates. A line that failed to parse is a discarded value, not an
  // object, so no key is found and it ends in "unknown request".
  if (auto create = request.find("create"); create != request.end()) {
    platform::WindowSpec spec;
    // The label is the only required field: at throws when it is missing, while value falls back
    // to the defaults shown.
    spec.label = create->at("label");
    spec.page = create->value("page", "probe.html");
    // For label "a" with no title given, the title is "driver a".
    spec.title = create->value("title", "driver " + spec.label);
    spec.x = create->value("x", 0.0);
    spec.y = create->value("y", 0.0);
    spec.width = create->value("width", 300.0);
    spec.height = create->value("height", 200.0);
    spec.transparent = create->value("transparent", false);
    spec.decorations = create->value("decorations", true);
    spec.always_on_top = create->value("always_on_top", false);
    spec.all_workspaces = create->value("all_workspaces", false);
    spec.skip_taskbar = create->value("skip_taskbar", false);
    spec.focused = create->value("focused", true);
    spec.visible = create->value("visible", true);
    // Without the key, the spec keeps its own default release time.
    if (create->contains("release_hidden_page_after_ms")) {
      spec.release_hidden_page_after =
          std::chrono::milliseconds(create->at("release_hidden_page_after_ms").get<int>());
    }
    // For label "a" and no background, the page gets window.testConfig =
    // {"background":"white","label":"a"}; with keys in sorted order.
    spec.init_script =
        "window.testConfig = " +
        json{{"label", spec.label}, {"background", create->value("background", "white")}}.dump() +
        ";";
    answer(shell.create_window(spec));
  } else if (auto click = request.find("click_through"); click != request.end()) {
    answer(shell.set_click_through(click->at("label"), click->at("on")));
  } else if (auto tray = request.find("tray"); tray != request.end()) {
    platform::TrayState state;
    state.id = tray->value("id", "harlowmere-test");
    state.tooltip = tray->value("tooltip", "");
    state.title = tray->value("title", "");
    for (const auto& item : tray->value("menu", json::array())) {
      platform::TrayMenuItem entry;
      entry.id = item.value("id", "");
      entry.text = item.value("text", "");
      // Only an explicit "checked" sets the field, so an absent one leaves the item's default.
      if (item.contains("checked")) entry.checked = item["checked"].get<bool>();
      entry.accelerator = item.value("accelerator", "");
      state.menu.push_back(entry);
    }
    answer(shell.set_tray(state));
  } else if (auto change = request.find("tray_item"); change != request.end()) {
    answer(shell.set_tray_item(change->at("id"), change->at("text"), change->at("enabled")));
  } else if (auto look = request.find("tray_look"); look != request.end()) {
    // Only the tooltip is forwarded, with an empty first argument.
    answer(shell.set_tray_look("", look->at("tooltip")));
  } else if (auto accelerator = request.find("shortcut"); accelerator != request.end()) {
    answer(shell.register_shortcut(*accelerator));
  } else if (auto show = request.find("show"); show != request.end()) {
    answer(shell.show(*show));
  } else if (auto hide = request.find("hide"); hide != request.end()) {
    answer(shell.hide(*hide));
  } else if (auto loaded = request.find("when_loaded"); loaded != request.end()) {
    // The label is copied into the callback because the request is destroyed once handle returns,
    // long before the page may finish loading.
    const std::string label = *loaded;
    answer(shell.when_page_loaded(label, [label] { say({{"page_loaded", label}}); }));
  } else if (request.contains("quit")) {
    // Quit writes no answer line.
    shell.exit(0);
  } else {
    say({{"error", "unknown request"}});
  }
}

}  // namespace

int main() {
  const app::AppContext context = app::generate_context();
  const auto pages = assets::bridge_test_pages();
  auto opened =
      platform::GtkShell::open({.assets = pages,
                                .content_security_policy = app::content_security_policy(pages),
                                .permissions = context.permissions,
                                .data_folder = std::string(std::getenv("HOME")) + "/data",
                                .window_icon_png = context.window_icon_png});
  // Failing to open prints the error and exits with 1, before any "ready" line.
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  auto shell = std::move(opened).value();
  auto router =
      std::make_shared<platform::IpcRouter>(context.permissions, [](const platform::IpcCall& call) {
        say({{"call",
              {{"window", call.window()}, {"command", call.command()}, {"args", call.args()}}}});
        call.answer(json(nullptr));
        return true;
      });
  shell->set_ipc_router(router);

  platform::RunHandlers handlers;
  handlers.setup = [](platform::WindowShell&) {
    say({{"ready", true}});
    return base::Status::success();
  };
  handlers.on_menu_item = [](platform::WindowShell&, const std::string& id) {
    say({{"menu", id}});
  };
  handlers.on_shortcut = [](platform::WindowShell&, const std::string& accelerator) {
    say({{"shortcut", accelerator}});
  };
  handlers.on_tray_host = [](platform::WindowShell&, bool shown) { say({{"tray_host", shown}}); };
  // Detached: it may sit in a read when the loop ends.
  std::thread([&shell = *shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
      json request = json::parse(line, nullptr, false);
      shell.post([&shell, request] { handle(shell, request); });
    }
    shell.exit(0);
  }).detach();
  // Blocks until exit; the setup handler prints "ready" once the loop starts.
  const int code = shell->run(std::move(handlers));
  router->stop();
  // _Exit skips static teardown while the detached reader may still be blocked in getline; output
  // needs no flush because say flushes each line.
  std::_Exit(code);
}
