/*
 * Builds the Linux autostart entry that starts the program at login, and writes or deletes it.
 * set_login_item finds the entry's path from HOME and XDG_CONFIG_HOME, then either deletes the
 * file or writes the text that autostart_entry_text assembles. The Exec value is first quoted by
 * desktop_exec_argument and then escaped by key_file_value, in that order, so any backslash added
 * by quoting is doubled again in the file.
 */
#include "login/login_item.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"

namespace harlowmere::platform {

namespace fs = std::filesystem;

namespace {

std::string system_text(const std::error_code& ec) { return ec.message(); }

// Creates `file`'s folder, then replaces `file` with `bytes`.
base::Status write_in_place(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  // create_directories succeeds when the folders already exist, so only a real failure stops the
  // write before the file is replaced.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return base::Status::failure(system_text(ec));
  return base::replace_file_atomically(file, bytes);
}

// Deletes the file at `file`; nothing there is success. A folder in its place
// is not removed: unlink refuses it.
base::Status delete_file(const fs::path& file) {
  // errno is read only after unlink failed; ENOENT means the entry is already gone, so turning the
  // item off twice succeeds both times.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return base::Status::success();
  return base::Status::failure(std::system_category().message(errno));
}

bool is_reserved_in_exec(char c) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

}  // namespace

std::optional<fs::path> home_folder(const base::Environment& env) {
  auto home = env.get("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return fs::path(*home);
}

std::optional<fs::path> autostart_entry_path(const base::Environment& env,
                                             std::string_view identifier) {
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  fs::path config = *home / ".config";
  // An XDG_CONFIG_HOME that is empty or relative is ignored, the same rule home_folder keeps for
  // HOME. HOME is still required even when XDG_CONFIG_HOME is usable, because the home check runs
  // first.
  if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  }
  return config / "autostart" / (std::string(identifier) + ".desktop");
}

std::string desktop_exec_argument(std::string_view path) {
  bool quote = false;
  // One reserved character anywhere quotes the whole path: "/opt/a b/run%x" becomes "\"/opt/a
  // b/run%%x\"", while "/opt/run" stays bare.
  for (char c : path) quote = quote || is_reserved_in_exec(c);
  std::string out;
  if (quote) out += '"';
  for (char c : path) {
    if (c == '%') {
      // A '%' starts a field code in Exec, so it is doubled whether or not the path is quoted.
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string key_file_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(const LoginItemSpec& spec) {
  return "[Desktop Entry]\nType=Application\nName=" + key_file_value(spec.display_name) +
         "\nExec=" + key_file_value(desktop_exec_argument(spec.executable.native())) +
         "\nX-GNOME-Autostart-enabled=true\n";
}

base::Status set_login_item(bool on, const LoginItemSpec& spec, const base::Environment& env) {
  auto entry = autostart_entry_path(env, spec.identifier);
  if (!entry) return base::Status::failure(std::string(kLoginItemNeedsHome));
  if (!on) return delete_file(*entry);
  return write_in_place(*entry, autostart_entry_text(spec));
}

}  // namespace harlowmere::platform
