#include "install/engine_removal.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "install/install_worker.h"
#include "system/child_process.h"

namespace harlowmere::engine {

namespace fs = std::filesystem;

namespace {

// What the removals of each folder have come to.
struct Removals {
  std::mutex mutex;
  // Folder -> how many of its removals are still deleting.
  std::map<fs::path, int> under_way;
  std::map<fs::path, std::string> failures;
};

Removals& removals() {
  static auto* r = new Removals;  // never destroyed: a removal may outlive exit
  return *r;
}

std::string aside_prefix(const fs::path& folder) {
  return "." + folder.filename().string() + ".removing-";
}

RemovalHooks with_defaults(RemovalHooks hooks) {
  if (!hooks.launch) hooks.launch = launch_worker_thread;
  if (!hooks.remove_tree) hooks.remove_tree = remove_tree;
  return hooks;
}

// Deletes `aside` on a thread of its own (on this one when none can be made),
// then records how it ended for `folder`.
void delete_aside(const fs::path& folder, const fs::path& aside, const RemovalHooks& hooks) {
  auto body = [folder, aside, hooks] {
    const base::Status deleted = hooks.remove_tree(aside);
    {
      Removals& r = removals();
      std::lock_guard lock(r.mutex);
      if (--r.under_way[folder] == 0) r.under_way.erase(folder);
      if (!deleted) {
        r.failures[folder] = fmt::format(
            "Could not delete all of {} ({}). Delete that folder to free the space it takes.",
            aside.string(), deleted.error());
      }
    }
    if (hooks.ended) hooks.ended();
  };
  if (!hooks.launch(body)) body();
}

}  // namespace

base::Status remove_tree(const fs::path& tree) {
  std::error_code ec;
  fs::remove_all(tree, ec);
  if (ec) return base::Status::failure(ec.message());
  return base::Status::success();
}

base::Status start_removal(const fs::path& folder, RemovalHooks hooks) {
  hooks = with_defaults(std::move(hooks));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (!fs::exists(status)) return base::Status::success();
  if (!fs::is_directory(status)) {
    // A link in the folder's place goes as a link: nothing outside is touched.
    fs::remove(folder, ec);
    if (ec) return base::Status::failure(ec.message());
    return base::Status::success();
  }
  std::string pattern = (folder.parent_path() / (aside_prefix(folder) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Status::failure(platform::system_error_text(errno));
  }
  const fs::path aside = pattern;
  // Onto the empty folder just made: one step, so the engine is there whole
  // or not at all.
  if (::rename(folder.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    fs::remove(aside, ec);
    return base::Status::failure(platform::system_error_text(err));
  }
  {
    Removals& r = removals();
    std::lock_guard lock(r.mutex);
    ++r.under_way[folder];
    r.failures.erase(folder);
  }
  delete_aside(folder, aside, hooks);
  return base::Status::success();
}

bool removal_under_way(const fs::path& folder) {
  Removals& r = removals();
  std::lock_guard lock(r.mutex);
  return r.under_way.contains(folder);
}

std::optional<std::string> removal_failure(const fs::path& folder) {
  Removals& r = removals();
  std::lock_guard lock(r.mutex);
  auto found = r.failures.find(folder);
  if (found == r.failures.end()) return std::nullopt;
  return found->second;
}

void sweep_removed_copies(const fs::path& folder, RemovalHooks hooks) {
  hooks = with_defaults(std::move(hooks));
  const std::string prefix = aside_prefix(folder);
  std::vector<fs::path> left;
  std::error_code ec;
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) left.push_back(it->path());
  }
  if (left.empty()) return;
  auto body = [left, hooks] {
    for (const auto& aside : left) (void)hooks.remove_tree(aside);
  };
  if (!hooks.launch(body)) body();
}

}  // namespace harlowmere::engine
