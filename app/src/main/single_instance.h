#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace harlowmere::app {

// The abstract Unix socket name of one user's instance for one data folder:
// "harlowmere-{uid}-{16 hex digits of the folder's absolute path}". Other
// data folders get other names, so their instances run side by side.
std::string instance_socket_name(uid_t uid, const std::filesystem::path& data_folder);

// Listens on the instance's abstract socket and turns each "reopen" from a
// process of the same user (checked with SO_PEERCRED) into `on_reopen`.
class ReopenListener {
 public:
  ~ReopenListener();
  ReopenListener(const ReopenListener&) = delete;
  ReopenListener& operator=(const ReopenListener&) = delete;
  void stop();

 private:
  friend class InstanceClaim;
  ReopenListener(int listener, int wake_fd, std::function<void()> on_reopen);
  void loop();

  int listener_;
  int wake_fd_;
  std::function<void()> on_reopen_;
  std::thread thread_;
};

// The outcome of claiming the instance at start-up.
class InstanceClaim {
 public:
  enum class Outcome {
    // We are the first: `listener` serves later launches.
    first,
    // A running instance of ours was asked to reopen: exit with 0.
    reopened_other,
    // A running instance of ours did not answer: start nothing, exit with 1.
    unanswered,
    // The name is held by something that is not ours, or the socket failed:
    // run without reopen (a note went to standard error).
    unavailable,
  };

  // Reaches a running instance or becomes it. `on_reopen` is called (on the
  // listener's thread) for each later launch.
  static InstanceClaim claim(const std::filesystem::path& data_folder,
                             std::function<void()> on_reopen);

  Outcome outcome = Outcome::unavailable;
  std::unique_ptr<ReopenListener> listener;
};

}  // namespace harlowmere::app
