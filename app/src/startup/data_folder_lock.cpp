#include "startup/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace harlowmere::app {

namespace {

// The system's reason for `err`; unlike strerror, safe from any thread.
std::string error_text(int err) { return std::system_category().message(err); }

std::string unusable(const std::filesystem::path& data_folder, const std::string& cause) {
  return fmt::format(
      "Harlowmere Local does not start: its data folder {} cannot be locked against a second "
      "copy, because {}.",
      data_folder.string(), cause);
}

// Why "instance.lock" could not be opened, in words a person can act on.
std::string open_failure(const std::filesystem::path& file, int err) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      return "instance.lock in it is a symbolic link; remove the link, then start Harlowmere "
             "Local again";
    }
    if (S_ISDIR(info.st_mode)) {
      return "instance.lock in it is a folder; remove or rename that folder, then start "
             "Harlowmere Local again";
    }
  }
  return fmt::format(
      "instance.lock in it could not be opened ({}); make the folder writable for your user "
      "(for example with chmod u+w in a terminal), then start Harlowmere Local again",
      error_text(err));
}

// The file name of a process's executable, without the mark of one replaced
// on disk since it started; empty when it cannot be read.
std::string executable_name(const std::string& proc_entry) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(proc_entry + "/exe", ec).string();
  if (ec) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return std::filesystem::path(target).filename().string();
}

// Whether process `pid` has the file (`device`, `inode`) open. Some file
// systems (btrfs subvolumes, overlays) give stat() another device number
// than the one /proc/locks names, so a line that matches the inode alone is
// confirmed here.
bool has_open(long long pid, dev_t device, ino_t inode) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat open {};
    if (::stat(it->path().c_str(), &open) == 0 && open.st_dev == device && open.st_ino == inode) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<LockHolder> lock_holder(const std::filesystem::path& data_folder) {
  struct stat file {};
  if (::stat((data_folder / "instance.lock").c_str(), &file) != 0) return std::nullopt;
  // The kernel names a locked file by its device's numbers in hexadecimal
  // and its inode: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF".
  const std::string inode = fmt::format(":{}", file.st_ino);
  const std::string where =
      fmt::format("{:02x}:{:02x}{}", major(file.st_dev), minor(file.st_dev), inode);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long long pid = 0;
    // Waiters are listed with "->" before the kind; only the holder counts.
    if (!(fields >> number >> kind >> mode >> access >> pid >> device)) continue;
    if (kind != "FLOCK" || pid <= 0) continue;
    if (device != where && !(device.ends_with(inode) && has_open(pid, file.st_dev, file.st_ino))) {
      continue;
    }
    LockHolder holder;
    holder.pid = static_cast<pid_t>(pid);
    const std::string entry = "/proc/" + std::to_string(pid);
    holder.program = executable_name(entry);
    if (holder.program.empty()) {
      std::ifstream comm(entry + "/comm");
      std::getline(comm, holder.program);
    }
    holder.ours = holder.pid == ::getpid() ||
                  (!holder.program.empty() && holder.program == executable_name("/proc/self"));
    return holder;
  }
  return std::nullopt;
}

DataFolderLock DataFolderLock::try_lock(const std::filesystem::path& data_folder) {
  std::error_code created;
  std::filesystem::create_directories(data_folder, created);
  if (created) {
    return DataFolderLock(
        Outcome::unavailable, {},
        unusable(data_folder, fmt::format("the folder could not be created ({}); create it or "
                                          "choose another with HARLOWMERE_DATA_DIR, then start "
                                          "Harlowmere Local again",
                                          created.message())));
  }
  const std::filesystem::path file = data_folder / "instance.lock";
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    const int err = errno;
    return DataFolderLock(Outcome::unavailable, {}, unusable(data_folder, open_failure(file, err)));
  }
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return DataFolderLock(Outcome::held, std::move(fd));
  if (errno == EWOULDBLOCK) return DataFolderLock(Outcome::taken, {});
  return DataFolderLock(
      Outcome::unavailable, {},
      unusable(data_folder, fmt::format("instance.lock in it could not be locked ({}); choose a "
                                        "data folder on a local disk with HARLOWMERE_DATA_DIR, "
                                        "then start Harlowmere Local again",
                                        error_text(errno))));
}

}  // namespace harlowmere::app
