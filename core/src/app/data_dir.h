#pragma once

#include <filesystem>

#include "base/environment.h"

namespace harlowmere::core {

// The application's data folder: HARLOWMERE_DATA_DIR exactly as given, else
// "harlowmere" under XDG_DATA_HOME when that is absolute, else
// ".local/share/harlowmere" under HOME, else (no usable HOME) the relative
// "./Library/Application Support/Harlowmere".
// The folder is not created here; writers create what they need.
std::filesystem::path data_dir(const base::Environment& env = base::Environment::process());

}  // namespace harlowmere::core
