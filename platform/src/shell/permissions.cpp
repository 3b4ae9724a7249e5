/*
 * Builds a per-window lookup from permission entries and window capabilities once, then answers
 * every check from it. Entries are indexed by identifier, and each identifier a capability lists
 * marks its entry's command as allowed or denied for that window. Denials are subtracted only
 * after all capabilities are read, so the order of grants does not matter.
 */
#include "shell/permissions.h"

#include <utility>

#include "shell/ipc.h"

namespace harlowmere::platform {

std::string kebab_case(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

PermissionSet::PermissionSet(std::vector<Permission> permissions,
                             std::vector<Capability> capabilities)
    : permissions_(std::move(permissions)), capabilities_(std::move(capabilities)) {
  std::map<std::string, const Permission*> by_identifier;
  for (const auto& p : permissions_) {
    // When two entries share an identifier, the later one wins. A command counts as known even if
    // no window is granted it.
    by_identifier[p.identifier] = &p;
    known_commands_.insert(p.command);
  }
  std::map<std::string, std::set<std::string>> denied;
  for (const auto& capability : capabilities_) {
    for (const auto& id : capability.permissions) {
      auto found = by_identifier.find(id);
      // An identifier with no matching entry grants nothing and is skipped without an error.
      if (found == by_identifier.end()) continue;
      const Permission& p = *found->second;
      (p.allow ? allowed_ : denied)[capability.window].insert(p.command);
    }
    operations_[capability.window].insert(capability.operations.begin(),
                                          capability.operations.end());
  }
  // A deny grant wins over an allow grant of the same command.
  for (const auto& [window, commands] : denied) {
    for (const auto& command : commands) allowed_[window].erase(command);
  }
}

base::Status PermissionSet::check_command(const std::string& window,
                                          const std::string& command) const {
  // The unknown-command check comes first, so a misspelt command gets the no-such-command sentence
  // even from a window with no capability.
  if (!known_commands_.contains(command)) return base::Status::failure(no_command_text(command));
  auto found = allowed_.find(window);
  if (found == allowed_.end() || !found->second.contains(command)) {
    return base::Status::failure(not_permitted_text(window, command));
  }
  return base::Status::success();
}

bool PermissionSet::allows_operation(const std::string& window,
                                     const std::string& operation) const {
  auto found = operations_.find(window);
  return found != operations_.end() && found->second.contains(operation);
}

std::set<std::string> PermissionSet::commands() const { return known_commands_; }

std::set<std::string> PermissionSet::commands_of(const std::string& window) const {
  auto found = allowed_.find(window);
  // Returns a copy of the set, which is empty for a window with no allow grants left.
  return found == allowed_.end() ? std::set<std::string>{} : found->second;
}

}  // namespace harlowmere::platform
