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
// vibevoice_server.py (the shared Python joined in) and vibevoice-macos.txt, byte for
// byte.
std::span<const base::EmbeddedFile> vibevoice_scripts();
}  // namespace harlowmere::embedded

namespace harlowmere::engine {

using base::Result;
using base::Status;

inline constexpr std::uint16_t kVibeVoicePort = 8769;
inline constexpr std::string_view kVibeVoiceModel = "mlx-community/VibeVoice-ASR-4bit";
inline constexpr std::string_view kVibeVoiceNotInstalled =
    "VibeVoice is not installed yet, or this version of the app needs it installed again.";
inline constexpr std::string_view kVibeVoiceDevelopmentCopy =
    "This is a development copy of VibeVoice: make its .venv-vibevoice by hand instead.";

// VibeVoice's row: mlx-audio in a Python 3.12 environment, the model cache
// in HF_HOME ("huggingface"), kept offline while serving.
const UvService& vibevoice_service();

// The six install steps, "uv" to "done".
const StepTable& vibevoice_install_steps();

bool vibevoice_installed(const EngineDirs& dirs);

// Runs on the VibeVoice install worker; see install_uv_service.
Status install_vibevoice_service(const EngineDirs& dirs, const UvSource& uv,
                                 const ProgressFn& progress);

// Starts vibevoice_server.py on the process's port; see start_uv_service.
Status start_vibevoice_service(EngineProcess& process, const EngineDirs& dirs,
                               const std::vector<std::string>& allowed_origins);

}  // namespace harlowmere::engine
