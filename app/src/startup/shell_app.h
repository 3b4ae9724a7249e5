#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/services.h"
#include "shell/window_shell.h"
#include "startup/app_config.h"
#include "startup/app_handle.h"
#include "startup/backend.h"

namespace harlowmere::app {

// Shows the setup panel, unminimises it and gives it the focus, each step
// tried even when the one before failed; nothing when there is no panel.
// Main thread.
void show_panel(platform::WindowShell& shell);

// The close handler: never lets a window close. The overlay is turned off
// (close_overlay); any other window is hidden. Main thread.
bool on_window_close(const AppHandle& app, const std::string& label);

// How long quitting waits for the killed install commands to end.
inline constexpr std::chrono::milliseconds kInstallEndBound{5000};

// Ends every running install's commands with all they started, and waits
// for their workers to end (both within kInstallEndBound), then stops the four engines, in the
// order speech engine, Vaz + Iru, VibeVoice, Phonon, each killed and waited for. No install starts
// a command afterwards.
void stop_engines(Backend& backend);

// The run-event handler: the loop's exit stops the engines; a reopen shows
// the panel. Main thread.
void on_run_event(Backend& backend, platform::WindowShell& shell, platform::RunEvent event);

// How the shell (re)starts the local services: on `runtime`, with the
// Backend's capture provider and the speech engine's status, configured from
// `env`.
core::ServicesOptions services_options(const Backend& backend, core::Runtime& runtime,
                                       const base::Environment& env = base::Environment::process());

}  // namespace harlowmere::app
