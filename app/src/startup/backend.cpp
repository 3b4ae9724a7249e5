/*
 * Builds the Backend at start-up: make_backend fills one EngineSlot per engine through
 * make_engine, then resolves the site address and creates the capture provider and the uv source;
 * engine_slot maps an engine kind to its slot.
 */
#include "startup/backend.h"

#include "capture/linux_capture_backend.h"
#include "install/engine_removal.h"
#include "install/install_worker.h"
#include "startup/build_settings.h"

namespace harlowmere::app {

std::string resolve_site(const base::Environment& env) {
  auto site = env.get("HARLOWMERE_SITE");
  if (!site) return std::string(kDefaultSite);
  if (site->empty() || site->back() != '/') *site += '/';
  return *site;
}

namespace {

EngineSlot make_engine(const std::filesystem::path& data_folder, std::string_view id,
                       const std::string& variable, std::uint16_t port,
                       const base::Environment& env) {
  EngineSlot slot;
  slot.dirs = engine::make_engine_dirs(data_folder, id, variable, env);
  // Each slot gets its own EngineProcess on the given port, and its folders come from data_folder,
  // the id and the variable.
  slot.process = engine::new_engine_process(port);
  // What a removal cut short by the last quit left beside the folder.
  engine::sweep_removed_copies(slot.dirs.folder);
  // An install the last run never finished says so until the next install.
  if (engine::install_was_interrupted(slot.dirs.folder)) {
    slot.install->with([](engine::InstallProgress& progress) {
      progress = engine::interrupted_install_progress();
    });
  }
  return slot;
}

}  // namespace

std::shared_ptr<Backend> make_backend(const std::filesystem::path& data_folder,
                                      const base::Environment& env) {
  auto backend = std::make_shared<Backend>();
  // Each engine has its own folder id, development copy variable and fixed port.
  backend->engine =
      make_engine(data_folder, "engine", "HARLOWMERE_ENGINE_DEV_DIR", kEnginePort, env);
  backend->voz = make_engine(data_folder, "voz", "HARLOWMERE_VOZ_DEV_DIR", kVozPort, env);
  backend->vibevoice =
      make_engine(data_folder, "vibevoice", "HARLOWMERE_VIBEVOICE_DEV_DIR", kVibevoicePort, env);
  backend->phonon =
      make_engine(data_folder, "phonon", "HARLOWMERE_PHONON_DEV_DIR", kPhononPort, env);
  backend->site = resolve_site(env);
  backend->capture =
      std::make_shared<ShellCapture>(std::make_shared<platform::LinuxCaptureBackend>());
  backend->uv = engine::uv_source(env);
  return backend;
}

// Returns a reference into backend, which is valid only as long as that Backend lives.
const EngineSlot& engine_slot(const Backend& backend, engine::EngineKind kind) {
  switch (kind) {
    case engine::EngineKind::speech:
      return backend.engine;
    case engine::EngineKind::voz:
      return backend.voz;
    case engine::EngineKind::vibevoice:
      return backend.vibevoice;
    case engine::EngineKind::phonon:
      return backend.phonon;
  }
  // Reached only when kind holds a value outside the four enumerators; the speech engine's slot is
  // returned then.
  return backend.engine;
}

}  // namespace harlowmere::app
