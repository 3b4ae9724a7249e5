/*
 * Maps four IPC command names to handler bodies for the overlay and toast windows. Each body takes
 * the app handle and the call, reads any arguments by key with json at(), which throws when a key
 * is missing, and then acts on the shell or the window helpers. Every body answers JSON null,
 * except set_click_through, which can instead pass on the shell's error as a failure.
 */
#include "windows/window_commands.h"

#include "startup/shell_app.h"
#include "windows/overlay_window.h"
#include "windows/toast_window.h"

namespace harlowmere::app {

using platform::IpcAnswer;
using platform::IpcCall;

namespace {

IpcAnswer set_click_through_body(const AppHandle& app, const IpcCall& call) {
  const bool enabled = call.args().at("enabled").get<bool>();
  if (auto done = app.shell->set_click_through(call.window(), enabled); !done) {
    return IpcAnswer::failure(done.error());
  }
  return nlohmann::json(nullptr);
}

IpcAnswer overlay_close_body(const AppHandle& app, const IpcCall&) {
  close_overlay(app);
  return nlohmann::json(nullptr);
}

IpcAnswer overlay_listening_body(const AppHandle& app, const IpcCall& call) {
  set_overlay_tray_title(app, call.args().at("listening").get<bool>(),
                         call.args().at("what").get<std::string>());
  return nlohmann::json(nullptr);
}

IpcAnswer toast_open_body(const AppHandle& app, const IpcCall&) {
  // Opening the toast shows the panel first and then dismisses the toast itself.
  show_panel(*app.shell);
  close_toast(*app.shell);
  return nlohmann::json(nullptr);
}

}  // namespace

std::map<std::string, CommandBody> window_command_bodies() {
  return {
      {"set_click_through", set_click_through_body},
      {"overlay_close", overlay_close_body},
      {"overlay_listening", overlay_listening_body},
      {"toast_open", toast_open_body},
  };
}

}  // namespace harlowmere::app
