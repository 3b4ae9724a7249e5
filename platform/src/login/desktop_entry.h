#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/result.h"

namespace harlowmere::platform {

// One of the entry's desktop actions: the launcher shows `name` in the
// application's menu and runs the executable with `argument`.
struct DesktopActionSpec {
  // The action's key in the entry: letters, digits and "-" only.
  std::string id;
  std::string name;
  std::string argument;
};

// What the application's launcher entry says.
struct DesktopEntrySpec {
  // The entry's and the icon's file names, without their extensions.
  std::string identifier;
  std::string display_name;
  std::string comment;
  std::filesystem::path executable;
  std::vector<DesktopActionSpec> actions;
};

// The user's data folder of the desktop: XDG_DATA_HOME when it is set and
// absolute, else "$HOME/.local/share"; none without a home folder.
std::optional<std::filesystem::path> desktop_data_home(const base::Environment& env);

// "applications/{identifier}.desktop" under the desktop data folder.
std::filesystem::path desktop_entry_path(const std::filesystem::path& data_home,
                                         std::string_view identifier);

// "icons/hicolor/{size}x{size}/apps/{identifier}.png" under the desktop data
// folder, where icon themes look for an application's own icon.
std::filesystem::path desktop_icon_path(const std::filesystem::path& data_home,
                                        std::string_view identifier, int size);

// The entry, key-file escaped: [Desktop Entry] with Type, Name, Comment, Exec
// (the quoted executable), Icon (the absolute `icon` path, which needs no
// theme lookup), Terminal, Categories, StartupNotify and Actions, then one
// [Desktop Action {id}] group per action with its Name and Exec (the
// executable and its argument).
std::string desktop_entry_text(const DesktopEntrySpec& spec, const std::filesystem::path& icon);

// Writes the icon (PNG bytes of a `icon_size` square) and the entry when
// either is missing or differs from what it should be, each to a temporary
// name beside it and renamed into place, creating their folders; files that
// are up to date are not touched. Without a home folder nothing is written
// and the answer says so; otherwise a failure gives the file and the
// system's reason.
base::Status install_desktop_entry(const DesktopEntrySpec& spec, std::string_view icon_png,
                                   int icon_size, const base::Environment& env);

}  // namespace harlowmere::platform
