#pragma once

#include <map>
#include <string>
#include <string_view>

#include "main/commands.h"

namespace harlowmere::app {

inline constexpr std::string_view kServicesNotRunning = "The services are not running.";

// The bodies of phone_test, phone_viewers and set_lan, by command name.
std::map<std::string, CommandBody> relay_command_bodies();

}  // namespace harlowmere::app
