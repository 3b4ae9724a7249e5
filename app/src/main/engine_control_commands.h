#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/engine_rows.h"
#include "main/commands.h"

namespace harlowmere::app {

// What the start, stop, remove, log and reveal commands know of one engine.
struct EngineControlRow {
  engine::EngineKind kind;
  // The middle of its command names: start_{name}, {name}_log, ...
  std::string_view name;
  // Something else answers on the port while ours is stopped; "{}" is the port.
  std::string_view port_refusal;
  std::string_view development_refusal;
};

const EngineControlRow& engine_control_row(engine::EngineKind kind);

// The bodies of the engines' start, stop, remove, log and reveal commands and
// of overlay_engine and probe_others, by command name.
std::map<std::string, CommandBody> engine_control_bodies();

}  // namespace harlowmere::app
