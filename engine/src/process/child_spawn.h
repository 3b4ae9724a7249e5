#pragma once

// Children of the engine library (engines, install commands) start through
// the platform's one helper (system/child_process.h), under its rules for
// descriptors and signals. Internal to the engine library.

#include <string>

#include "system/child_process.h"

namespace harlowmere::engine::detail {

// The system's text for an errno value, e.g. "No such file or directory".
std::string error_text(int err);

}  // namespace harlowmere::engine::detail
