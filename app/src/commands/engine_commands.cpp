/*
 * Provides the bodies of the install, self-test, install-cancel and model-server check commands.
 * It also holds the two helpers that turn the Backend's slot for an engine into an EngineHandle
 * and gather the inputs that starts and installs need. Install and self-test bodies are made per
 * engine kind by factories that capture the kind. An install starts a worker, which reports
 * through events emitted on the handle's worker_events.
 */
#include "commands/engine_commands.h"

#include "app/services_config.h"
#include "app/services_state.h"
#include "install/install_worker.h"
#include "install/uv_download.h"
#include "selftest/selftest_commands.h"
#include "voz/voz_service.h"

namespace harlowmere::app {

using engine::EngineKind;
using platform::IpcAnswer;
using platform::IpcCall;

namespace {

CommandBody install_body(EngineKind kind) {
  return [kind](const AppHandle& app, const IpcCall& call) -> IpcAnswer {
    // The panel offers no install of an engine that cannot run here; a call
    // that comes anyway would download gigabytes for nothing.
    if (auto reach = engine::engine_reach(kind, app.status_sources.machine); !reach.runs_here) {
      return IpcAnswer::failure(reach.why_not);
    }
    engine::EngineInputs inputs = engine_inputs(*app.backend);
    // Only Voz takes the chosen engines from the call. It installs from the default Node archive
    // instead of the uv archive that engine_inputs set.
    if (kind == EngineKind::voz) {
      inputs.engines = call.args().at("engines").get<std::vector<std::string>>();
      const engine::NodeSource node = engine::default_node_source();
      inputs.archive_url = node.url;
      inputs.archive_sha256 = node.sha256;
    }
    engine::InstallRow row = engine::install_row(engine_handle(*app.backend, kind), inputs);
    auto hooks = engine::default_worker_hooks(
        [events = app.worker_events](const std::string& event, const nlohmann::json& payload) {
          events->emit(event, payload);
        });
    // On success the answer is null at once. The install goes on in its worker and reports through
    // the hooks.
    if (auto started = engine::start_install(std::move(row), std::move(hooks)); !started) {
      return IpcAnswer::failure(started.error());
    }
    return nlohmann::json(nullptr);
  };
}

CommandBody selftest_body(EngineKind kind) {
  return [kind](const AppHandle& app, const IpcCall& call) -> IpcAnswer {
    std::string engine_arg;
    // Only Voz's self-test takes an engine argument; the others pass an empty string. These rows
    // run on the blocking pool.
    if (kind == EngineKind::voz) engine_arg = call.args().at("engine").get<std::string>();
    auto result = engine::run_selftest_command(engine_handle(*app.backend, kind),
                                               engine_inputs(*app.backend), engine_arg);
    if (!result) return IpcAnswer::failure(result.error());
    return engine::to_json(result.value());
  };
}

IpcAnswer ollama_check_body(const AppHandle&, const IpcCall&) { return engine::ollama_check(); }

// `engine` is an engine's id: "engine", "voz", "vibevoice" or "phonon".
IpcAnswer cancel_install_body(const AppHandle& app, const IpcCall& call) {
  const auto kind = engine::engine_kind(call.args().at("engine").get<std::string>());
  // An id that engine_kind does not recognise answers with the list of valid ids and cancels
  // nothing.
  if (!kind) {
    return IpcAnswer::failure(
        "There is no such engine to cancel. Use \"engine\", \"voz\", \"vibevoice\" or "
        "\"phonon\".");
  }
  // Told to the pages at once: the killed tools and the clearing of what the
  // install began can take a while before its worker ends.
  engine::cancel_install(
      engine_handle(*app.backend, *kind).slot, std::string(engine::engine_row(*kind).install_event),
      [events = app.worker_events](const std::string& event, const nlohmann::json& payload) {
        if (events) events->emit(event, payload);
      });
  return nlohmann::json(nullptr);
}

}  // namespace

engine::EngineHandle engine_handle(const Backend& backend, EngineKind kind) {
  const EngineSlot& slot = engine_slot(backend, kind);
  return engine::EngineHandle{kind, slot.process, slot.dirs, slot.install};
}

engine::EngineInputs engine_inputs(Backend& backend) {
  engine::EngineInputs inputs;
  // Every engine's folder sits in the data folder.
  inputs.glossary_file = backend.engine.dirs.folder.parent_path() / "glossary.json";
  // The running services' configuration wins. Otherwise the default configuration's origins are
  // used.
  if (auto handle = backend.services.services.get()) {
    inputs.allowed_origins = handle->state().config->allowed_origins;
  } else {
    inputs.allowed_origins = core::default_services_config().allowed_origins;
  }
  inputs.archive_url = backend.uv.url;
  inputs.archive_sha256 = backend.uv.sha256;
  return inputs;
}

std::map<std::string, CommandBody> engine_command_bodies() {
  // Each factory call gives a separate body bound to its kind. For example, install_voz gets the
  // Voz branch of install_body.
  return {
      {"install_engine", install_body(EngineKind::speech)},
      {"install_voz", install_body(EngineKind::voz)},
      {"install_vibevoice", install_body(EngineKind::vibevoice)},
      {"install_phonon", install_body(EngineKind::phonon)},
      {"engine_selftest", selftest_body(EngineKind::speech)},
      {"voz_selftest", selftest_body(EngineKind::voz)},
      {"vibevoice_selftest", selftest_body(EngineKind::vibevoice)},
      {"phonon_selftest", selftest_body(EngineKind::phonon)},
      {"ollama_check", ollama_check_body},
      {"cancel_install", cancel_install_body},
  };
}

}  // namespace harlowmere::app
