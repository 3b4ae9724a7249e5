#include "selftest/selftest_commands.h"

#include <thread>

#include <fmt/format.h>

namespace harlowmere::engine {

std::string selftest_query(EngineKind kind, const std::string& engine_arg) {
  switch (kind) {
    case EngineKind::voz:
      return engine_arg == "granite" ? "engine=granite&diarize=0" : "diarize=1";
    case EngineKind::vibevoice:
      return "diarize=1";
    case EngineKind::phonon:
      return "diarize=0";
    case EngineKind::speech:
      return "";
  }
  return "";
}

namespace {

std::string ended_while_starting(EngineProcess& process) {
  // An engine that knows why it cannot start says so in its last line.
  const std::vector<std::string> lines = log_lines_after_output(process, kEngineOutputWait);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->find_first_not_of(" \t") != std::string::npos) {
      return fmt::format("{} {}", kEngineEndedWhileStarting, *line);
    }
  }
  return std::string(kEngineEndedSilently);
}

// Starts the engine when neither we nor anyone else runs it, then waits for
// it to become ready; an engine that was already starting is not waited for.
// One that ends before it is ready fails the start with what it said last.
Status start_when_off(const EngineHandle& handle, const EngineInputs& inputs,
                      const SelftestOptions& options) {
  EngineProcess& process = *handle.process;
  if (engine_state(process) != EngineRun::stopped || port_in_use(process.port())) {
    return Status::success();
  }
  const EngineRow& row = engine_row(handle.kind);
  if (Status started = start_operation(handle, inputs)(); !started) return started;
  const unsigned checks = options.ready_checks.value_or(row.ready_checks);
  for (unsigned i = 0; i < checks; ++i) {
    const EngineRun run = engine_state(process);
    if (run == EngineRun::ready) break;
    if (run == EngineRun::stopped) return Status::failure(ended_while_starting(process));
    std::this_thread::sleep_for(options.ready_pause);
  }
  return Status::success();
}

}  // namespace

Result<SelftestResult> run_selftest_command(const EngineHandle& handle, const EngineInputs& inputs,
                                            const std::string& engine_arg,
                                            const SelftestOptions& options) {
  using Out = Result<SelftestResult>;
  if (Status started = start_when_off(handle, inputs, options); !started) {
    return Out::failure(started.error());
  }
  // Each run has its own clip files, so two tests at once never read each
  // other's half-written clip.
  auto folder = SelftestRunFolder::make(options.scratch_root);
  if (!folder) return Out::failure(folder.error());
  auto clip = make_test_clip(folder.value().path(), options.tools);
  if (!clip) return Out::failure(clip.error());

  const std::uint16_t port = handle.process->port();
  if (handle.kind == EngineKind::speech) {
    return run_live_selftest(port, clip.value().audio, clip.value().sentence, options.live);
  }
  return selftest_file_service("http://127.0.0.1:" + std::to_string(port),
                               selftest_query(handle.kind, engine_arg),
                               std::string(engine_row(handle.kind).selftest_name),
                               clip.value().audio, clip.value().sentence, options.file);
}

}  // namespace harlowmere::engine
