#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "install/install_progress.h"
#include "install/install_worker.h"
#include "process/engine_dirs.h"
#include "process/engine_process.h"

namespace harlowmere::engine {

using base::Result;
using base::Status;

enum class EngineKind { speech, voz, vibevoice, phonon };

// The machine an engine would run on: its system ("linux", "macos") and its
// processor family as the program was built for it ("x86_64", "aarch64").
struct Machine {
  std::string_view os;
  std::string_view arch;
};

// The machine this program was built for.
Machine this_machine();

// Apple silicon: macOS on an aarch64 processor.
bool is_apple_silicon(const Machine& machine);

// Whether an engine can run on a machine, and when not, the one sentence
// that says why.
struct EngineReach {
  bool runs_here = false;
  std::string why_not;
};

// What differs between the four engines. One row each; everything else the
// install worker and the self-tests do is the same for all.
struct EngineRow {
  EngineKind kind;
  // The engine's folder under the data folder, and its name on the command
  // line of the test driver.
  std::string_view id;
  std::string_view dev_variable;
  std::uint16_t port;
  std::string_view install_event;
  // The step count shown until the installer's first report.
  unsigned install_steps;
  // Stopped before its install starts (the install rewrites its files).
  bool install_stops_first;
  // Prefix of its log lines ("voz service: {}").
  std::string_view log_prefix;
  // How often a self-test checks, 200 ms apart, that an engine it started is
  // ready.
  unsigned ready_checks;
  // The engine as the self-test's sentences name it.
  std::string_view selftest_name;
  // Its models run only on Apple silicon (MLX); otherwise on 64-bit Linux
  // and macOS, x86_64 or aarch64.
  bool apple_silicon_only;
  // The engine as the sentence of why it cannot run names it ("{} needs
  // ...").
  std::string_view reach_name;
  // Where its installer puts the models, relative to its folder: kept when
  // an unfinished install is cleared away.
  std::string_view model_cache;
};

const EngineRow& engine_row(EngineKind kind);
// By `id` ("engine", "voz", "vibevoice", "phonon").
std::optional<EngineKind> engine_kind(std::string_view id);

// Whether the engine `kind` runs on `machine`, from its row.
EngineReach engine_reach(EngineKind kind, const Machine& machine);

// One engine as the shell (or the test driver) holds it.
struct EngineHandle {
  EngineKind kind = EngineKind::speech;
  std::shared_ptr<EngineProcess> process;
  EngineDirs dirs;
  InstallSlot slot = new_install_slot();
};

// The engine `kind` under `data_folder`, its development copy read from
// `env` as the application does, its process on `port`, an empty slot.
EngineHandle make_engine_handle(EngineKind kind, const std::filesystem::path& data_folder,
                                std::uint16_t port, const base::Environment& env);

// What the starts and installs take from the application.
struct EngineInputs {
  // The speech engine's glossary: "glossary.json" in the data folder.
  std::filesystem::path glossary_file;
  // The services' configured allowed origins, handed to every start.
  std::vector<std::string> allowed_origins;
  // The runtime archive an installer fetches and its expected SHA-256: uv's
  // for the speech engine, VibeVoice and Phonon, Node's for Vaz + Iru.
  std::string archive_url;
  std::string archive_sha256;
  // Vaz + Iru only: the engines the install command was asked for.
  std::vector<std::string> engines;
};

// The engine's start bound to its process and folders.
StartFn start_operation(const EngineHandle& handle, const EngineInputs& inputs);

// The engine's installer bound to its folders and archive.
InstallerFn installer_operation(const EngineHandle& handle, const EngineInputs& inputs);

// The engine's own installed check on `dirs` (engine_installed,
// voz_installed, vibevoice_installed, phonon_installed).
bool installed_check(EngineKind kind, const EngineDirs& dirs);

// The install worker's row for the engine: its slot, event, steps, installer,
// the start after success (services only) on the engine's port, stop-first
// and log prefix.
InstallRow install_row(const EngineHandle& handle, const EngineInputs& inputs);

}  // namespace harlowmere::engine
