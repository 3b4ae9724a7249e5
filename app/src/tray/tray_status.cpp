/*
 * Turns the current state of the services and engines into the tray's status line and its two
 * engine items, and keeps them up to date. refresh_tray_status loops: take_tray_snapshot polls
 * each engine, and tray_status_of turns the snapshot into text using pure helpers. Only items
 * whose text or enabled flag changed since the previous pass are sent to the shell. A pass runs at
 * once, and then again each time the background's three-second wait returns true.
 */
#include "tray/tray_status.h"

#include <fmt/format.h>

#include <chrono>

namespace harlowmere::app {

using engine::EngineKind;
using engine::EngineRun;

namespace {

constexpr std::chrono::seconds kRefreshEvery{3};

// ", {} on" while the service runs or something answers on its port.
std::string on_phrase(const EngineSeen& seen, const std::string& name) {
  // A stopped engine whose port still answers counts as on: a stopped VibeVoice with an answering
  // port gives ", VibeVoice on", and only a stopped one with a silent port gives "".
  if (seen.run != EngineRun::stopped || seen.port_answers) return ", " + name + " on";
  return "";
}

std::string engine_phrase(const EngineSeen& speech) {
  switch (speech.run) {
    case EngineRun::starting:
      return "speech engine starting...";
    case EngineRun::ready:
      return "speech engine running";
    case EngineRun::stopped:
      break;
  }
  // Reached only while stopped: an answering port means some other process serves it.
  return speech.port_answers ? "speech engine running (started elsewhere)" : "speech engine off";
}

TrayItemLook engine_item(const EngineSeen& speech) {
  switch (speech.run) {
    case EngineRun::ready:
      return {"Stop the speech engine", true};
    case EngineRun::starting:
      return {"Stop the speech engine (starting...)", true};
    case EngineRun::stopped:
      break;
  }
  // A stopped engine is disabled when its port answers, because this app did not start it;
  // otherwise the item is enabled only when the engine is installed.
  if (speech.port_answers) return {"Speech engine started elsewhere", false};
  if (speech.installed) return {"Start the speech engine", true};
  return {"Speech engine not installed (Setup and checks)", false};
}

TrayItemLook voz_item(const EngineSeen& voz, const std::string& name) {
  switch (voz.run) {
    case EngineRun::ready:
      return {"Stop " + name, true};
    case EngineRun::starting:
      return {"Stop " + name + " (starting...)", true};
    case EngineRun::stopped:
      break;
  }
  if (voz.port_answers) return {name + " started elsewhere", false};
  if (voz.installed) return {"Start " + name, true};
  return {"Vaz + Iru not installed (Setup and checks)", false};
}

// State is read first. The port probe runs only while stopped, and the install check runs only
// after a silent probe and only when asked for, so a running engine costs one call. Fields left
// unprobed keep their false defaults, which the phrase and item helpers never read in those cases.
EngineSeen see(const EngineChecks& engines, EngineKind kind, bool needs_installed) {
  EngineSeen seen;
  seen.run = engines.state(kind);
  if (seen.run == EngineRun::stopped) {
    seen.port_answers = engines.port_in_use(engine_port(kind));
    if (needs_installed && !seen.port_answers) seen.installed = engines.installed(kind);
  }
  return seen;
}

}  // namespace

TrayStatus tray_status_of(const TraySnapshot& snapshot) {
  const std::string voz_name = voz_display_name(snapshot.voz_engines);
  TrayStatus status;
  // For example, port 8080, speech ready, and the others stopped with silent ports gives "Services
  // on port 8080 - speech engine running".
  if (snapshot.services_port) {
    status.status_line = fmt::format(
        "Services on port {} - {}{}{}{}", *snapshot.services_port, engine_phrase(snapshot.speech),
        on_phrase(snapshot.voz, voz_name), on_phrase(snapshot.vibevoice, "VibeVoice"),
        on_phrase(snapshot.phonon, "Phonon"));
  } else {
    status.status_line = "Services are not running";
  }
  status.engine = engine_item(snapshot.speech);
  status.voz = voz_item(snapshot.voz, voz_name);
  return status;
}

TraySnapshot take_tray_snapshot(const Backend& backend, const EngineChecks& engines) {
  TraySnapshot snapshot;
  // An empty handle, when no services run, leaves services_port unset.
  if (auto handle = backend.services.services.get()) {
    snapshot.services_port = handle->state().config->port;
  }
  snapshot.speech = see(engines, EngineKind::speech, true);
  snapshot.voz_engines = engines.voz_engines();
  snapshot.voz = see(engines, EngineKind::voz, true);
  snapshot.vibevoice = see(engines, EngineKind::vibevoice, false);
  snapshot.phonon = see(engines, EngineKind::phonon, false);
  return snapshot;
}

void refresh_tray_status(const AppHandle& app) {
  std::optional<TrayStatus> shown;
  // A do-while, so the first pass runs before any wait; with nothing shown yet, every item is set.
  do {
    const TrayStatus status = tray_status_of(take_tray_snapshot(*app.backend, app.engines));
    // Comparing against the last status shown keeps unchanged items from being sent again every
    // pass; shown is updated whatever the setters return.
    if (!shown || shown->status_line != status.status_line) {
      (void)app.shell->set_tray_item("status", status.status_line, false);
    }
    if (!shown || shown->engine != status.engine) {
      (void)app.shell->set_tray_item("engine", status.engine.text, status.engine.enabled);
    }
    if (!shown || shown->voz != status.voz) {
      (void)app.shell->set_tray_item("voz", status.voz.text, status.voz.enabled);
    }
    shown = status;
  } while (app.background->wait_for(kRefreshEvery));
}

}  // namespace harlowmere::app
