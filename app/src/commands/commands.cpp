/*
 * Builds the one table of IPC commands, merges into it the bodies that each command group
 * supplies, and dispatches incoming calls by name. command_table builds the rows once.
 * CommandDispatcher copies those rows and lets its caller replace bodies. On invoke it either runs
 * a row at once or posts it to the runtime's io context, and blocking rows are posted on again to
 * the blocking pool. run_row is the one place where arguments are checked, and each row that runs
 * answers its call once from there.
 */
#include "commands/commands.h"

#include <stdexcept>

#include <boost/asio/post.hpp>

#include "commands/capture_command_bodies.h"
#include "commands/desktop_commands.h"
#include "commands/engine_commands.h"
#include "commands/engine_control_commands.h"
#include "commands/relay_commands.h"
#include "net/runtime.h"
#include "tray/menu_place.h"
#include "windows/window_commands.h"

namespace harlowmere::app {

using platform::ArgKind;
using platform::IpcAnswer;
using platform::IpcCall;

namespace {

IpcAnswer status_body(const AppHandle& app, const IpcCall&) {
  // The status fields come from app_status. The menu key is added only when the handle has a menu
  // place.
  nlohmann::json status = app_status(*app.backend, app.status_sources);
  // Where the panel tells the person to find the menu again.
  if (app.menu_place) status["menu"] = menu_place_name(app.menu_place->get());
  return status;
}

IpcAnswer quit_body(const AppHandle& app, const IpcCall&) {
  app.shell->exit(0);
  return nlohmann::json(nullptr);
}

std::vector<CommandRow> build_table() {
  // D runs a body on the calling thread and R on the runtime's blocking pool.
  const auto D = RunsOn::dispatcher;
  const auto R = RunsOn::blocking_pool;
  auto on = [](const char* key, ArgKind kind) { return ArgSpec{key, kind}; };
  // The bodies come from the command groups below; this table is the one
  // list of names, arguments and windows.
  std::vector<CommandRow> table = {
      {"status", {}, "panel", D, status_body},
      {"set_lan", {on("on", ArgKind::boolean)}, "panel", D, nullptr},
      {"install_engine", {}, "panel", D, nullptr},
      {"start_engine", {}, "panel", D, nullptr},
      {"stop_engine", {}, "panel", D, nullptr},
      {"remove_engine", {}, "panel", D, nullptr},
      {"engine_log", {}, "panel", D, nullptr},
      {"engine_selftest", {}, "panel", R, nullptr},
      {"reveal_engine", {}, "panel", D, nullptr},
      {"install_voz", {on("engines", ArgKind::text_list)}, "panel", D, nullptr},
      {"start_voz", {}, "panel", D, nullptr},
      {"stop_voz", {}, "panel", D, nullptr},
      {"remove_voz", {}, "panel", D, nullptr},
      {"voz_log", {}, "panel", D, nullptr},
      {"voz_selftest", {on("engine", ArgKind::text)}, "panel", R, nullptr},
      {"reveal_voz", {}, "panel", D, nullptr},
      {"install_vibevoice", {}, "panel", D, nullptr},
      {"start_vibevoice", {}, "panel", D, nullptr},
      {"stop_vibevoice", {}, "panel", D, nullptr},
      {"remove_vibevoice", {}, "panel", D, nullptr},
      {"vibevoice_log", {}, "panel", D, nullptr},
      {"vibevoice_selftest", {}, "panel", R, nullptr},
      {"reveal_vibevoice", {}, "panel", D, nullptr},
      {"install_phonon", {}, "panel", D, nullptr},
      {"start_phonon", {}, "panel", D, nullptr},
      {"stop_phonon", {}, "panel", D, nullptr},
      {"remove_phonon", {}, "panel", D, nullptr},
      {"phonon_log", {}, "panel", D, nullptr},
      {"phonon_selftest", {}, "panel", R, nullptr},
      {"reveal_phonon", {}, "panel", D, nullptr},
      {"cancel_install", {on("engine", ArgKind::text)}, "panel", D, nullptr},
      {"phone_test", {}, "panel", D, nullptr},
      {"phone_viewers", {}, "panel", D, nullptr},
      {"ollama_check", {}, "panel", R, nullptr},
      {"probe_others", {}, "panel", D, nullptr},
      {"set_login_item", {on("on", ArgKind::boolean)}, "panel", D, nullptr},
      {"open_in_browser", {on("path", ArgKind::text)}, "panel", D, nullptr},
      {"reveal_glossary", {}, "panel", D, nullptr},
      {"mcp_info", {}, "panel", D, nullptr},
      {"quit", {}, "panel", D, quit_body},
      {"set_click_through", {on("enabled", ArgKind::boolean)}, "overlay", D, nullptr},
      {"overlay_close", {}, "overlay", D, nullptr},
      {"overlay_listening",
       {on("listening", ArgKind::boolean), on("what", ArgKind::text)},
       "overlay",
       D,
       nullptr},
      {"overlay_rooms", {}, "overlay", D, nullptr},
      {"overlay_engine", {on("start", ArgKind::boolean)}, "overlay", D, nullptr},
      {"audio_capture_supported", {}, "overlay", D, nullptr},
      {"list_audio_apps", {}, "overlay", D, nullptr},
      {"start_audio_capture",
       {on("bundle", ArgKind::text_or_null), on("onAudio", ArgKind::channel)},
       "overlay",
       D,
       nullptr},
      {"stop_audio_capture", {}, "overlay", D, nullptr},
      {"toast_open", {}, "toast", D, nullptr},
  };
  // The groups are applied in this order, so a later group's body replaces an earlier one for the
  // same name. Names that a group supplies but that have no row are ignored.
  for (const auto& bodies :
       {engine_command_bodies(), engine_control_bodies(), relay_command_bodies(),
        desktop_command_bodies(), capture_command_bodies(), window_command_bodies()}) {
    for (auto& row : table) {
      if (auto found = bodies.find(row.name); found != bodies.end()) row.body = found->second;
    }
  }
  // Every row must end up with a body. For example, a row added to the table but to no group
  // throws here, on the first command_table call.
  for (const auto& row : table) {
    if (!row.body) throw std::logic_error("The command \"" + row.name + "\" has no body.");
  }
  return table;
}

// Reads the row's arguments in order and runs its body; answers the call.
void run_row(const CommandRow& row, const AppHandle& app, const IpcCall& call) {
  // Only the arguments the row lists are checked, in order. The first missing or mistyped one
  // answers the argument error, and the body never runs. Arguments the row does not list are not
  // checked.
  for (const auto& arg : row.args) {
    auto value = call.args().find(arg.key);
    if (value == call.args().end() || !platform::matches_kind(*value, arg.kind)) {
      call.answer(IpcAnswer::failure(platform::argument_error_text(row.name, arg.key, arg.kind)));
      return;
    }
  }
  call.answer(row.body(app, call));
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  // The table is built on the first call. If build_table throws, the exception reaches that caller
  // and the next call tries again, as for any function-local static.
  static const std::vector<CommandRow> table = build_table();
  return table;
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<const AppHandle> app,
                                     std::map<std::string, CommandBody> bodies)
    : app_(std::move(app)) {
  if (!app_ || !app_->runtime) {
    throw std::invalid_argument("A command dispatcher needs an application handle and a runtime.");
  }
  // Without worker events, the dispatcher works on its own copy of the handle, given ShellEvents
  // on the same shell. Bodies that emit install and removal events then have somewhere to send
  // them, and the caller's handle is left unchanged.
  if (!app_->worker_events) {
    auto own = std::make_shared<AppHandle>(*app_);
    own->worker_events = std::make_shared<ShellEvents>(own->shell);
    app_ = std::move(own);
  }
  // Each dispatcher holds its own copies of the rows, so a replacement body affects only this
  // dispatcher. A name in bodies that has no table row is ignored.
  for (const auto& row : command_table()) {
    CommandRow copy = row;
    if (auto replaced = bodies.find(row.name); replaced != bodies.end()) {
      copy.body = replaced->second;
    }
    rows_.emplace(row.name, std::move(copy));
  }
}

bool CommandDispatcher::invoke(const IpcCall& call) const {
  auto found = rows_.find(call.command());
  // An unknown name returns false without answering the call.
  if (found == rows_.end()) return false;
  const CommandRow& row = found->second;
  if (row.runs_on != RunsOn::dispatcher) {
    // The task keeps the call (its answer) and reads the arguments itself.
    core::Runtime* runtime = app_->runtime;
    // The row, the handle's shared pointer and the call are copied into the task, so they stay
    // valid after invoke returns true. The answer comes later, from run_row on a runtime thread.
    boost::asio::post(runtime->io(), [row, app = app_, call, runtime] {
      if (row.runs_on == RunsOn::blocking_pool) {
        // Blocking rows pass through the io context first and are then posted again, so their
        // waits happen on a blocking-pool thread rather than an io thread.
        boost::asio::post(runtime->blocking(), [row, app, call] { run_row(row, *app, call); });
      } else {
        run_row(row, *app, call);
      }
    });
    return true;
  }
  run_row(row, *app_, call);
  return true;
}

}  // namespace harlowmere::app
