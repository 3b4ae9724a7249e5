/*
 * Starts a test helper program through posix_spawn with the test's environment and makes sure it
 * ends with the test. The destructor sends SIGTERM and waits, unless wait_for_exit has already
 * reaped the child. The class cannot be copied, so only one owner can reap the pid.
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace harlowmere::app::testing {

// A program the test starts; killed and reaped when the test ends.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    // argv points into args, which lives through the spawn; the first argument is also the program
    // path, with no PATH search.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On failure pid_ is -1, so started() is false and the destructor does nothing.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~ChildProcess() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // True once the program has ended by itself within `limit`.
  bool wait_for_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      // Polls with WNOHANG every 10 ms; once the child is reaped, exited_ keeps the destructor
      // from signalling a pid that may have been reused.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace harlowmere::app::testing
