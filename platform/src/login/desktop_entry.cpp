/*
 * Writes a freedesktop launcher entry and its icon into the user's data folder.
 * install_desktop_entry finds that folder with desktop_data_home and writes the icon at
 * desktop_icon_path, then the text of desktop_entry_text at desktop_entry_path, each through
 * write_when_changed. The entry points to the icon's absolute path; a failure writing the icon
 * stops before the entry is written.
 */
#include "login/desktop_entry.h"

#include <system_error>

#include "base/files.h"
#include "login/login_item.h"

namespace harlowmere::platform {

namespace fs = std::filesystem;

namespace {

// Leaves an up-to-date file alone, so a desktop that watches the folder is
// not told of a change at every start.
base::Status write_when_changed(const fs::path& file, std::string_view bytes) {
  // A file that cannot be read, as when missing, falls through to being written.
  if (auto current = base::read_file(file); current && current.value() == bytes) {
    return base::Status::success();
  }
  std::error_code ec;
  // Folders that already exist are not an error.
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return base::Status::failure("Harlowmere Local could not create " +
                                 file.parent_path().string() + ": " + ec.message() + ".");
  }
  if (auto written = base::replace_file_atomically(file, bytes); !written) {
    return base::Status::failure("Harlowmere Local could not write " + file.string() + ": " +
                                 written.error());
  }
  return base::Status::success();
}

}  // namespace

std::optional<fs::path> desktop_data_home(const base::Environment& env) {
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  // An empty or relative XDG_DATA_HOME is ignored and the default used; a home folder is required
  // even when XDG_DATA_HOME is set.
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg);
  }
  return *home / ".local" / "share";
}

fs::path desktop_entry_path(const fs::path& data_home, std::string_view identifier) {
  // The identifier "org.example.app" gives "applications/org.example.app.desktop".
  return data_home / "applications" / (std::string(identifier) + ".desktop");
}

fs::path desktop_icon_path(const fs::path& data_home, std::string_view identifier, int size) {
  // A size of 256 gives the folder "256x256".
  const std::string folder = std::to_string(size) + "x" + std::to_string(size);
  return data_home / "icons" / "hicolor" / folder / "apps" / (std::string(identifier) + ".png");
}

std::string desktop_entry_text(const DesktopEntrySpec& spec, const fs::path& icon) {
  const std::string exec = desktop_exec_argument(spec.executable.native());
  std::string action_ids;
  // Each id followed by ";", so ids "open" and "stop" give "open;stop;".
  for (const auto& action : spec.actions) action_ids += action.id + ";";
  std::string out = "[Desktop Entry]\nType=Application\nName=" + key_file_value(spec.display_name) +
                    "\nComment=" + key_file_value(spec.comment) + "\nExec=" + key_file_value(exec) +
                    "\nIcon=" + key_file_value(icon.native()) +
                    "\nTerminal=false\nCategories=AudioVideo;Audio;Utility;\nStartupNotify=false\n";
  if (!spec.actions.empty()) out += "Actions=" + action_ids + "\n";
  for (const auto& action : spec.actions) {
    // The already quoted executable plus the quoted argument, escaped as a whole for the key file.
    out += "\n[Desktop Action " + action.id + "]\nName=" + key_file_value(action.name) +
           "\nExec=" + key_file_value(exec + " " + desktop_exec_argument(action.argument)) + "\n";
  }
  return out;
}

base::Status install_desktop_entry(const DesktopEntrySpec& spec, std::string_view icon_png,
                                   int icon_size, const base::Environment& env) {
  auto data_home = desktop_data_home(env);
  if (!data_home) {
    return base::Status::failure(
        "Harlowmere Local could not add itself to your desktop's launcher: HOME is not set to "
        "your home folder.");
  }
  const fs::path icon = desktop_icon_path(*data_home, spec.identifier, icon_size);
  if (auto written = write_when_changed(icon, icon_png); !written) return written;
  return write_when_changed(desktop_entry_path(*data_home, spec.identifier),
                            desktop_entry_text(spec, icon));
}

}  // namespace harlowmere::platform
