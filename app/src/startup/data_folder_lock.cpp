#include "startup/data_folder_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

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

}  // namespace

std::string lock_open_advice(const std::filesystem::path& file, int err,
                             const struct stat* existing, uid_t user) {
  if (existing) {
    const std::string path = file.string();
    if (S_ISLNK(existing->st_mode)) {
      return "instance.lock in it is a symbolic link; remove the link, then start Harlowmere "
             "Local again";
    }
    if (S_ISDIR(existing->st_mode)) {
      return "instance.lock in it is a folder; remove or rename that folder, then start "
             "Harlowmere Local again";
    }
    if (S_ISSOCK(existing->st_mode)) {
      return fmt::format(
          "instance.lock in it is a socket, not a file (another program made it); remove it "
          "(rm {}), then start Harlowmere Local again",
          path);
    }
    if (!S_ISREG(existing->st_mode)) {
      return fmt::format(
          "instance.lock in it is not a plain file (a device or a pipe); remove it (rm {}), then "
          "start Harlowmere Local again",
          path);
    }
    if (existing->st_uid != user && (err == EACCES || err == EPERM)) {
      const passwd* owner = ::getpwuid(existing->st_uid);
      return fmt::format(
          "instance.lock in it belongs to another user ({}), and yours may not open it; remove "
          "that file (rm {}, with sudo when the folder is not yours), then start Harlowmere "
          "Local again",
          owner ? owner->pw_name : fmt::format("user id {}", existing->st_uid), path);
    }
    if (err == EACCES || err == EPERM) {
      return fmt::format(
          "instance.lock in it may not be written by your user; make it writable (chmod u+rw "
          "{}), then start Harlowmere Local again",
          path);
    }
  }
  return fmt::format(
      "instance.lock in it could not be opened ({}); make the folder writable for your user "
      "(for example with chmod u+w in a terminal), then start Harlowmere Local again",
      error_text(err));
}

namespace {

// Why "instance.lock" could not be opened, in words a person can act on.
std::string open_failure(const std::filesystem::path& file, int err) {
  struct stat info {};
  const bool exists = ::lstat(file.c_str(), &info) == 0;
  return lock_open_advice(file, err, exists ? &info : nullptr, ::geteuid());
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

// Whether process `pid` has the file (`device`, `inode`) open.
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

namespace {

LockHolder holder_named(pid_t pid) {
  LockHolder holder;
  holder.pid = pid;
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

// The processes the kernel names for locks on the file, in /proc/locks.
std::vector<pid_t> listed_holders(const struct stat& file) {
  // The kernel names a locked file by its device's numbers in hexadecimal
  // and its inode: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF". Some
  // file systems (btrfs subvolumes, overlays) give stat() another device
  // number than that, so a line that matches the inode alone counts too; the
  // holder's open files confirm it.
  const std::string inode = fmt::format(":{}", file.st_ino);
  const std::string where =
      fmt::format("{:02x}:{:02x}{}", major(file.st_dev), minor(file.st_dev), inode);
  std::vector<pid_t> listed;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long long pid = 0;
    // Waiters are listed with "->" before the kind; only the holder counts.
    if (!(fields >> number >> kind >> mode >> access >> pid >> device)) continue;
    if (kind != "FLOCK" || pid <= 0) continue;
    if (device == where || device.ends_with(inode)) listed.push_back(static_cast<pid_t>(pid));
  }
  return listed;
}

// A process other than this one that has the file open, lowest number first;
// 0 when none can be seen.
pid_t an_opener(const struct stat& file) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stoll(name));
    if (pid != ::getpid()) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    if (has_open(pid, file.st_dev, file.st_ino)) return pid;
  }
  return 0;
}

}  // namespace

// The kernel lists the process that took the lock; the lock belongs to the
// open file, which a child may have inherited and kept after that process
// ended. So the listed process is named only when it has the file open, and
// otherwise a process that has it open is looked for.
std::optional<LockHolder> lock_holder(const std::filesystem::path& data_folder) {
  struct stat file {};
  if (::stat((data_folder / "instance.lock").c_str(), &file) != 0) return std::nullopt;
  const std::vector<pid_t> listed = listed_holders(file);
  if (listed.empty()) return std::nullopt;
  for (pid_t pid : listed) {
    if (has_open(pid, file.st_dev, file.st_ino)) return holder_named(pid);
  }
  if (const pid_t opener = an_opener(file)) return holder_named(opener);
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
