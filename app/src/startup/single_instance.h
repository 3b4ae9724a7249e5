#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "startup/data_folder_lock.h"

namespace harlowmere::app {

// The abstract Unix socket name of one user's instance for one data folder:
// "harlowmere-{uid}-{16 hex digits of the folder's absolute path}". Other
// data folders get other names, so their instances run side by side.
std::string instance_socket_name(uid_t uid, const std::filesystem::path& data_folder);

// How long a launch waits for the running copy of its data folder, in all.
inline constexpr std::chrono::seconds kInstanceAnswerBound{10};

// What a later launch passes on: a desktop action's name, which
// `on_action` carries out (true) or refuses (false, for a name it does not
// know). Called on the listener's thread.
using ActionHandler = std::function<bool(const std::string& action)>;

// Listens on the instance's abstract socket and turns each "reopen" from a
// process of the same user (checked with SO_PEERCRED) into `on_reopen`, and
// each "action {name}" into `on_action`.
class ReopenListener {
 public:
  ~ReopenListener();
  ReopenListener(const ReopenListener&) = delete;
  ReopenListener& operator=(const ReopenListener&) = delete;
  void stop();

 private:
  friend class InstanceClaim;
  ReopenListener(base::UniqueFd listener, base::UniqueFd wake_fd, std::function<void()> on_reopen,
                 ActionHandler on_action);
  void loop();
  // The answer to one request: "ok\n", or "refused\n" for an action that
  // `on_action_` did not take; empty for anything else (hung up on).
  std::string answer(const std::string& request);

  base::UniqueFd listener_;
  base::UniqueFd wake_fd_;
  std::function<void()> on_reopen_;
  ActionHandler on_action_;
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
    // A copy of ours holds the data folder's lock but could not be reached
    // within the bound (it did not answer, or another program holds the
    // socket name): start nothing, exit with 1.
    unanswered,
    // A running instance of ours refused the action: exit with 1.
    refused,
    // Another program, not a copy of ours, holds the data folder's lock
    // (told by the lock's holder, or by no copy answering within the bound
    // when the holder cannot be seen): start nothing, say `problem`, exit
    // with 1.
    held_by_other,
    // The data folder's lock cannot be taken for a reason other than a copy
    // holding it: nothing would keep a second copy off the folder, so start
    // nothing, say `problem`, exit with 1.
    folder_unusable,
    // We hold the data folder, but the name is held by something that is
    // not ours, or the socket failed: run without reopen (a note went to
    // standard error).
    unavailable,
  };

  // Takes the data folder's lock and reaches a running instance or becomes
  // it. The lock decides whether another copy runs on the folder; the socket
  // only carries the reopen and the desktop's actions. `on_reopen` is called
  // (on the listener's thread) for each later launch. With `action`, a
  // running instance is asked to carry it out instead of reopening, and
  // later launches' actions go to `on_action` (refused when it is unset).
  // A launch that finds a copy of ours gives up on it (unanswered) once
  // `bound` has passed since the claim began.
  static InstanceClaim claim(const std::filesystem::path& data_folder,
                             std::function<void()> on_reopen, const std::string& action = {},
                             ActionHandler on_action = {},
                             std::chrono::milliseconds bound = kInstanceAnswerBound);

  Outcome outcome = Outcome::unavailable;
  // For folder_unusable and held_by_other: the sentence that names the
  // folder and the cause.
  std::string problem;
  // Held for the life of the program when we run; none when we do not.
  std::unique_ptr<DataFolderLock> lock;
  std::unique_ptr<ReopenListener> listener;

 private:
  // We hold the folder: opens the socket later launches reach, unless a copy
  // of ours that won the same race answers there.
  void serve_later_launches(const std::filesystem::path& data_folder,
                            std::function<void()> on_reopen, ActionHandler on_action,
                            const std::string& request,
                            std::chrono::steady_clock::time_point deadline);
};

}  // namespace harlowmere::app
