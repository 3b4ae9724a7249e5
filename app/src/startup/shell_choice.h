#pragma once

#include "base/environment.h"

namespace harlowmere::app {

// True when the program should open windows on the X display: DISPLAY is set
// and not empty, and HARLOWMERE_SHELL does not ask for "headless".
bool wants_desktop_shell(const base::Environment& env);

}  // namespace harlowmere::app
