#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process/engine_process.h"
#include "process/engine_rows.h"
#include "startup/backend.h"

namespace harlowmere::app {

// What the setup hook, the tray's refresher and its start-and-stop items ask
// of the engines, by engine. This is the one place where an engine's checks
// and starts are plugged in; tests replace any of them.
struct EngineChecks {
  std::function<bool(engine::EngineKind)> installed;
  // The Voz service's installed engines ("voz", "granite"), in their order.
  std::function<std::vector<std::string>()> voz_engines;
  std::function<base::Status(engine::EngineKind)> start;
  std::function<void(engine::EngineKind)> stop;
  std::function<engine::EngineRun(engine::EngineKind)> state;
  std::function<bool(std::uint16_t)> port_in_use;
};

// The checks of this build over `backend`'s engines.
EngineChecks default_engine_checks(std::shared_ptr<Backend> backend);

// The engine's port and its log prefix ("voz service").
std::uint16_t engine_port(engine::EngineKind kind);
std::string_view engine_log_prefix(engine::EngineKind kind);

// The Voz service as the menu names it: "granite" is "Granite", any other
// entry "Vaz + Iru", joined with " and "; an empty list gives "Vaz + Iru".
std::string voz_display_name(const std::vector<std::string>& engines);

}  // namespace harlowmere::app
