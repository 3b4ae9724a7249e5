#pragma once

#include "base/result.h"
#include "startup/app_handle.h"

namespace harlowmere::app {

// The setup hook, in this order: starts the local services and prints where
// they listen ("Harlowmere local services listen on http://{host}:{port}/")
// or writes their sentence; starts the installed whole-file services whose
// port is silent; shows the tray icon and its menu; starts the status
// refresher; opens the overlay when HARLOWMERE_OPEN is "subtitles"; on the
// first run writes "first-run-done" and shows the panel; registers the hot
// key; starts the wait for a tray host, after which the toast shows where
// the menu is. Fails only when the tray cannot be built (or the
// application has no icon). Main thread.
base::Status setup_app(const AppHandle& app);

}  // namespace harlowmere::app
