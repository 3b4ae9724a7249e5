#pragma once

#include <string>

#include "base/result.h"

namespace harlowmere::platform {

// Hands `target` (an address, a file or a folder) to the desktop's opener,
// xdg-open, as its only argument, and does not wait for it: the desktop shows
// it in the user's chosen program. Fails with the system's text when the
// opener cannot be started; what the opener does afterwards is not reported.
base::Status open_with_system(const std::string& target);

}  // namespace harlowmere::platform
