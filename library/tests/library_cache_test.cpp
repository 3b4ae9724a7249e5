#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "library/library.h"
#include "library/search.h"
#include "library_test_folder.h"

namespace harlowmere::library {
namespace {

using testing::meeting_json;
using testing::TestFolder;

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t real_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// A cache whose clock the test moves: "later" makes every file written so far
// old enough to be trusted by its identity alone.
struct Fixture {
  TestFolder folder;
  std::int64_t now = real_now();
  LibraryCache cache{folder.path(), [this] { return now; }};

  void later() { now = real_now() + 60 * kSecond; }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const Library& library = cache.refresh();
    for (std::size_t i = 0; i < library.size(); ++i) out.push_back(library[i].id);
    return out;
  }
  std::string words(const std::string& id) {
    const Meeting* m = cache.refresh().find(id);
    return m == nullptr ? "(none)" : std::string(m->bubbles.front().text);
  }
};

// Rewrites a file through the same inode with content of the same size and
// puts its modification time back to the nanosecond.
void rewrite_in_place(const std::filesystem::path& file, const std::string& content) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::uintmax_t>(before.st_size), content.size());
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(LibraryCache, ReadsOnlyWhatChangedAndSeesEveryChange) {
  Fixture f;
  f.folder.write("a.json", meeting_json(R"("timelineStart":3)", "alpha words"));
  f.folder.write("b.json", meeting_json(R"("timelineStart":2)", "bravo words"));
  f.folder.write("sub/c.json", meeting_json(R"("timelineStart":1)", "charlie words"));
  f.folder.write("noise.json", "not json");
  f.later();
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"a.json", "b.json", "sub/c.json"}));
  EXPECT_EQ(f.cache.files_read(), 4u);
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"a.json", "b.json", "sub/c.json"}));
  EXPECT_EQ(f.cache.files_read(), 0u) << "unchanged files, meetings or not, are not read again";

  struct Edit {
    const char* what;
    std::function<void()> apply;
    std::vector<std::string> ids;
    std::size_t files_read;
  };
  const auto path = [&](const char* name) { return f.folder.path() / name; };
  const std::vector<Edit> edits = {
      {"added",
       [&] { f.folder.write("d.json", meeting_json(R"("timelineStart":4)")); },
       {"d.json", "a.json", "b.json", "sub/c.json"},
       1},
      {"same size, same time",
       [&] {
         rewrite_in_place(path("a.json"), meeting_json(R"("timelineStart":5)", "ALPHA words"));
       },
       {"a.json", "d.json", "b.json", "sub/c.json"},
       1},
      {"deleted",
       [&] { std::filesystem::remove(path("d.json")); },
       {"a.json", "b.json", "sub/c.json"},
       0},
      {"renamed",
       [&] { std::filesystem::rename(path("b.json"), path("sub/b.json")); },
       {"a.json", "sub/b.json", "sub/c.json"},
       1},
      {"replaced by another file",
       [&] {
         std::filesystem::copy_file(path("sub/c.json"), path("a.tmp"));
         std::filesystem::rename(path("a.tmp"), path("a.json"));
       },
       {"sub/b.json", "a.json", "sub/c.json"},
       1},
      {"turned invalid, same size",
       [&] {
         std::string broken = meeting_json(R"("timelineStart":1)", "charlie words");
         broken.back() = ' ';  // the closing brace
         rewrite_in_place(path("sub/c.json"), broken);
       },
       {"sub/b.json", "a.json"},
       1},
      {"made a broken link",
       [&] {
         std::filesystem::remove(path("sub/c.json"));
         std::filesystem::create_symlink(path("nowhere.json"), path("sub/c.json"));
       },
       {"sub/b.json", "a.json"},
       0},
      {"link pointed at a meeting",
       [&] {
         std::filesystem::remove(path("sub/c.json"));
         std::filesystem::create_symlink(path("noise.json"), path("sub/c.json"));
         std::ofstream(path("noise.json"), std::ios::trunc)
             << meeting_json(R"("timelineStart":1)", "link words");
       },
       {"sub/b.json", "a.json", "noise.json", "sub/c.json"},
       2},
  };
  for (const Edit& edit : edits) {
    edit.apply();
    f.later();
    EXPECT_EQ(f.ids(), edit.ids) << edit.what;
    EXPECT_EQ(f.cache.files_read(), edit.files_read) << edit.what;
  }
  EXPECT_EQ(f.words("a.json"), "charlie words");
  EXPECT_EQ(f.words("sub/c.json"), "link words");
}

TEST(LibraryCache, RecentFilesAreReadAgainUntilTheyAreOld) {
  Fixture f;  // the clock stands at the time the file is written
  f.folder.write("m.json", meeting_json());
  f.ids();
  EXPECT_EQ(f.cache.files_read(), 1u);
  f.ids();
  EXPECT_EQ(f.cache.files_read(), 1u) << "a write within the window may not change its identity";
  f.now += LibraryCache::kRecentWindowNs / 2;
  f.ids();
  EXPECT_EQ(f.cache.files_read(), 1u);
  f.later();
  f.ids();
  EXPECT_EQ(f.cache.files_read(), 1u) << "read once more when found old";
  f.ids();
  EXPECT_EQ(f.cache.files_read(), 0u);
}

TEST(LibraryCache, UnreadableFileIsLeftOutUntilItCanBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file whatever its mode";
  Fixture f;
  const auto file = f.folder.write("m.json", meeting_json());
  f.later();
  EXPECT_EQ(f.ids(), std::vector<std::string>{"m.json"});
  std::filesystem::permissions(file, std::filesystem::perms::none);
  f.later();
  EXPECT_TRUE(f.ids().empty());
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  f.later();
  EXPECT_EQ(f.ids(), std::vector<std::string>{"m.json"});
}

TEST(LibraryCache, SnapshotStaysWholeAfterTheNextRefresh) {
  Fixture f;
  f.folder.write("m.json", meeting_json("", "kept words"));
  f.later();
  const Library first = f.cache.refresh();
  std::filesystem::remove(f.folder.path() / "m.json");
  EXPECT_TRUE(f.cache.refresh().empty());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].bubbles.front().text, "kept words");
  EXPECT_EQ(search_library(first, "kept", 1).size(), 1u);
}

// A folder read for the first time is read on several threads; what comes
// out must be what one reader in walk order gives, ties and all.
TEST(LibraryCache, ALargeFolderReadsAsOneReaderWouldReadIt) {
  Fixture f;
  auto write_all = [&](const std::string& words) {
    for (int i = 0; i < 400; ++i) {
      const std::string name = (i % 3 == 0 ? "sub/" : "") + std::to_string(i) + ".json";
      if (i % 17 == 0) {
        f.folder.write(name, "not json " + words);
        continue;
      }
      // Many meetings share a start, so the walk's order decides between them.
      f.folder.write(name, meeting_json(R"("timelineStart":)" + std::to_string(i % 7),
                                        words + " " + std::to_string(i)));
    }
  };
  auto one_reader = [&] {
    std::vector<std::string> out;
    for (const Meeting& m : load_library(f.folder.path()))
      out.push_back(m.id + " " + std::string(m.bubbles.front().text));
    return out;
  };
  auto cached = [&] {
    std::vector<std::string> out;
    const Library& library = f.cache.refresh();
    for (std::size_t i = 0; i < library.size(); ++i) {
      out.push_back(library[i].id + " " + std::string(library[i].bubbles.front().text));
    }
    return out;
  };
  write_all("first");
  f.later();
  const auto first = one_reader();
  ASSERT_EQ(first.size(), 376u);
  EXPECT_EQ(cached(), first);
  EXPECT_EQ(f.cache.files_read(), 400u);

  write_all("second");
  f.later();
  EXPECT_EQ(cached(), one_reader());
  EXPECT_EQ(f.cache.files_read(), 400u);
  EXPECT_EQ(cached(), one_reader());
  EXPECT_EQ(f.cache.files_read(), 0u);
}

}  // namespace
}  // namespace harlowmere::library
