#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "process/engine_rows.h"
#include "selftest/selftest.h"

namespace harlowmere::engine {

using base::Result;
using base::Status;

// How the self-test commands run; tests shorten the waits and stand in for
// the system tools.
struct SelftestOptions {
  std::filesystem::path scratch_root = default_scratch_root();
  ClipTools tools = default_clip_tools();
  std::chrono::milliseconds ready_pause{200};
  // Replaces the engine row's count of readiness checks.
  std::optional<unsigned> ready_checks;
  LiveLimits live;
  FileLimits file;
};

// The body of engine_selftest, voz_selftest, vibevoice_selftest and
// phonon_selftest for `handle`'s engine; blocks, so the shell runs it on the
// blocking pool. `engine_arg` is voz_selftest's `engine` ("granite" picks
// Granite; anything else, "Granite" included, Voz with speaker labels).
//
// When the engine reads stopped and its port is silent it is started and
// waited for (up to the row's checks, 200 ms apart; one that ends meanwhile
// fails the command with ended_while_starting); then each run makes a
// fresh folder of its own in the scratch folder (removed at its end), makes
// the clip and asks the engine: the speech engine live over /asr, the others
// with the whole file over /jobs.
// Fails (instead of answering a result) only before the engine is asked: a
// failed start, the scratch folder or the clip.
Result<SelftestResult> run_selftest_command(const EngineHandle& handle, const EngineInputs& inputs,
                                            const std::string& engine_arg = "",
                                            const SelftestOptions& options = {});

// How the command fails when the engine it started ends before it is ready:
// kEngineEndedWhileStarting and its last line that is not blank, else kEngineEndedSilently. Its
// last lines are waited for up to kEngineOutputWait.
inline constexpr std::string_view kEngineEndedWhileStarting = "The engine stopped while starting.";
inline constexpr std::string_view kEngineEndedSilently =
    "The engine stopped while starting, without saying why.";
inline constexpr std::chrono::milliseconds kEngineOutputWait{5000};

// The /jobs query of a whole-file test: voz "engine=granite&diarize=0" for
// exactly "granite", else "diarize=1"; vibevoice "diarize=1"; phonon
// "diarize=0". Empty for the speech engine.
std::string selftest_query(EngineKind kind, const std::string& engine_arg);

}  // namespace harlowmere::engine
