#include "install/engine_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "test_support.h"

namespace harlowmere::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::wait_until;

// A deletion that waits until the test lets it go on.
class HeldDeletion {
 public:
  RemovalHooks hooks() {
    RemovalHooks h;
    h.remove_tree = [this](const fs::path& tree) {
      {
        std::unique_lock lock(mutex_);
        started_.push_back(tree);
        cv_.wait(lock, [&] { return released_; });
      }
      return remove_tree(tree);
    };
    h.ended = [this] { ++ended_; };
    return h;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<fs::path> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int ended() const { return ended_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<fs::path> started_;
  std::atomic<int> ended_ = 0;
};

// Writes `text` to `file`, making its folders.
bool put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  return base::write_file(file, text).ok();
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The engine is gone from its place before the caller gets its answer; the
// gigabytes go afterwards, on a thread of their own, and the removal says so
// until they have.
TEST(EngineRemoval, TakesTheFolderAwayAtOnceAndDeletesItAfterwards) {
  TempDir work;
  const fs::path folder = work.path() / "engine";
  ASSERT_TRUE(put(folder / "venv/bin/python", "x"));
  ASSERT_TRUE(put(work.path() / "voz/keep", "other engine"));
  HeldDeletion deletion;

  ASSERT_TRUE(start_removal(folder, deletion.hooks()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_TRUE(removal_under_way(folder));
  ASSERT_TRUE(wait_until([&] { return deletion.started().size() == 1; }));
  const fs::path aside = deletion.started().front();
  EXPECT_EQ(aside.parent_path(), work.path());
  EXPECT_TRUE(aside.filename().string().starts_with(".engine.removing-")) << aside;
  EXPECT_TRUE(fs::exists(aside / "venv/bin/python"));

  // A new install may make the folder again meanwhile; it is not touched.
  ASSERT_TRUE(put(folder / "installed.json", "{}"));
  deletion.release();
  ASSERT_TRUE(wait_until([&] { return deletion.ended() == 1; }));
  EXPECT_FALSE(removal_under_way(folder));
  EXPECT_EQ(removal_failure(folder), std::nullopt);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(folder / "installed.json"));
  EXPECT_TRUE(fs::exists(work.path() / "voz/keep"));
}

TEST(EngineRemoval, AMissingFolderOrALinkInItsPlaceGoesAtOnce) {
  TempDir work;
  const fs::path folder = work.path() / "engine";
  HeldDeletion deletion;
  ASSERT_TRUE(start_removal(folder, deletion.hooks()).ok());

  ASSERT_TRUE(put(work.path() / "outside/keep", "mine"));
  fs::create_directory_symlink(work.path() / "outside", folder);
  ASSERT_TRUE(start_removal(folder, deletion.hooks()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_TRUE(fs::exists(work.path() / "outside/keep"));
  EXPECT_FALSE(removal_under_way(folder));
  EXPECT_TRUE(deletion.started().empty());
}

// What could not be deleted is told, with the folder to delete by hand; the
// next removal that deletes everything forgets it.
TEST(EngineRemoval, ADeletionThatFailsIsToldUntilTheNextOne) {
  TempDir work;
  const fs::path folder = work.path() / "engine";
  ASSERT_TRUE(put(folder / "venv/bin/python", "x"));
  RemovalHooks failing;
  std::atomic<int> ended = 0;
  failing.remove_tree = [](const fs::path&) { return base::Status::failure("Permission denied"); };
  failing.ended = [&] { ++ended; };
  ASSERT_TRUE(start_removal(folder, failing).ok());
  ASSERT_TRUE(wait_until([&] { return ended == 1; }));
  auto told = removal_failure(folder);
  ASSERT_TRUE(told.has_value());
  EXPECT_TRUE(
      told->starts_with("Could not delete all of " + (work.path() / ".engine.removing-").string()))
      << *told;
  EXPECT_TRUE(
      told->ends_with(" (Permission denied). Delete that folder to free the space it takes."))
      << *told;

  ASSERT_TRUE(put(folder / "again", "x"));
  HeldDeletion deletion;
  deletion.release();
  ASSERT_TRUE(start_removal(folder, deletion.hooks()).ok());
  ASSERT_TRUE(wait_until([&] { return deletion.ended() == 1; }));
  EXPECT_EQ(removal_failure(folder), std::nullopt);
}

// A removal cut short by a quit left its renamed copy behind: the next start
// deletes it, and only it.
TEST(EngineRemoval, TheNextStartDeletesWhatACutShortRemovalLeft) {
  TempDir work;
  const fs::path folder = work.path() / "engine";
  ASSERT_TRUE(put(work.path() / ".engine.removing-a1b2c3/venv/x", "x"));
  ASSERT_TRUE(put(work.path() / ".voz.removing-a1b2c3/x", "x"));
  ASSERT_TRUE(put(folder / "installed.json", "{}"));
  std::atomic<int> deleted = 0;
  RemovalHooks hooks;
  hooks.remove_tree = [&](const fs::path& tree) {
    auto done = remove_tree(tree);
    ++deleted;
    return done;
  };
  sweep_removed_copies(folder, hooks);
  ASSERT_TRUE(wait_until([&] { return deleted == 1; }));
  EXPECT_EQ(entries(work.path()), (std::vector<fs::path>{".voz.removing-a1b2c3", "engine"}))
      << "only the engine's own leftovers go";
}

}  // namespace
}  // namespace harlowmere::engine
