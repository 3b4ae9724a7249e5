#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"

namespace harlowmere::app {

// An exclusive lock (flock) on the file "instance.lock" in a data folder, held
// for as long as the object lives. It is what keeps two copies of the program
// off one data folder; unlike a socket name, no other user can take it first,
// since it lives in a folder that is ours.
class DataFolderLock {
 public:
  enum class Outcome {
    // We hold it.
    held,
    // Another process holds it: a copy of ours runs on this folder.
    taken,
    // The folder or the file could not be made, opened or locked (a
    // read-only or foreign folder, a folder or link in the file's place):
    // nothing is locked, and problem() says why.
    unavailable,
  };

  // Creates the folder (and its parents) when missing, then tries the lock
  // without waiting. The descriptor is close-on-exec, so no child keeps the
  // lock after we exit.
  static DataFolderLock try_lock(const std::filesystem::path& data_folder);

  DataFolderLock(DataFolderLock&& other) noexcept = default;
  DataFolderLock& operator=(DataFolderLock&&) = delete;

  Outcome outcome() const { return outcome_; }
  // For `unavailable`: the sentence for a person that names the folder, the
  // cause and what to do; empty otherwise.
  const std::string& problem() const { return problem_; }

 private:
  DataFolderLock(Outcome outcome, base::UniqueFd fd, std::string problem = {})
      : outcome_(outcome), fd_(std::move(fd)), problem_(std::move(problem)) {}

  Outcome outcome_;
  base::UniqueFd fd_;
  std::string problem_;
};

// The process that holds a data folder's lock, as the kernel lists it.
struct LockHolder {
  pid_t pid = 0;
  // Its executable's file name, else its command name.
  std::string program;
  // This process, or another run of the same executable: a copy of ours.
  bool ours = false;
};

// Who holds the lock of `data_folder`: the process /proc/locks names while it
// has the file open, else another process that has it open (a child that
// kept the lock its parent took). None when nobody does (the holder may have
// just ended: try the lock again), or when the kernel does not show the
// holder to this process (a process of another PID namespace or user).
std::optional<LockHolder> lock_holder(const std::filesystem::path& data_folder);

// Why "instance.lock" (`file`) could not be opened (`err`), told by what is
// there (`existing`, from lstat; null when nothing is) and whether it is
// `user`'s: a phrase that ends with what to do.
std::string lock_open_advice(const std::filesystem::path& file, int err,
                             const struct stat* existing, uid_t user);

}  // namespace harlowmere::app
