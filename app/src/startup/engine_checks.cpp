/*
 * Plugs this build's engine routines into an EngineChecks and answers the per-engine facts the
 * menu and logs use. Each lambda holds the Backend through its own shared_ptr copy, so the Backend
 * lives as long as any copy of the checks. Each call looks the engine's slot up again by kind
 * rather than keeping one. Port and log prefix both come from the engine's row in the engine
 * table.
 */
#include "startup/engine_checks.h"

#include "commands/engine_commands.h"
#include "speech/speech_engine.h"
#include "voz/voz_service.h"

namespace harlowmere::app {

using engine::EngineKind;

std::uint16_t engine_port(EngineKind kind) { return engine::engine_row(kind).port; }

std::string_view engine_log_prefix(EngineKind kind) { return engine::engine_row(kind).log_prefix; }

EngineChecks default_engine_checks(std::shared_ptr<Backend> backend) {
  EngineChecks checks;
  checks.installed = [backend](EngineKind kind) {
    return engine::installed_check(kind, engine_slot(*backend, kind).dirs);
  };
  checks.voz_engines = [backend] { return engine::voz_engines(backend->voz.dirs); };
  checks.start = [backend](EngineKind kind) {
    // start_operation builds the operation, and the trailing call runs it at once, so the check
    // returns that run's Status.
    return engine::start_operation(engine_handle(*backend, kind), engine_inputs(*backend))();
  };
  checks.stop = [backend](EngineKind kind) {
    engine::stop_process(*engine_slot(*backend, kind).process);
  };
  checks.state = [backend](EngineKind kind) {
    return engine::engine_state(*engine_slot(*backend, kind).process);
  };
  checks.port_in_use = engine::port_in_use;
  return checks;
}

// Each entry maps on its own, so the order is kept: {"voz", "granite"} gives "Vaz + Iru and
// Granite".
std::string voz_display_name(const std::vector<std::string>& engines) {
  if (engines.empty()) return "Vaz + Iru";
  std::string name;
  for (const auto& entry : engines) {
    if (!name.empty()) name += " and ";
    name += entry == "granite" ? "Granite" : "Vaz + Iru";
  }
  return name;
}

}  // namespace harlowmere::app
