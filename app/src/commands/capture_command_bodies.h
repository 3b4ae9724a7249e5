#pragma once

#include <map>
#include <string>

#include "commands/commands.h"

namespace harlowmere::app {

// The overlay's four capture commands, by name: they capture through the
// Backend's provider binding into the application's overlay capture state and
// send each chunk, as raw bytes, on the page's `onAudio` channel.
std::map<std::string, CommandBody> capture_command_bodies();

}  // namespace harlowmere::app
