#include "process/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

extern char** environ;

namespace harlowmere::engine::detail {
namespace {

// A pipe whose two ends are close-on-exec and clear of 0, 1 and 2 (which the
// child's own standard streams take: a pipe end there would be lost on exec).
// Gives 0 or an errno value.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() > 2) continue;
    int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end = Fd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return 0;
}

std::string_view name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    bool replaced = false;
    for (const auto& [name, value] : added) {
      if (name_of(entry) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

std::optional<std::string_view> path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (name_of(entry) == "PATH") return std::string_view(entry).substr(5);
  }
  return std::nullopt;
}

// The program to execute: a path as given; a bare name through the PATH the
// child will have (not the parent's), as a shell would do it.
base::Result<std::string> resolve_program(const std::string& program,
                                          const std::vector<std::string>& env) {
  if (program.empty()) return base::Result<std::string>::failure(error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = path_of(env).value_or("/usr/bin:/bin");
  int first_error = ENOENT;
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return base::Result<std::string>::failure(error_text(first_error));
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

std::string error_text(int err) { return std::system_category().message(err); }

base::Result<SpawnedChild> spawn_child(const ChildSpec& spec) {
  using R = base::Result<SpawnedChild>;
  std::vector<std::string> env = child_environment(spec.environment);
  auto program = resolve_program(spec.program, env);
  if (!program) return R::failure(program.error());

  Fd out_read, out_write, err_read, err_write;
  int rc = make_pipe(out_read, out_write);
  if (rc == 0) rc = make_pipe(err_read, err_write);
  if (rc != 0) return R::failure(error_text(rc));

  SpawnAttributes sa;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The application may ignore SIGPIPE or block signals on its threads; an
  // engine must start with the ordinary defaults.
  posix_spawnattr_setsigdefault(&sa.attr_, &all);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.own_process_group) {
    posix_spawnattr_setpgroup(&sa.attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr_, flags);

  rc = posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&sa.actions_, out_write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&sa.actions_, err_write.get(), 2);
  // Descriptors that other code opened without close-on-exec (a listening
  // socket, say) must not leak into the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions_, 3);
  if (rc == 0 && !spec.working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&sa.actions_, spec.working_dir.c_str());
  }
  if (rc != 0) return R::failure(error_text(rc));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc =
      posix_spawn(&pid, program.value().c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  if (rc != 0) return R::failure(error_text(rc));

  SpawnedChild child;
  child.pid = pid;
  child.stdout_read = std::move(out_read);
  child.stderr_read = std::move(err_read);
  // The write ends close here, so the readers see end of stream once the
  // child (and whatever inherited its streams) is gone.
  return child;
}

int wait_for_child(pid_t pid, int* status) {
  while (true) {
    pid_t r = waitpid(pid, status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace harlowmere::engine::detail
