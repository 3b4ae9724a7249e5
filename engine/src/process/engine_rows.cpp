/*
 * Holds one fixed row per engine kind and turns an EngineHandle plus the application's inputs into
 * the closures and rows the install worker and the starts use. engine_row indexes the table by the
 * kind's enum value, so the table must stay in EngineKind's order (speech, voz, vibevoice,
 * phonon). Start and installer closures copy the handle's shared process pointer and folders, so
 * they keep the EngineProcess alive after the handle is gone. engine_reach decides from a row and
 * a Machine whether an engine can run, and builds the sentence saying why not.
 */
#include "process/engine_rows.h"

#include <array>
#include <cstdlib>

#include "install/uv_download.h"
#include "phonon/phonon_service.h"
#include "speech/speech_engine.h"
#include "vibevoice/vibevoice_service.h"
#include "voz/voz_service.h"

namespace harlowmere::engine {

namespace {

constexpr std::string_view kNeeds64Bit =
    " needs a 64-bit Intel, AMD or ARM processor (x86_64 or aarch64); it cannot run on this "
    "computer.";
constexpr std::string_view kNeedsAppleSilicon =
    " needs a Mac with Apple silicon; it cannot run on this computer.";

// Rows in EngineKind order, fields in EngineRow's order. ready_checks sets how long a self-test
// waits at 200 ms per check: 300 for the speech engine is 60 seconds, 50 for voz is 10 seconds.
// The two Apple-silicon-only rows are also the two stopped before their install.
const std::array<EngineRow, 4> kRows = {{
    {EngineKind::speech, "engine", "HARLOWMERE_ENGINE_DEV_DIR", 8765, "engine-install", 9, false,
     "speech engine", 300, "the speech engine", false, "Parakeet", "huggingface"},
    {EngineKind::voz, "voz", "HARLOWMERE_VOZ_DEV_DIR", 8768, "voz-install", 5, false, "voz service",
     50, "the Vaz + Iru service", false, "The Vaz + Iru service", "data/models"},
    // Their models run only on MLX, which has no Linux build.
    {EngineKind::vibevoice, "vibevoice", "HARLOWMERE_VIBEVOICE_DEV_DIR", 8769, "vibevoice-install",
     6, true, "vibevoice service", 100, "VibeVoice", true, "VibeVoice", "huggingface"},
    {EngineKind::phonon, "phonon", "HARLOWMERE_PHONON_DEV_DIR", 8770, "phonon-install", 6, true,
     "phonon service", 100, "the Phonon service", true, "Phonon", "models"},
}};

}  // namespace

// The enum's value is the index: speech is 0, voz 1, vibevoice 2, phonon 3, so
// EngineKind::vibevoice gives the row with port 8769.
const EngineRow& engine_row(EngineKind kind) { return kRows[static_cast<std::size_t>(kind)]; }

// Linear search over the four ids; an unknown id gives nullopt. The speech engine's id is
// "engine", not "speech", so engine_kind("speech") finds nothing.
std::optional<EngineKind> engine_kind(std::string_view id) {
  for (const auto& row : kRows) {
    if (row.id == id) return row.kind;
  }
  return std::nullopt;
}

// Fixed when the program is compiled, not probed at run time: every build that is not for Apple
// reports "linux", and a processor other than aarch64 or x86_64 reports "unknown".
Machine this_machine() {
#if defined(__APPLE__)
  constexpr std::string_view os = "macos";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return {os, arch};
}

bool is_apple_silicon(const Machine& machine) {
  return machine.os == "macos" && machine.arch == "aarch64";
}

// The Apple-silicon check comes first, so a 64-bit Linux machine still cannot run those rows.
// Example: phonon on {"linux", "x86_64"} gives false with "the Phonon service needs a Mac with
// Apple silicon; it cannot run on this computer."; speech on arch "unknown" gives the 64-bit
// sentence after "the speech engine".
EngineReach engine_reach(EngineKind kind, const Machine& machine) {
  const EngineRow& row = engine_row(kind);
  const bool bits64 = machine.arch == "x86_64" || machine.arch == "aarch64";
  if (row.apple_silicon_only) {
    if (is_apple_silicon(machine)) return {true, {}};
    return {false, std::string(row.reach_name) + std::string(kNeedsAppleSilicon)};
  }
  if (bits64) return {true, {}};
  return {false, std::string(row.reach_name) + std::string(kNeeds64Bit)};
}

// The development copy is looked up through the row's dev_variable in `env`; the slot comes from
// EngineHandle's default member initializer.
EngineHandle make_engine_handle(EngineKind kind, const std::filesystem::path& data_folder,
                                std::uint16_t port, const base::Environment& env) {
  const EngineRow& row = engine_row(kind);
  EngineHandle handle;
  handle.kind = kind;
  handle.process = new_engine_process(port);
  handle.dirs = make_engine_dirs(data_folder, row.id, std::string(row.dev_variable), env);
  return handle;
}

// Each closure captures the process pointer, folders and origins by value at this call, so later
// changes to `inputs` do not reach an already built start. Only the speech engine also gets the
// glossary file.
StartFn start_operation(const EngineHandle& handle, const EngineInputs& inputs) {
  switch (handle.kind) {
    case EngineKind::speech:
      return [process = handle.process, dirs = handle.dirs, glossary = inputs.glossary_file,
              origins = inputs.allowed_origins] {
        return start_speech_engine(*process, dirs, glossary, origins);
      };
    case EngineKind::vibevoice:
      return [process = handle.process, dirs = handle.dirs, origins = inputs.allowed_origins] {
        return start_vibevoice_service(*process, dirs, origins);
      };
    case EngineKind::phonon:
      return [process = handle.process, dirs = handle.dirs, origins = inputs.allowed_origins] {
        return start_phonon_service(*process, dirs, origins);
      };
    case EngineKind::voz:
      return [process = handle.process, dirs = handle.dirs, origins = inputs.allowed_origins] {
        return start_voz_service(*process, dirs, origins);
      };
  }
  // Every engine kind has its case above.
  std::abort();
}

// The speech engine, VibeVoice and Phonon are given the archive as a UvSource; voz is given it as
// a NodeSource plus the list of engines the install was asked for. The returned installer reports
// through the ProgressFn passed when it runs.
InstallerFn installer_operation(const EngineHandle& handle, const EngineInputs& inputs) {
  switch (handle.kind) {
    case EngineKind::speech:
      return [dirs = handle.dirs, uv = UvSource{inputs.archive_url, inputs.archive_sha256}](
                 const ProgressFn& progress) { return install_speech_engine(dirs, uv, progress); };
    case EngineKind::vibevoice:
      return
          [dirs = handle.dirs, uv = UvSource{inputs.archive_url, inputs.archive_sha256}](
              const ProgressFn& progress) { return install_vibevoice_service(dirs, uv, progress); };
    case EngineKind::phonon:
      return [dirs = handle.dirs, uv = UvSource{inputs.archive_url, inputs.archive_sha256}](
                 const ProgressFn& progress) { return install_phonon_service(dirs, uv, progress); };
    case EngineKind::voz:
      return [dirs = handle.dirs, node = NodeSource{inputs.archive_url, inputs.archive_sha256},
              engines = inputs.engines](const ProgressFn& progress) {
        return install_voz_service(dirs, node, engines, progress);
      };
  }
  // Every engine kind has its case above.
  std::abort();
}

// The false after the switch is reached only by a value outside the four enumerators.
bool installed_check(EngineKind kind, const EngineDirs& dirs) {
  switch (kind) {
    case EngineKind::speech:
      return engine_installed(dirs);
    case EngineKind::vibevoice:
      return vibevoice_installed(dirs);
    case EngineKind::phonon:
      return phonon_installed(dirs);
    case EngineKind::voz:
      return voz_installed(dirs);
  }
  return false;
}

// Builds the install worker's row; the start is left empty for the speech engine, so the worker
// has nothing to start after its install.
InstallRow install_row(const EngineHandle& handle, const EngineInputs& inputs) {
  const EngineRow& row = engine_row(handle.kind);
  InstallRow out;
  out.slot = handle.slot;
  out.event = std::string(row.install_event);
  out.of = row.install_steps;
  out.installer = installer_operation(handle, inputs);
  // An install never starts the speech engine.
  if (handle.kind != EngineKind::speech) out.start = start_operation(handle, inputs);
  // The live process's port wins; the row's default port is used only when the handle holds no
  // process.
  out.port = handle.process ? handle.process->port() : row.port;
  out.process = handle.process;
  out.stop_first = row.install_stops_first;
  out.log_prefix = std::string(row.log_prefix);
  out.folder = handle.dirs.folder;
  // A development copy keeps its caches in the folder: never emptied.
  out.installed = [kind = handle.kind, dirs = handle.dirs] {
    // Checked each time the closure is called, not once now, so it sees files the install has just
    // written.
    return is_development_copy(dirs) || installed_check(kind, dirs);
  };
  // The model cache path stays relative to the engine's folder, as the row stores it.
  out.keep = {std::filesystem::path(row.model_cache)};
  return out;
}

}  // namespace harlowmere::engine
