#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/services.h"
#include "base/environment.h"
#include "capture/shell_capture.h"
#include "install/install_progress.h"
#include "install/uv_download.h"
#include "process/engine_dirs.h"
#include "process/engine_process.h"
#include "process/engine_rows.h"

namespace harlowmere::app {

inline constexpr std::uint16_t kEnginePort = 8765;
inline constexpr std::uint16_t kVozPort = 8768;
inline constexpr std::uint16_t kVibevoicePort = 8769;
inline constexpr std::uint16_t kPhononPort = 8770;

// One engine as the shell holds it.
struct EngineSlot {
  std::shared_ptr<engine::EngineProcess> process;
  engine::EngineDirs dirs;
  engine::InstallSlot install = engine::new_install_slot();
};

// The application's one shared state, built once in main and shared by
// std::shared_ptr with the commands, the run-event handler, the setup hook
// and (later) the menu, refresher and install workers. The services slots
// (`services`, `services_error`, `lan`) each have their own lock and nobody
// holds two at once; the engines guard themselves; every other field is fixed
// after start-up.
struct Backend {
  core::ServicesSlots services;
  EngineSlot engine;
  EngineSlot voz;
  EngineSlot vibevoice;
  EngineSlot phonon;
  // The public web app's base address, always ending in "/".
  std::string site;
  // The shell's capture provider over the platform's capture backend, with
  // its own capture state; start_services hands it to the audio routes.
  std::shared_ptr<ShellCapture> capture;
  // Where the installers of the speech engine, Phonon and VibeVoice fetch uv.
  engine::UvSource uv;
};

// The site address: HARLOWMERE_SITE with a "/" appended unless it already
// ends in one (so an empty value gives "/"); unset or not valid text gives
// the build's default site.
std::string resolve_site(const base::Environment& env);

// The Backend of a start-up: each engine's folders under `data_folder` with
// its development copy variable, its EngineProcess on its port and an empty
// install slot, in the order speech engine, Vaz + Iru, VibeVoice, Phonon;
// the capture provider over the Linux capture backend, which reaches the
// sound server and the display only when first used; the uv source.
std::shared_ptr<Backend> make_backend(const std::filesystem::path& data_folder,
                                      const base::Environment& env);

// The slot of one of the four engines.
const EngineSlot& engine_slot(const Backend& backend, engine::EngineKind kind);

}  // namespace harlowmere::app
