/*
 * Provides the start, stop, remove, log and reveal bodies for each engine, built from one row per
 * engine in kRows. It also provides the overlay's engine status command and a check of two other
 * ports. Every body looks the engine up through engine_handle each time it runs, so it acts on the
 * Backend's current process, folders and install slot. The factories capture a reference to a
 * kRows entry, which lives for the whole program.
 */
#include "commands/engine_control_commands.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "commands/engine_commands.h"
#include "install/engine_removal.h"
#include "install/install_worker.h"
#include "process/engine_process.h"
#include "speech/speech_engine.h"

namespace harlowmere::app {

using engine::EngineKind;
using platform::IpcAnswer;
using platform::IpcCall;

namespace {

namespace fs = std::filesystem;

// What the start, stop, remove, log and reveal commands know of one engine.
struct EngineControlRow {
  EngineKind kind;
  // The middle of its command names: start_{name}, {name}_log, ...
  std::string_view name;
  // Something else answers on the port while ours is stopped; "{}" is the port.
  std::string_view port_refusal;
  std::string_view development_refusal;
};

// There is one entry per engine kind. The name field also yields the command names, so it has to
// match the rows of the command table.
const std::array<EngineControlRow, 4> kRows = {{
    {EngineKind::speech, "engine",
     "Something else is already using the engine's port (8765), probably an engine you started "
     "by hand. Stop it first.",
     "This is a development copy of the engine; it is not removed."},
    {EngineKind::voz, "voz",
     "Something else is already using the Vaz + Iru port ({}), probably a copy started by hand. "
     "Stop it first.",
     "This is a development copy of the Voz service; it is not removed."},
    {EngineKind::vibevoice, "vibevoice",
     "Something else is already using VibeVoice's port ({}), probably a copy started by hand. "
     "Stop it first.",
     "This is a development copy of VibeVoice; it is not removed."},
    {EngineKind::phonon, "phonon",
     "Something else is already using Phonon's port ({}), probably a copy started by hand. Stop "
     "it first.",
     "This is a development copy of Phonon; it is not removed."},
}};

const nlohmann::json kNull = nullptr;

CommandBody start_body(const EngineControlRow& row) {
  return [&row](const AppHandle& app, const IpcCall&) -> IpcAnswer {
    const auto handle = engine_handle(*app.backend, row.kind);
    const std::uint16_t port = handle.process->port();
    // A busy port blocks the start only while our process is stopped. When ours is running, the
    // busy port is its own.
    if (engine::port_in_use(port) &&
        engine::engine_state(*handle.process) == engine::EngineRun::stopped) {
      // fmt::runtime is used because the text is chosen at run time. The {} in it takes the port,
      // for example Voz's text with its port filled in.
      return IpcAnswer::failure(fmt::format(fmt::runtime(row.port_refusal), port));
    }
    // start_operation returns the operation, which is called at once. Its failure text becomes the
    // answer.
    if (auto started = engine::start_operation(handle, engine_inputs(*app.backend))(); !started) {
      return IpcAnswer::failure(started.error());
    }
    return kNull;
  };
}

CommandBody stop_body(const EngineControlRow& row) {
  return [&row](const AppHandle& app, const IpcCall&) -> IpcAnswer {
    engine::stop_process(*engine_handle(*app.backend, row.kind).process);
    return kNull;
  };
}

// A running install keeps everything as it is: its worker still writes into
// the folder, and a second install must not start beside it. The folder is
// deleted on a thread of its own (gigabytes take a while), so this command,
// and every one after it, answers at once; the pages hear when it is gone.
CommandBody remove_body(const EngineControlRow& row) {
  return [&row](const AppHandle& app, const IpcCall&) -> IpcAnswer {
    const auto handle = engine_handle(*app.backend, row.kind);
    // This fails while an install is running, before anything is stopped or deleted.
    if (auto reset = engine::reset_install_slot_for_remove(handle.slot); !reset) {
      return IpcAnswer::failure(reset.error());
    }
    // The process is stopped before the development check, so a refused remove still leaves the
    // engine stopped.
    engine::stop_process(*handle.process);
    if (engine::is_development_copy(handle.dirs)) {
      return IpcAnswer::failure(std::string(row.development_refusal));
    }
    engine::RemovalHooks hooks;
    hooks.remove_tree = app.remove_tree;
    // When deletion finishes, the slot's state is sent under the engine's install event.
    hooks.ended = [events = app.worker_events, slot = handle.slot,
                   event = std::string(engine::engine_row(row.kind).install_event)] {
      if (events) events->emit(event, engine::to_json(slot->get()));
    };
    if (auto started = engine::start_removal(handle.dirs.folder, std::move(hooks)); !started) {
      return IpcAnswer::failure(started.error());
    }
    return kNull;
  };
}

CommandBody log_body(const EngineControlRow& row) {
  return [&row](const AppHandle& app, const IpcCall&) -> IpcAnswer {
    return nlohmann::json(engine::recent_log_lines(*engine_handle(*app.backend, row.kind).process));
  };
}

CommandBody reveal_body(const EngineControlRow& row) {
  return [&row](const AppHandle& app, const IpcCall&) -> IpcAnswer {
    const fs::path folder = engine_handle(*app.backend, row.kind).dirs.folder;
    std::error_code ec;
    // Creating the folder lets reveal open it even before any install. Errors from creating and
    // opening are ignored, and the answer is always null.
    fs::create_directories(folder, ec);
    (void)app.open(folder.string());
    return kNull;
  };
}

IpcAnswer overlay_engine_body(const AppHandle& app, const IpcCall& call) {
  const bool start = call.args().at("start").get<bool>();
  const auto handle = engine_handle(*app.backend, EngineKind::speech);
  engine::EngineProcess& process = *handle.process;
  const bool installed = engine::engine_installed(handle.dirs);
  nlohmann::json error = nullptr;
  // The engine starts only when asked to, installed, stopped, and with its port free. Otherwise
  // the body only reports.
  if (installed && start && engine::engine_state(process) == engine::EngineRun::stopped &&
      !engine::port_in_use(process.port())) {
    auto started = engine::start_operation(handle, engine_inputs(*app.backend))();
    if (!started) error = started.error();
  }
  const engine::EngineRun run = engine::engine_state(process);
  const bool listening = engine::port_in_use(process.port());
  nlohmann::json last = nullptr;
  // The last log line is sent only when the engine is stopped and nothing listens on its port, for
  // example after a start that failed.
  if (run == engine::EngineRun::stopped && !listening) {
    auto lines = engine::recent_log_lines(process);
    if (!lines.empty()) last = lines.back();
  }
  return nlohmann::json{{"installed", installed},
                        {"run", engine::engine_run_name(run)},
                        {"listening", listening},
                        {"error", error},
                        {"last", last}};
}

IpcAnswer probe_others_body(const AppHandle&, const IpcCall&) {
  // Answers whether something listens on each of these two fixed ports, under the keys qwen and
  // wlk.
  const bool qwen = engine::port_in_use(8790);
  const bool wlk = engine::port_in_use(8000);
  return nlohmann::json{{"qwen", qwen}, {"wlk", wlk}};
}

}  // namespace

std::map<std::string, CommandBody> engine_control_bodies() {
  std::map<std::string, CommandBody> bodies = {
      {"overlay_engine", overlay_engine_body},
      {"probe_others", probe_others_body},
  };
  for (const auto& row : kRows) {
    const std::string name(row.name);
    // emplace never replaces, so these generated names cannot override overlay_engine or
    // probe_others. For example, the name voz yields start_voz, stop_voz, remove_voz, voz_log and
    // reveal_voz.
    bodies.emplace("start_" + name, start_body(row));
    bodies.emplace("stop_" + name, stop_body(row));
    bodies.emplace("remove_" + name, remove_body(row));
    bodies.emplace(name + "_log", log_body(row));
    bodies.emplace("reveal_" + name, reveal_body(row));
  }
  return bodies;
}

}  // namespace harlowmere::app
