#pragma once

#include <map>
#include <string>

#include "commands/commands.h"

namespace harlowmere::app {

inline constexpr std::string_view kNotAnAddress = "Not an address the app opens.";

// The bodies of set_login_item, open_in_browser, reveal_glossary and
// mcp_info, by command name.
std::map<std::string, CommandBody> desktop_command_bodies();

}  // namespace harlowmere::app
