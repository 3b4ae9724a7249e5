#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace harlowmere::platform {

// One entry of the application's permission set: "allow-{command}" or
// "deny-{command}" with the command in kebab case.
struct Permission {
  std::string identifier;
  std::string command;
  bool allow = true;
};

// What one window (by label) may use: permissions by identifier, and the
// shell operations of its page bridge ("event.listen", "window.hide", ...).
struct Capability {
  std::string window;
  std::vector<std::string> permissions;
  std::vector<std::string> operations;
};

// "install_engine" -> "install-engine".
std::string kebab_case(std::string_view command);

// The permissions and capabilities of an application, checked by the shell
// before a call reaches the application. Immutable once built.
class PermissionSet {
 public:
  PermissionSet(std::vector<Permission> permissions, std::vector<Capability> capabilities);

  // Success when `window` may invoke `command`: the command has permissions
  // and the window's capability grants its allow permission without granting
  // its deny permission. Otherwise the shell's sentence: no such command, or
  // the window may not use it.
  base::Status check_command(const std::string& window, const std::string& command) const;
  bool allows_operation(const std::string& window, const std::string& operation) const;

  // Every command that has permissions, and those granted to one window.
  std::set<std::string> commands() const;
  std::set<std::string> commands_of(const std::string& window) const;
  const std::vector<Permission>& permissions() const { return permissions_; }
  const std::vector<Capability>& capabilities() const { return capabilities_; }

 private:
  std::vector<Permission> permissions_;
  std::vector<Capability> capabilities_;
  std::set<std::string> known_commands_;
  std::map<std::string, std::set<std::string>> allowed_;
  std::map<std::string, std::set<std::string>> operations_;
};

}  // namespace harlowmere::platform
