#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_files.h"
#include "base/result.h"
#include "base/version.h"
#include "install/install_steps.h"
#include "install/uv_download.h"
#include "process/engine_dirs.h"
#include "process/engine_process.h"
#include "speech/speech_runtime.h"

namespace harlowmere::embedded {
// The speech engine's service scripts and requirement pins, byte for byte.
std::span<const base::EmbeddedFile> speech_scripts();
}  // namespace harlowmere::embedded

namespace harlowmere::engine {

inline constexpr std::string_view kSpeechSpeakerModel = "nvidia/diar_streaming_sortformer_4spk-v2";
inline constexpr std::string_view kSpeechPython = "3.11";
// What uv is asked for: NeMo unpacks its models with tarfile's `filter`
// argument, which came with 3.11.4.
inline constexpr std::string_view kSpeechPythonRequest = ">=3.11.4,<3.12";
inline constexpr std::string_view kSpeechUvVersion = base::kUvVersion;
// The line the live server prints once its ports answer.
inline constexpr std::string_view kSpeechReadyMarker = "listening on ws://";
inline constexpr std::string_view kSpeechNotInstalled = "The speech engine is not installed yet.";
inline constexpr std::string_view kSpeechDevelopmentCopy =
    "This is a development copy of the speech engine: set up its Python environments in that "
    "folder yourself instead of installing.";

// Where the speech engine's pieces are, for a normal or a development copy.
struct SpeechPaths {
  std::filesystem::path speech_src_dir;
  std::filesystem::path words_venv_dir;
  std::filesystem::path speaker_venv_dir;
  std::filesystem::path words_python;
  std::filesystem::path speaker_python;
};
SpeechPaths speech_paths(const EngineDirs& dirs);

// The nine install steps, "uv" to "done".
const StepTable& speech_install_steps();

// The five service scripts in the order they are written: parakeet_server.py,
// diar_worker.py, file_api.py, glossary_service.py, speech_model.py.
std::span<const base::EmbeddedFile> engine_script_files();

// Development copy: its words Python exists. Normal copy: installed.json is
// complete and records `platform`'s runtime, the words Python exists and
// parakeet_server.py is in place. A marker that records no runtime was
// written before runtimes were recorded, by the MLX installer: it counts on
// Apple silicon only.
bool engine_installed(const EngineDirs& dirs, SpeechPlatform platform = this_speech_platform());

// The runtime a complete installed.json records when it is not `platform`'s
// ("mlx" for a marker that records none): the folder holds a copy made for
// another kind of computer, which an install replaces. Nothing for this
// platform's copy, an incomplete or unreadable marker, or a development copy.
std::optional<std::string> other_runtime_copy(const EngineDirs& dirs,
                                              SpeechPlatform platform = this_speech_platform());

// Installs the engine for `platform` into `dirs.folder` (uv, scripts, that
// platform's pins, two Python environments with their bytecode, both models)
// and writes installed.json last. A copy made for another runtime is deleted
// first, models and Pythons included. Over a working copy of this runtime
// the environments are brought up to date in place and installed.json stays,
// so a Cancel or a failure leaves the copy working. Runs on the caller's
// thread and reports each step's start and every output line through
// `progress`. Refuses a development copy. Gives the first failure's sentence.
base::Status install_speech_engine(const EngineDirs& dirs, const UvSource& uv,
                                   const ProgressFn& progress,
                                   SpeechPlatform platform = this_speech_platform());

// Starts the live server as `process`'s child on its port (the file service
// takes the next one) unless it already runs. A normal copy's scripts are
// brought up to date first. `allowed_origins` are the web pages that may use
// the engine's ports (the services' own list).
base::Status start_speech_engine(EngineProcess& process, const EngineDirs& dirs,
                                 const std::filesystem::path& glossary_file,
                                 const std::vector<std::string>& allowed_origins);

}  // namespace harlowmere::engine
