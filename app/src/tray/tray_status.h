#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process/engine_process.h"
#include "startup/app_handle.h"
#include "startup/engine_checks.h"

namespace harlowmere::app {

// One engine as the refresher sees it. `port_answers` and `installed` are
// only looked at while the engine is stopped.
struct EngineSeen {
  engine::EngineRun run = engine::EngineRun::stopped;
  bool port_answers = false;
  bool installed = false;
};

// Everything one refresh reads.
struct TraySnapshot {
  // The running services' port; unset when none run.
  std::optional<std::uint16_t> services_port;
  EngineSeen speech;
  EngineSeen voz;
  EngineSeen vibevoice;
  EngineSeen phonon;
  std::vector<std::string> voz_engines;
};

struct TrayItemLook {
  std::string text;
  bool enabled = true;
  bool operator==(const TrayItemLook&) const = default;
};

// What the menu shows: the status line and the two engine items.
struct TrayStatus {
  std::string status_line;
  TrayItemLook engine;
  TrayItemLook voz;
  bool operator==(const TrayStatus&) const = default;
};

TrayStatus tray_status_of(const TraySnapshot& snapshot);

// Reads the snapshot: the services' port under their lock, then each engine's
// state, its port (only while stopped; up to 500 ms each) and install check.
TraySnapshot take_tray_snapshot(const Backend& backend, const EngineChecks& engines);

// The refresher's body: a refresh at once and then every 3 s, each change
// handed to the window shell; ends when the application's background stops.
void refresh_tray_status(const AppHandle& app);

}  // namespace harlowmere::app
