#include "library/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace harlowmere::library {
namespace {

// Every way an entry's content or presence can change, and the folder's own
// end. Access and open are left out: reading changes nothing.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                         IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A file is watched for its link count alone (IN_ATTRIB, which a new or
// removed name sends); its folder's watch tells of everything else.
constexpr std::uint32_t kWatchedFileEvents = IN_ATTRIB;

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(base::UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<int> add(const std::filesystem::path& folder) override {
    const int watch = ::inotify_add_watch(fd_.get(), folder.c_str(), kWatchedEvents);
    if (watch < 0) return std::nullopt;
    return watch;
  }

  std::optional<int> add_file(const std::filesystem::path& file) override {
    const int watch = ::inotify_add_watch(fd_.get(), file.c_str(), kWatchedFileEvents);
    if (watch < 0) return std::nullopt;
    return watch;
  }

  void remove(int watch) override { ::inotify_rm_watch(fd_.get(), watch); }

  bool take(std::vector<WatchEvent>& events) override {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;  // nothing more queued
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_Q_OVERFLOW) != 0) return false;
        WatchEvent& out = events.emplace_back();
        out.watch = event.wd;
        // The name is padded with zero bytes to the event's length.
        if (event.len > 0) out.name.assign(name, ::strnlen(name, event.len));
        // A folder's own end: deleted, moved, unmounted, or its watch dropped.
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
          out.name.clear();
        }
      }
    }
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<FolderWatch> make_inotify_watch() {
  base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return nullptr;
  return std::make_unique<InotifyWatch>(std::move(fd));
}

}  // namespace harlowmere::library
