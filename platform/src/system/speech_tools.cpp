#include "system/speech_tools.h"

#include <sys/wait.h>

#include <vector>

#include "system/child_process.h"

namespace harlowmere::platform {

namespace {

// Runs `program` (looked up on PATH) with `args`, its standard streams on the
// null device, and waits for it. True only for a normal exit with code 0.
bool run_quietly(const std::string& program, const std::vector<std::string>& args) {
  auto spawned = spawn_child({.program = program, .arguments = args});
  if (!spawned) return false;
  int status = 0;
  if (wait_for_child(spawned.value().pid, &status) != 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

base::Status speak_to_file(const std::filesystem::path& out, const std::string& text) {
  if (!run_quietly("espeak-ng", {"-w", out.string(), text})) {
    return base::Status::failure(std::string(kSpeechToolMissing));
  }
  return base::Status::success();
}

base::Status convert_to_speech_wave(const std::filesystem::path& in,
                                    const std::filesystem::path& out) {
  if (!run_quietly("sox", {in.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                           "signed-integer", out.string()})) {
    return base::Status::failure(std::string(kConvertToolFailed));
  }
  return base::Status::success();
}

}  // namespace harlowmere::platform
