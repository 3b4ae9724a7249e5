/*
 * Builds the variables added to an install command: uv keeps Python and its cache under `folder`
 * and uses only managed Pythons, the named variable gets `model_cache`, and Python runs
 * unbuffered.
 */
#include "install/uv_environment.h"

namespace harlowmere::engine {
namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> uv_environment(
    const fs::path& folder, const std::string& model_cache_variable, const fs::path& model_cache) {
  return {
      {"UV_PYTHON_INSTALL_DIR", (folder / "python").string()},
      {"UV_CACHE_DIR", (folder / "cache").string()},
      {"UV_PYTHON_PREFERENCE", "only-managed"},
      {model_cache_variable, model_cache.string()},
      {"PYTHONUNBUFFERED", "1"},
  };
}

}  // namespace harlowmere::engine
