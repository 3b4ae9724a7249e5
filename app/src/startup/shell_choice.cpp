/*
 * Chooses a windowed or a headless run from HARLOWMERE_SHELL and DISPLAY.
 */
#include "startup/shell_choice.h"

namespace harlowmere::app {

bool wants_desktop_shell(const base::Environment& env) {
  if (env.get("HARLOWMERE_SHELL") == "headless") return false;
  auto display = env.get("DISPLAY");
  return display && !display->empty();
}

}  // namespace harlowmere::app
