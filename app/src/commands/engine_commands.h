#pragma once

#include <map>
#include <string>

#include "commands/commands.h"
#include "process/engine_rows.h"
#include "startup/backend.h"

namespace harlowmere::app {

// The engine `kind` as the Backend holds it.
engine::EngineHandle engine_handle(const Backend& backend, engine::EngineKind kind);

// What the engines' starts and installs take from the running application:
// the glossary in the data folder, the services' configured allowed origins
// (the environment's when the services are not running) and the uv archive
// this build knows.
engine::EngineInputs engine_inputs(Backend& backend);

// The bodies of the install, self-test and model-server commands, by command
// name.
std::map<std::string, CommandBody> engine_command_bodies();

}  // namespace harlowmere::app
