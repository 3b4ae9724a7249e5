#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harlowmere::library {

// Something that happened in a watched folder: to the entry `name`, or to
// the folder itself when `name` is empty (it was deleted, moved or
// unmounted, and its watch is gone). For a watched file, `name` is always
// empty.
struct WatchEvent {
  int watch = -1;
  std::string name;
};

// Tells of changes in folders, and of new or removed names of files, as the
// kernel sees them, so that a reader need not ask every file on every call. What it cannot promise
// it says: a watch that cannot be added, and events that were lost.
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;

  // Starts watching the entries of `folder` (a link to a folder is
  // followed); the number its events carry, or nothing when it cannot be
  // watched. Watching a folder already watched gives its number again.
  virtual std::optional<int> add(const std::filesystem::path& folder) = 0;

  // Starts watching the file `file` itself (a link is followed) for a change
  // of its attributes, which its link count is among: a name given to it
  // outside every watched folder is told only to a watch on the file. The
  // number its events carry (one file has one number however it is named),
  // or nothing when it cannot be watched (the watch limit).
  virtual std::optional<int> add_file(const std::filesystem::path& file) = 0;

  // Stops a watch; unknown numbers are ignored.
  virtual void remove(int watch) = 0;

  // Appends the events that came since the last call, without waiting.
  // False when events were lost (the kernel's queue overflowed, or reading
  // failed): whatever changed since the last call may then be unreported.
  virtual bool take(std::vector<WatchEvent>& events) = 0;
};

// A watch on inotify, or nothing when the kernel gives no inotify instance.
std::unique_ptr<FolderWatch> make_inotify_watch();

}  // namespace harlowmere::library
