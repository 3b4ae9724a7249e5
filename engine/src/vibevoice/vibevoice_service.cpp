/*
 * Describes VibeVoice as a single static UvService row and passes it to the shared uv_service
 * functions, so the step table, installed check, install and start all work from one description.
 */
#include "vibevoice/vibevoice_service.h"

namespace harlowmere::engine {

const UvService& vibevoice_service() {
  // Built once, on the first call, as a function-local static, so the references this function and
  // vibevoice_install_steps return stay valid for the rest of the program. kVibeVoiceModel feeds
  // both .model and the marker's "model" entry.
  static const UvService service{
      .script = "vibevoice_server.py",
      .pins = "vibevoice-macos.txt",
      .files = embedded::vibevoice_scripts(),
      .dev_venv = ".venv-vibevoice",
      .model_cache_variable = "HF_HOME",
      .model_cache_folder = "huggingface",
      // The model is fetched by the install only, never while serving.
      .start_environment = {{"HF_HUB_OFFLINE", "1"}},
      .python = "3.12",
      .model = std::string(kVibeVoiceModel),
      .steps =
          {
              {"uv", "Getting the installer (uv)"},
              {"files", "Putting the service's files in place"},
              {"python", "Making its Python (this downloads Python)"},
              {"packages", "Installing the packages (about 500 MB)"},
              {"model", "Downloading the model (about 5.3 GB)"},
              {"done", "Finishing"},
          },
      .marker = {{"mlx-audio", "0.6.5"},
                 {"model", kVibeVoiceModel},
                 {"python", "3.12"},
                 {"uv", "0.11.5"}},
      .development_copy = std::string(kVibeVoiceDevelopmentCopy),
      .not_installed = std::string(kVibeVoiceNotInstalled),
  };
  return service;
}

// Returns a reference into the static row rather than a copy, so callers see the same six rows the
// install uses.
const StepTable& vibevoice_install_steps() { return vibevoice_service().steps; }

bool vibevoice_installed(const EngineDirs& dirs) {
  return uv_service_installed(vibevoice_service(), dirs);
}

Status install_vibevoice_service(const EngineDirs& dirs, const UvSource& uv,
                                 const ProgressFn& progress) {
  return install_uv_service(vibevoice_service(), dirs, uv, progress);
}

Status start_vibevoice_service(EngineProcess& process, const EngineDirs& dirs,
                               const std::vector<std::string>& allowed_origins) {
  return start_uv_service(vibevoice_service(), process, dirs, allowed_origins);
}

}  // namespace harlowmere::engine
