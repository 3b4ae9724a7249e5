#include "system/speech_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace harlowmere::platform {

namespace {

// Runs `program` (looked up on PATH) with `args`, its standard streams on the
// null device, and waits for it. True only for a normal exit with code 0.
bool run_quietly(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing else reaches the tool, not even what other code opened without
  // close-on-exec (the services' sockets).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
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
