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
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return DataFolderLock(Outcome::unavailable, {});
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return DataFolderLock(Outcome::held, std::move(fd));
  return DataFolderLock(errno == EWOULDBLOCK ? Outcome::taken : Outcome::unavailable, {});
}

}  // namespace harlowmere::app
