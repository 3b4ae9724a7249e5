#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace harlowmere::engine {

// The environment of every uv and Python step, in order: UV_PYTHON_INSTALL_DIR
// ("python" in `folder`), UV_CACHE_DIR ("cache"), UV_PYTHON_PREFERENCE
// ("only-managed"), the engine's model-cache variable, PYTHONUNBUFFERED ("1").
// `folder` is always EngineDirs::folder, also for a development copy.
std::vector<std::pair<std::string, std::string>> uv_environment(
    const std::filesystem::path& folder, const std::string& model_cache_variable,
    const std::filesystem::path& model_cache);

}  // namespace harlowmere::engine
