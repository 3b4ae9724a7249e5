#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "temp_folder.h"
#include "wait_until.h"

namespace harlowmere::engine::testing {

using TempDir = harlowmere::testing::TempFolder;

// Runs `command` with /bin/sh and gives what it printed on standard output.
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

using harlowmere::testing::wait_until;

// Descriptors opened without close-on-exec, as careless code elsewhere in the
// process might: a pipe and a socket held for the object's life, and a thread
// that keeps opening and closing more pipes, so that a spawn at any moment
// finds some of them open in the parent.
class LeakyDescriptors {
 public:
  LeakyDescriptors() {
    if (::pipe(held_pipe_) != 0) held_pipe_[0] = held_pipe_[1] = -1;
    held_socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    churn_ = std::thread([this] {
      while (!stop_.load()) {
        int fds[2];
        if (::pipe(fds) != 0) continue;
        ::close(fds[0]);
        ::close(fds[1]);
      }
    });
  }
  ~LeakyDescriptors() {
    stop_ = true;
    churn_.join();
    for (int fd : {held_pipe_[0], held_pipe_[1], held_socket_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LeakyDescriptors(const LeakyDescriptors&) = delete;
  LeakyDescriptors& operator=(const LeakyDescriptors&) = delete;

  bool ready() const { return held_pipe_[0] >= 0 && held_socket_ >= 0; }

 private:
  int held_pipe_[2] = {-1, -1};
  int held_socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread churn_;
};

// A script line for /bin/sh that waits until the shell is killed without
// opening any descriptor: it blocks opening `fifo`, a named pipe that
// nobody writes. From the line it printed before, the shell holds exactly
// what it inherited, so its descriptors can be read at any time; a program
// just started by exec cannot be read that way, since its loader and locale
// set-up open files of their own for a moment.
inline std::string wait_on_fifo(const std::filesystem::path& fifo) {
  return "read x < '" + fifo.string() + "'";
}

inline bool make_fifo(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// The descriptor numbers that process `pid` holds.
inline std::set<std::string> held_descriptors(pid_t pid) {
  std::set<std::string> fds;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

}  // namespace harlowmere::engine::testing
