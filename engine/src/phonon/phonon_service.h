#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_files.h"
#include "base/result.h"
#include "install/install_steps.h"
#include "install/uv_download.h"
#include "install/uv_service.h"
#include "process/engine_dirs.h"
#include "process/engine_process.h"

namespace harlowmere::embedded {
// phonon_server.py (the shared Python joined in) and phonon-macos.txt, byte for byte.
std::span<const base::EmbeddedFile> phonon_scripts();
}  // namespace harlowmere::embedded

namespace harlowmere::engine {

using base::Result;
using base::Status;

inline constexpr std::uint16_t kPhononPort = 8770;
inline constexpr std::string_view kPhononModel = "phonon-2";
inline constexpr std::string_view kPhononNotInstalled =
    "Phonon is not installed yet, or this version of the app needs it installed again.";
inline constexpr std::string_view kPhononDevelopmentCopy =
    "This is a development copy of Phonon: make its .venv-phonon by hand instead.";

// Phonon's row: fermion-research in a Python 3.12 environment, the model
// cache in FERMION_CACHE_DIR ("models").
const UvService& phonon_service();

// The six install steps, "uv" to "done".
const StepTable& phonon_install_steps();

bool phonon_installed(const EngineDirs& dirs);

// Runs on the Phonon install worker; see install_uv_service.
Status install_phonon_service(const EngineDirs& dirs, const UvSource& uv,
                              const ProgressFn& progress);

// Starts phonon_server.py on the process's port; see start_uv_service.
Status start_phonon_service(EngineProcess& process, const EngineDirs& dirs,
                            const std::vector<std::string>& allowed_origins);

}  // namespace harlowmere::engine
