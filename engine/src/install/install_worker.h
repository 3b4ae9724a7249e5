#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "install/install_progress.h"
#include "install/install_steps.h"
#include "process/engine_process.h"

namespace harlowmere::engine {

using base::Result;
using base::Status;

inline constexpr std::string_view kInstallAlreadyRunning = "The install is already running.";
inline constexpr std::string_view kInstallInterrupted =
    "The last install was interrupted; install again to finish it.";
inline constexpr std::string_view kRemoveWhileInstalling =
    "The install of this engine is still running. Remove it once the install has finished.";

// Sends one install event (its name and the slot's JSON form) to every page.
// May be called from any thread, with the engine's slot locked, so it must
// not wait for anything that could be waiting for that slot. Exceptions are
// caught and dropped by the caller.
using EmitFn = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// Writes one log line (no trailing newline) for a person reading the
// program's standard error.
using LogFn = std::function<void(const std::string& line)>;

// Runs an engine's installer on the worker's thread with the progress
// callback; everything else the installer needs is bound in.
using InstallerFn = std::function<Status(const ProgressFn& progress)>;

// Starts an installed service (its process and folders bound in).
using StartFn = std::function<Status()>;

// Everything the generic worker knows of one engine. Every engine behaves
// the same; only these values differ.
struct InstallRow {
  // The engine's slot in the shell.
  InstallSlot slot;
  // "engine-install", "voz-install", "vibevoice-install", "phonon-install".
  std::string event;
  // The step count the slot shows until the installer's first report.
  unsigned of = 0;
  InstallerFn installer;
  // After a successful install, when `port` does not answer; empty for the
  // speech engine, which an install never starts.
  StartFn start;
  std::uint16_t port = 0;
  // Stopped before the worker starts when `stop_first` is set (services whose
  // files an install rewrites while they run).
  std::shared_ptr<EngineProcess> process;
  bool stop_first = false;
  // A failed start after the install is logged as "{log_prefix}: {sentence}".
  std::string log_prefix;
  // The engine's folder, which holds the mark of an install under way (see
  // install_was_interrupted); empty: no mark is kept.
  std::filesystem::path folder;
  // Whether the engine counts as installed. An interrupted or cancelled
  // install's folder is emptied before the next install unless it does.
  std::function<bool()> installed;
  // What emptying the folder leaves, relative to it: the model cache.
  std::vector<std::filesystem::path> keep;
};

// Whether `folder` holds the mark of an install that never ended: the program
// was quit, killed or lost its power while it ran.
bool install_was_interrupted(const std::filesystem::path& folder);

// The slot a start-up shows for an engine whose install was interrupted: not
// running, not done, the error kInstallInterrupted.
InstallProgress interrupted_install_progress();

// How the worker reaches the world; tests replace each part.
struct WorkerHooks {
  EmitFn emit;
  // Standard error by default.
  LogFn log;
  // Starts `body` on a new plain thread and does not wait for it; gives the
  // system's error text when no thread can be made. Default: a std::thread
  // that join_install_workers waits for.
  std::function<Status(std::function<void()> body)> launch;
  // Whether something answers on the port; port_in_use by default.
  std::function<bool(std::uint16_t port)> port_answers;
};

// The progress callback of one engine: copies each report into the slot
// (message cut to 200 characters) and emits the slot's whole state, with the
// slot locked so that events reach the pages in the order the slot changed.
// Callable from any thread.
ProgressFn make_progress_callback(InstallSlot slot, std::string event, EmitFn emit);

// The install command's contract: refuses with kInstallAlreadyRunning while
// the slot's install runs (nothing changes, no event); otherwise resets the
// slot to running / "Starting" / `row.of` (no event), stops the service when
// `row.stop_first`, forgets how an earlier start ended (forget_ended_child),
// and starts the worker thread without waiting for it.
// When no thread can be made, the slot is left failed with the sentence
// (never running) and the same sentence is the answer.
Status start_install(InstallRow row, WorkerHooks hooks);

// The worker's thread body: empties `row.folder` (all but `row.keep`) when an
// interrupted install left it and the engine does not count as installed,
// runs the installer
// (marking the install as under way in the folder at its first report), then,
// with the slot locked, writes the final state, starts the service when the
// install succeeded and its port is silent (a failed start is logged, the
// slot still says "Installed"), and emits the final state, which always has
// `running` false. An install that succeeded is "Installed" whatever Cancel
// or quit came after its last command. One the user cancelled ends in the
// empty slot, as if never begun, its folder emptied but for `row.keep` unless
// the engine counted as installed when the worker began or still does. The mark goes when the
// installer returns, unless the install failed while the application was quitting
// (install_groups_ending): only then does the next start say it was interrupted.
void run_install_worker(const InstallRow& row, const WorkerHooks& hooks);

// Waits until every worker started by the default launch has ended, thread
// and all, or `bound` passed; gives whether all had. Quitting calls it after
// end_install_groups, before the process exits under a worker still ending.
bool join_install_workers(std::chrono::milliseconds bound);

// The remove commands' first step: refuses with kRemoveWhileInstalling while
// the slot's install runs, so a remove never pulls the folder from under a
// worker; otherwise puts the slot back to the empty state.
Status reset_install_slot_for_remove(const InstallSlot& slot);

// The Cancel of a running install: ends the process groups it started (with
// whatever they started) and its downloads, and refuses it new ones; the slot
// says kInstallCancelling at once (emitted as `event`, still running) and
// keeps saying it; its worker then ends as run_install_worker says (the
// empty slot, unless it had already succeeded). Nothing happens when no
// install runs or it is being cancelled already.
void cancel_install(const InstallSlot& slot, const std::string& event, const EmitFn& emit);

// Starts `body` on a plain thread of its own that join_install_workers waits
// for, and does not wait for it; gives the system's error text when no
// thread can be made.
Status launch_worker_thread(std::function<void()> body);

// Hooks that emit through `emit` and use the real log, threads and probe.
WorkerHooks default_worker_hooks(EmitFn emit);

}  // namespace harlowmere::engine
