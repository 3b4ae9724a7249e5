#pragma once

#include <map>
#include <string>

#include "commands/commands.h"

namespace harlowmere::app {

// The bodies of the overlay's and the toast's window commands, by name:
// set_click_through, overlay_close, overlay_listening and toast_open.
std::map<std::string, CommandBody> window_command_bodies();

}  // namespace harlowmere::app
