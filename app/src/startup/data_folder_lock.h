#pragma once

#include <filesystem>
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
    // The folder or the file could not be made or opened (a read-only or
    // foreign folder): nothing is locked.
    unavailable,
  };

  // Creates the folder (and its parents) when missing, then tries the lock
  // without waiting. The descriptor is close-on-exec, so no child keeps the
  // lock after we exit.
  static DataFolderLock try_lock(const std::filesystem::path& data_folder);

  DataFolderLock(DataFolderLock&& other) noexcept = default;
  DataFolderLock& operator=(DataFolderLock&&) = delete;

  Outcome outcome() const { return outcome_; }

 private:
  DataFolderLock(Outcome outcome, base::UniqueFd fd) : outcome_(outcome), fd_(std::move(fd)) {}

  Outcome outcome_;
  base::UniqueFd fd_;
};

}  // namespace harlowmere::app
