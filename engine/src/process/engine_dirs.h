#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/environment.h"

namespace harlowmere::engine {

// Where one engine lives. Built once at start-up and never changed.
struct EngineDirs {
  // The data folder joined with the engine's id ("engine", "voz", "vibevoice",
  // "phonon"). Caches, models and installed.json always live here, also when a
  // development copy is set.
  std::filesystem::path folder;
  // The engine's development copy: the value of its variable, unchanged, when
  // that variable is set, valid text and not empty. Nothing checks that the
  // folder exists. A development copy is run as it is: nothing is ever
  // written into it, and it is never installed into or removed.
  std::optional<std::filesystem::path> dev_dir;
};

// The folders of the engine `id` under `data_folder`, with the development
// copy taken from the variable `dev_variable` of `env`.
EngineDirs make_engine_dirs(const std::filesystem::path& data_folder, std::string_view id,
                            const std::string& dev_variable,
                            const base::Environment& env = base::Environment::process());

// True when `dirs` names a development copy.
inline bool is_development_copy(const EngineDirs& dirs) { return dirs.dev_dir.has_value(); }

}  // namespace harlowmere::engine
