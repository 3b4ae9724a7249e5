#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/embedded_files.h"
#include "base/result.h"
#include "install/install_steps.h"
#include "install/uv_download.h"
#include "process/engine_dirs.h"
#include "process/engine_process.h"

namespace harlowmere::engine {

using base::Result;
using base::Status;

// The line a whole-file service prints once its port answers.
inline constexpr std::string_view kHttpServiceReadyMarker = "listening on http://";

// What tells one uv Python service from another: a service script with its
// pins, installed with the engine's private uv into a virtual environment of
// its own, warmed (model fetched) by the script itself, and run as an engine
// child. Built once per engine and never changed.
struct UvService {
  // The service script, "src/{script}" in the engine's folder.
  std::string script;
  // The pins file, "requirements/{pins}" in the engine's folder.
  std::string pins;
  // The embedded copies: holds `script` and `pins` by those names.
  std::span<const base::EmbeddedFile> files;
  // The virtual environment of a development copy, inside its folder.
  std::string dev_venv;
  // The model cache: this variable names "{model_cache_folder}" in the
  // engine's folder, at install and at start, also for a development copy.
  std::string model_cache_variable;
  std::string model_cache_folder;
  // Added to a start's environment after the model cache.
  std::vector<std::pair<std::string, std::string>> start_environment;
  // The Python version uv makes the environment with.
  std::string python;
  // The model the script is warmed and started with (--model).
  std::string model;
  // Six rows: uv, files, python, packages, model, done.
  StepTable steps;
  // The descriptive keys of installed.json ("complete" is added).
  nlohmann::json marker;
  // Sentences: an install refused for a development copy, and a start of a
  // service that is not installed or whose pins are not this application's.
  std::string development_copy;
  std::string not_installed;
};

// Where one service's pieces are.
struct UvServicePaths {
  // "src" in the engine's folder, or the development folder; also the
  // child's working folder.
  std::filesystem::path script_dir;
  std::filesystem::path script;
  // "venv" in the engine's folder, or `dev_venv` in the development folder.
  std::filesystem::path venv_dir;
  std::filesystem::path python;
  // Always under the engine's folder.
  std::filesystem::path pins;
};
UvServicePaths uv_service_paths(const UvService& service, const EngineDirs& dirs);

// Development copy: its Python and its script exist. Normal copy: the pins on
// disk equal the embedded ones byte for byte, installed.json is complete, and
// the Python and the script exist.
bool uv_service_installed(const UvService& service, const EngineDirs& dirs);

// Installs the service into `dirs.folder`: deletes installed.json first
// unless the folder holds a working copy (whose environment is then kept and
// updated, so that it works until the install has ended), gets uv unless
// bin/uv is there, writes the script and the pins, then runs uv venv, uv pip
// install (writing the bytecode) and the script's --warm with the uv
// environment, and writes installed.json last. Each step's start and every output line go to
// `progress` on the caller's thread. Refuses a development copy. Failure: the
// first failing step's sentence ("Could not create {}: {}", the uv download's,
// the system's error text for files, "{label}: could not start ({})",
// "{label} failed (exit {}). {error line, or Last line: ...}").
Status install_uv_service(const UvService& service, const EngineDirs& dirs, const UvSource& uv,
                          const ProgressFn& progress);

// Starts the service as `process`'s child on its port unless one runs. A
// normal copy's script is brought up to date first; a failed write ends the
// start with the system's error text. `allowed_origins` are the web pages that
// may use the service (the services' own list), handed over as ALLOWED_ORIGINS.
// Failure: `not_installed`, the refresh error, or spawn_engine's sentence.
Status start_uv_service(const UvService& service, EngineProcess& process, const EngineDirs& dirs,
                        const std::vector<std::string>& allowed_origins);

}  // namespace harlowmere::engine
