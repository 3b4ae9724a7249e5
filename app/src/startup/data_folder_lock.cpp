#include "startup/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace harlowmere::app {

DataFolderLock DataFolderLock::try_lock(const std::filesystem::path& data_folder) {
  std::error_code ignored;
  std::filesystem::create_directories(data_folder, ignored);
  const std::filesystem::path file = data_folder / "instance.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return DataFolderLock(Outcome::unavailable, -1);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return DataFolderLock(Outcome::held, fd);
  const Outcome outcome = errno == EWOULDBLOCK ? Outcome::taken : Outcome::unavailable;
  ::close(fd);
  return DataFolderLock(outcome, -1);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : outcome_(other.outcome_), fd_(other.fd_) {
  other.fd_ = -1;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace harlowmere::app
