#pragma once

#include <map>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "process/engine_rows.h"

namespace harlowmere::app {

// The bodies of the engines' start, stop, remove, log and reveal commands and
// of overlay_engine and probe_others, by command name.
std::map<std::string, CommandBody> engine_control_bodies();

}  // namespace harlowmere::app
