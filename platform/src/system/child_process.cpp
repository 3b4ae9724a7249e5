#include "system/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

extern char** environ;

namespace harlowmere::platform {
namespace {

using base::UniqueFd;

// A pipe whose two ends are close-on-exec and clear of 0, 1 and 2 (which the
// child's own standard streams take: a pipe end there would be lost on exec).
// Gives 0 or an errno value.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end.reset(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return 0;
}

std::string_view name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Names set by set_environment_for_libraries: in our environment, not in
// our children's.
std::mutex library_names_mutex;
std::vector<std::string> library_names;

bool for_libraries_only(std::string_view name) {
  std::lock_guard lock(library_names_mutex);
  return std::find(library_names.begin(), library_names.end(), name) != library_names.end();
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    bool replaced = for_libraries_only(name_of(entry));
    for (const auto& [name, value] : added) {
      if (name_of(entry) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

// The program to execute: a path as given; a bare name through `path` (the
// PATH the child will have, not necessarily ours), as a shell would do it.
base::Result<std::string> resolve_program(const std::string& program,
                                          std::optional<std::string_view> search_path) {
  if (program.empty()) return base::Result<std::string>::failure(system_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = search_path.value_or("/usr/bin:/bin");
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
  return base::Result<std::string>::failure(system_error_text(first_error));
}

std::optional<std::string_view> path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (name_of(entry) == "PATH") return std::string_view(entry).substr(5);
  }
  return std::nullopt;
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

// Arranges standard stream `fd` of the child as `how` says; a pipe's write
// end goes to `write_end` and its read end to `read_end`. Gives 0 or an errno
// value.
int arrange_stream(SpawnAttributes& sa, int fd, ChildStream how, UniqueFd& read_end,
                   UniqueFd& write_end) {
  switch (how) {
    case ChildStream::null_device:
      return posix_spawn_file_actions_addopen(&sa.actions_, fd, "/dev/null", O_WRONLY, 0);
    case ChildStream::inherit:
      return 0;
    case ChildStream::pipe:
      if (int rc = make_pipe(read_end, write_end); rc != 0) return rc;
      return posix_spawn_file_actions_adddup2(&sa.actions_, write_end.get(), fd);
  }
  return EINVAL;
}

}  // namespace

std::string system_error_text(int err) { return std::system_category().message(err); }

void set_environment_for_libraries(const std::string& name, const std::string& value) {
  // The person's own value stays, and stays theirs: it still reaches every
  // child.
  if (std::getenv(name.c_str()) != nullptr) return;
  std::lock_guard lock(library_names_mutex);
  setenv(name.c_str(), value.c_str(), 1);
  library_names.push_back(name);
}

base::Result<std::string> find_program(const std::string& program) {
  const char* path = ::getenv("PATH");
  return resolve_program(program, path ? std::optional<std::string_view>(path) : std::nullopt);
}

base::Result<Child> spawn_child(const ChildSpec& spec) {
  using R = base::Result<Child>;
  std::vector<std::string> env = child_environment(spec.environment);
  auto program = resolve_program(spec.program, path_of(env));
  if (!program) return R::failure(program.error());

  SpawnAttributes sa;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The application ignores SIGPIPE and may block signals on its threads; a
  // child must start with the ordinary defaults.
  posix_spawnattr_setsigdefault(&sa.attr_, &all);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.own_process_group) {
    posix_spawnattr_setpgroup(&sa.attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr_, flags);

  Child child;
  // The write ends close when this function returns, so a reader sees end of
  // stream once the child (and whatever inherited its streams) is gone.
  UniqueFd out_write, err_write;
  int rc = posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = arrange_stream(sa, 1, spec.output, child.output, out_write);
  if (rc == 0) rc = arrange_stream(sa, 2, spec.errors, child.errors, err_write);
  // Descriptors that other code opened without close-on-exec (a listening
  // socket, say) must not leak into the child, nor into what it starts and
  // what may outlive us, where they would hold a port.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions_, 3);
  if (rc == 0 && !spec.working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&sa.actions_, spec.working_dir.c_str());
  }
  if (rc != 0) return R::failure(system_error_text(rc));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  rc = posix_spawn(&child.pid, program.value().c_str(), &sa.actions_, &sa.attr_, argv.data(),
                   envp.data());
  if (rc != 0) return R::failure(system_error_text(rc));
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

base::Result<FinishedChild> run_child(ChildSpec spec) {
  using R = base::Result<FinishedChild>;
  spec.output = ChildStream::pipe;
  if (spec.errors == ChildStream::pipe) spec.errors = ChildStream::null_device;
  auto spawned = spawn_child(spec);
  if (!spawned) return R::failure(spawned.error());
  Child child = std::move(spawned).value();

  FinishedChild finished;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(child.output.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    finished.output.append(buffer, static_cast<std::size_t>(n));
  }
  child.output.reset();
  if (wait_for_child(child.pid, &finished.status) != 0) {
    return R::failure(system_error_text(errno));
  }
  return finished;
}

}  // namespace harlowmere::platform
