#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace harlowmere::engine {

// Removing an engine's folder without holding up the caller (the command
// dispatcher): the folder is renamed aside at once, so that nothing half
// deleted is ever taken for the engine and a new install may begin, and the
// renamed copy is deleted on a worker thread. Process-wide; thread-safe.

// How a removal reaches the world; tests replace each part.
struct RemovalHooks {
  // Starts `body` on a thread of its own and does not wait for it; gives the
  // system's error text when no thread can be made. Default:
  // launch_worker_thread, which quitting waits for (within its bound).
  std::function<base::Status(std::function<void()> body)> launch;
  // Deletes a whole tree, links as links; gives the system's error text.
  // Default: remove_tree.
  std::function<base::Status(const std::filesystem::path&)> remove_tree;
  // Called on the removal's thread once a start_removal has ended, with
  // nothing locked.
  std::function<void()> ended;
};

// std::filesystem::remove_all with its error as a sentence part.
base::Status remove_tree(const std::filesystem::path& tree);

// Removes `folder`: a missing one is success with nothing started; a link or
// a file in its place is removed at once; a folder is renamed beside itself
// (".{name}.removing-XXXXXX") and deleted on a thread of its own, during
// which removal_under_way(folder) is true. Fails with the system's error
// text, nothing changed, when the folder cannot be renamed. When no thread
// can be made the deletion runs on the caller's thread.
base::Status start_removal(const std::filesystem::path& folder, RemovalHooks hooks = {});

// Whether a removal of `folder` started by start_removal is still deleting.
bool removal_under_way(const std::filesystem::path& folder);

// The sentence of the last removal of `folder` that could not delete all of
// it (saying what is left and what to do); none when the last one could, or
// none ended yet.
std::optional<std::string> removal_failure(const std::filesystem::path& folder);

// Deletes, on a thread of its own, what removals of `folder` cut short by a
// quit left beside it. Nothing is started when there is none.
void sweep_removed_copies(const std::filesystem::path& folder, RemovalHooks hooks = {});

}  // namespace harlowmere::engine
