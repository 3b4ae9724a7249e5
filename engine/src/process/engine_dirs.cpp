#include "process/engine_dirs.h"

namespace harlowmere::engine {

EngineDirs make_engine_dirs(const std::filesystem::path& data_folder, std::string_view id,
                            const std::string& dev_variable, const base::Environment& env) {
  EngineDirs dirs;
  dirs.folder = data_folder / std::filesystem::path(std::string(id));
  // Environment::get already treats text that is not valid Unicode as unset.
  if (auto value = env.get(dev_variable); value && !value->empty()) {
    dirs.dev_dir = std::filesystem::path(*value);
  }
  return dirs;
}

}  // namespace harlowmere::engine
