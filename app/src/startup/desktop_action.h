#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "login/desktop_entry.h"
#include "startup/app_handle.h"

namespace harlowmere::app {

// What the launcher's entry offers besides starting the program: the tray
// menu's main items, for desktops where no tray shows the icon. Each starts
// the program with "--action={name}"; the name is the menu item's id.
enum class DesktopAction { setup, subtitles, lan, quit };

// "setup", "subtitles", "lan" or "quit".
std::string_view desktop_action_name(DesktopAction action);

// The action of that exact name; none for anything else.
std::optional<DesktopAction> parse_desktop_action(std::string_view name);

// The program's command line (without the program's own name): nothing, or
// one "--action={name}". Anything else is refused with a sentence that
// names the accepted actions (what was given is shown printable and cut
// short, whatever bytes it holds).
base::Result<std::optional<DesktopAction>> parse_command_line(
    const std::vector<std::string>& arguments);

// The actions as the launcher's entry lists them, in the tray menu's order.
std::vector<platform::DesktopActionSpec> desktop_action_specs();

// Whether a copy of ours may run on `data_folder`: someone holds its
// instance lock, or its instance socket answers. Reads only: it makes
// neither the folder nor the lock, so a quit with nothing running writes
// nothing.
bool copy_may_run_on(const std::filesystem::path& data_folder);

// Carries out the action as its tray menu item would; the network toggle
// first turns the item's check mark, as a click on it does. Main thread.
void on_desktop_action(const AppHandle& app, DesktopAction action);

}  // namespace harlowmere::app
