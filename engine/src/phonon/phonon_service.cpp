/*
 * Describes the Phonon engine as one uv-service record. Its install, status and start requests
 * pass through the generic uv-service functions with that record.
 */
#include "phonon/phonon_service.h"

namespace harlowmere::engine {

const UvService& phonon_service() {
  // A function-local static, built once on first call under the language's thread-safe
  // initialisation. Every caller shares one record, and references into it stay valid.
  static const UvService service{
      .script = "phonon_server.py",
      .pins = "phonon-macos.txt",
      .files = embedded::phonon_scripts(),
      .dev_venv = ".venv-phonon",
      .model_cache_variable = "FERMION_CACHE_DIR",
      .model_cache_folder = "models",
      .start_environment = {},
      .python = "3.12",
      .model = std::string(kPhononModel),
      .steps =
          {
              {"uv", "Getting the installer (uv)"},
              {"files", "Putting the service's files in place"},
              {"python", "Making its Python (this downloads Python)"},
              {"packages", "Installing the packages (about 1.1 GB, PyTorch among them)"},
              {"model", "Downloading the model (about 330 MB)"},
              {"done", "Finishing"},
          },
      .marker = {{"fermion-research", "0.2.15"},
                 {"model", kPhononModel},
                 {"python", "3.12"},
                 {"uv", "0.11.5"}},
      .development_copy = std::string(kPhononDevelopmentCopy),
      .not_installed = std::string(kPhononNotInstalled),
  };
  return service;
}

// Returns a reference into the static record, so it lives for the whole program.
const StepTable& phonon_install_steps() { return phonon_service().steps; }

bool phonon_installed(const EngineDirs& dirs) {
  return uv_service_installed(phonon_service(), dirs);
}

Status install_phonon_service(const EngineDirs& dirs, const UvSource& uv,
                              const ProgressFn& progress) {
  // All Phonon-specific choices live in the record; these wrappers only pass it on.
  return install_uv_service(phonon_service(), dirs, uv, progress);
}

Status start_phonon_service(EngineProcess& process, const EngineDirs& dirs,
                            const std::vector<std::string>& allowed_origins) {
  return start_uv_service(phonon_service(), process, dirs, allowed_origins);
}

}  // namespace harlowmere::engine
