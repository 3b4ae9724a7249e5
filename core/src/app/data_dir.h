#pragma once

#include <filesystem>

#include "base/environment.h"

namespace harlowmere::core {

// The application's data folder: HARLOWMERE_DATA_DIR exactly as given, else
// "Library/Application Support/Harlowmere" under HOME (or under "." without HOME).
// The folder is not created here; writers create what they need.
std::filesystem::path data_dir(const base::Environment& env = base::Environment::process());

}  // namespace harlowmere::core
