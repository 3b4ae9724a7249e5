#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/result.h"

namespace harlowmere::platform {

inline constexpr std::string_view kLoginItemNeedsHome =
    "The login item needs your home folder, but HOME is not set to one. Start Harlowmere Local "
    "from your desktop and try again.";

// Who the login item starts.
struct LoginItemSpec {
  // The bundle identifier: the autostart entry's file name.
  std::string identifier;
  // The name the desktop shows for the autostart entry.
  std::string display_name;
  // The full path of the program's executable.
  std::filesystem::path executable;
};

// HOME when it is set, valid text and an absolute path; none otherwise (a
// relative or empty HOME would put the files under whatever folder the
// program happens to run in).
std::optional<std::filesystem::path> home_folder(const base::Environment& env);

// "autostart/{identifier}.desktop" under XDG_CONFIG_HOME when that is set and
// absolute, else under "$HOME/.config"; none without a home folder.
std::optional<std::filesystem::path> autostart_entry_path(const base::Environment& env,
                                                          std::string_view identifier);

// The executable as one argument of an Exec key: in double quotes when it
// holds a reserved character (with '"', '`', '$' and '\' escaped by a
// backslash), every '%' doubled. Key-file escaping is not applied here.
std::string desktop_exec_argument(std::string_view path);

// A value of a desktop entry (a key file): backslashes and the control
// characters newline, tab and carriage return escaped.
std::string key_file_value(std::string_view value);

// The autostart entry: [Desktop Entry], Type=Application, Name, Exec (the
// quoted executable, key-file escaped) and X-GNOME-Autostart-enabled=true.
std::string autostart_entry_text(const LoginItemSpec& spec);

// On: writes the autostart entry (the one file a Linux desktop reads at
// login) to a temporary name beside it and renames it into place, creating
// its folder. Off: deletes it; a missing file counts as deleted, anything
// else that cannot be deleted (a folder in its place) fails with the
// system's text. Without a home folder nothing is touched and the answer is
// kLoginItemNeedsHome.
base::Status set_login_item(bool on, const LoginItemSpec& spec, const base::Environment& env);

}  // namespace harlowmere::platform
