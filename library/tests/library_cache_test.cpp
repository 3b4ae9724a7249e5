#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "library/folder_watch.h"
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

// A watch on inotify that a test can make lose its events, refuse to watch
// a folder (by its last name) or refuse every file, as the watch limit does.
class TestWatch : public FolderWatch {
 public:
  struct Control {
    bool lose_next = false;
    std::string refuse;
    bool refuse_files = false;
    std::set<int> files_watched;  // the watches on files not yet removed
  };
  explicit TestWatch(std::shared_ptr<Control> control)
      : real_(make_inotify_watch()), control_(std::move(control)) {}

  std::optional<int> add(const std::filesystem::path& folder) override {
    if (folder.filename() == control_->refuse) return std::nullopt;
    return real_->add(folder);
  }
  std::optional<int> add_file(const std::filesystem::path& file) override {
    if (control_->refuse_files || file.filename() == control_->refuse) return std::nullopt;
    const std::optional<int> watch = real_->add_file(file);
    if (watch) {
      const std::lock_guard lock(mutex_);  // added by the reading threads
      control_->files_watched.insert(*watch);
    }
    return watch;
  }
  void remove(int watch) override {
    control_->files_watched.erase(watch);
    real_->remove(watch);
  }
  bool take(std::vector<WatchEvent>& events) override {
    const bool taken = real_->take(events);
    if (!std::exchange(control_->lose_next, false)) return taken;
    events.clear();
    return false;
  }

 private:
  std::unique_ptr<FolderWatch> real_;
  std::shared_ptr<Control> control_;
  std::mutex mutex_;
};

// A cache of the folder "lib" whose clock the test moves: "later" makes
// every file written so far old enough to be trusted by its identity alone.
struct Fixture {
  explicit Fixture(std::unique_ptr<FolderWatch> watch = make_inotify_watch())
      : cache(
            root.path() / "lib", [this] { return now; }, std::move(watch)) {}
  TestFolder root;
  struct Lib {
    const TestFolder& root;
    std::filesystem::path path() const { return root.path() / "lib"; }
    std::filesystem::path write(const std::string& relative, std::string_view content) const {
      return root.write("lib/" + relative, content);
    }
  } folder{root};
  std::int64_t now = real_now();
  LibraryCache cache;

  void later() { now = real_now() + 60 * kSecond; }
  void refresh() { cache.refresh(); }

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

TEST(LibraryCache, MeetingsWhoseIdsBecomeEqualKeepPathOrder) {
  // Invalid bytes in names are replaced in ids, so these pairs share an id
  // and a start: their files' names, component by component, order them.
  Fixture f;
  const std::string start = R"("timelineStart":5)";
  f.folder.write("s\xFF/m.json", meeting_json(start, "four"));
  f.folder.write("b\xFF.json", meeting_json(start, "two"));
  f.folder.write("s\xFE/m.json", meeting_json(start, "three"));
  f.folder.write("b\xFE.json", meeting_json(start, "one"));
  f.later();
  const Library& library = f.cache.refresh();
  std::vector<std::string> words;
  for (std::size_t i = 0; i < library.size(); ++i) {
    words.emplace_back(library[i].bubbles.front().text);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(LibraryCache, LearnsOfChangesFromTheKernelWithoutAskingEveryFile) {
  Fixture f;
  for (int i = 0; i < 20; ++i) {
    f.folder.write((i % 2 ? "sub/" : "") + std::to_string(i) + ".json",
                   meeting_json(R"("timelineStart":)" + std::to_string(100 + i), "old words"));
  }
  f.folder.write("a.json", meeting_json(R"("timelineStart":3)", "alpha words"));
  f.later();
  f.refresh();
  EXPECT_TRUE(f.cache.walked());
  EXPECT_EQ(f.cache.files_read(), 21u);
  f.refresh();
  EXPECT_FALSE(f.cache.walked());
  EXPECT_EQ(f.cache.files_checked(), 0u) << "nothing changed, nothing asked";

  struct Edit {
    const char* what;
    std::function<void()> apply;
    std::string id;     // a meeting to look at afterwards
    std::string words;  // its first bubble's words, or "(none)"
    std::size_t checked;
  };
  const auto path = [&](const std::string& name) { return f.folder.path() / name; };
  const std::vector<Edit> edits = {
      {"same size and time, within a second of the last call",
       [&] {
         rewrite_in_place(path("a.json"), meeting_json(R"("timelineStart":3)", "ALPHA words"));
       },
       "a.json", "ALPHA words", 1},
      {"same size and time in a subfolder",
       [&] {
         rewrite_in_place(path("sub/1.json"), meeting_json(R"("timelineStart":101)", "new words"));
       },
       "sub/1.json", "new words", 1},
      {"added to a subfolder",
       [&] { f.folder.write("sub/n.json", meeting_json("", "added words")); }, "sub/n.json",
       "added words", 1},
      {"removed", [&] { std::filesystem::remove(path("sub/n.json")); }, "sub/n.json", "(none)", 0},
      {"renamed into a subfolder",
       [&] { std::filesystem::rename(path("a.json"), path("sub/a.json")); }, "sub/a.json",
       "ALPHA words", 1},
      {"a new subfolder with a file",
       [&] { f.folder.write("new/b.json", meeting_json("", "bravo words")); }, "new/b.json",
       "bravo words", 1},
      {"a file added to the new subfolder later",
       [&] { f.folder.write("new/c.json", meeting_json("", "charlie words")); }, "new/c.json",
       "charlie words", 1},
      {"a subfolder renamed", [&] { std::filesystem::rename(path("new"), path("renamed")); },
       "renamed/c.json", "charlie words", 2},
      {"the old name gone with it", [] {}, "new/c.json", "(none)", 0},
      {"a file replaced by a folder of its name",
       [&] {
         std::filesystem::remove(path("0.json"));
         f.folder.write("0.json/in.json", meeting_json("", "inside words"));
       },
       "0.json/in.json", "inside words", 1},
      {"the file of that name gone with it", [] {}, "0.json", "(none)", 0},
      {"a subfolder removed", [&] { std::filesystem::remove_all(path("renamed")); },
       "renamed/b.json", "(none)", 0},
  };
  for (const Edit& edit : edits) {
    edit.apply();
    f.later();
    EXPECT_EQ(f.words(edit.id), edit.words) << edit.what;
    EXPECT_FALSE(f.cache.walked()) << edit.what;
    EXPECT_EQ(f.cache.files_checked(), edit.checked) << edit.what;
  }
  EXPECT_EQ(f.ids().size(), 21u);
  EXPECT_FALSE(f.cache.walked());
}

TEST(LibraryCache, AReplacedFolderIsReadAnew) {
  Fixture f;
  f.folder.write("a.json", meeting_json("", "old words"));
  f.root.write("other/a.json", meeting_json(R"("timelineStart":2)", "new words"));
  f.root.write("other/sub/b.json", meeting_json(R"("timelineStart":1)", "bravo words"));
  f.later();
  EXPECT_EQ(f.words("a.json"), "old words");
  std::filesystem::rename(f.folder.path(), f.root.path() / "old");
  std::filesystem::rename(f.root.path() / "other", f.folder.path());
  f.later();
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"a.json", "sub/b.json"}));
  EXPECT_TRUE(f.cache.walked());
  EXPECT_EQ(f.words("a.json"), "new words");
  // The new folder is watched in turn; the old one no longer counts.
  f.root.write("old/x.json", meeting_json());
  rewrite_in_place(f.folder.path() / "sub/b.json",
                   meeting_json(R"("timelineStart":1)", "BRAVO words"));
  f.later();
  EXPECT_EQ(f.words("sub/b.json"), "BRAVO words");
  EXPECT_FALSE(f.cache.walked());
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"a.json", "sub/b.json"}));
}

TEST(LibraryCache, WhatTheWatchCannotPromiseIsAskedAsAWalkWould) {
  struct Case {
    const char* what;
    std::string refuse;  // the folder the watch will not take
    bool lose_events;
    bool no_watch;
    bool walks_again;           // the refresh after the change walks the whole folder
    std::size_t checked_after;  // files asked by the refresh after that
  };
  const std::vector<Case> cases = {
      {"events lost", "", true, false, true, 0},
      {"a subfolder that cannot be watched", "sub", false, false, false, 2},
      {"a library folder that cannot be watched", "lib", false, false, true, 3},
      {"no inotify at all", "", false, true, true, 3},
  };
  for (const Case& c : cases) {
    auto control = std::make_shared<TestWatch::Control>();
    control->refuse = c.refuse;
    Fixture f(c.no_watch ? nullptr : std::make_unique<TestWatch>(control));
    f.folder.write("a.json", meeting_json("", "alpha words"));
    f.folder.write("sub/b.json", meeting_json("", "bravo words"));
    f.folder.write("sub/c.json", meeting_json("", "charlie words"));
    f.later();
    EXPECT_EQ(f.ids().size(), 3u) << c.what;
    control->lose_next = c.lose_events;
    rewrite_in_place(f.folder.path() / "sub/b.json", meeting_json("", "BRAVO words"));
    f.later();
    EXPECT_EQ(f.words("sub/b.json"), "BRAVO words") << c.what;
    EXPECT_EQ(f.cache.walked(), c.walks_again) << c.what;
    f.refresh();
    EXPECT_EQ(f.cache.files_checked(), c.checked_after) << c.what;
    EXPECT_EQ(f.cache.files_read(), 0u) << c.what;
  }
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

  // Nor does it lose its slots when enough meetings leave that the index
  // is worth compacting.
  std::string bubbles = R"({"name":"Ann","text":"kept words"})";
  for (int i = 0; i < 20000; ++i)
    bubbles += R"(,{"name":"Ann","text":"word)" + std::to_string(i) + "\"}";
  f.folder.write("big.json", R"({"format":"harlow-transcript","entries":[)" + bubbles + "]}");
  f.later();
  const Library with_big = f.cache.refresh();
  ASSERT_EQ(search_library(with_big, "kept", 1).size(), 1u);
  f.folder.write("small.json", meeting_json("", "other"));
  std::filesystem::remove(f.folder.path() / "big.json");
  f.later();
  EXPECT_EQ(f.cache.refresh().size(), 1u);
  EXPECT_EQ(search_library(with_big, "kept", 1).size(), 1u);
  EXPECT_EQ(search_library(with_big, "word19999", 1).size(), 1u);
}

// What a caller can see of a library: its order, its counts, and the
// ranked hits of a few queries with their scores to the last bit.
std::vector<std::string> describe(const Library& library) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < library.size(); ++i) {
    out.push_back(library[i].id + " " + std::string(library[i].bubbles.front().text));
  }
  out.push_back("passages " + std::to_string(library.passage_count()) + ", tokens " +
                std::to_string(library.token_count()));
  for (const char* query : {"alpha", "bravo charlie", "delta words", "summary echo"}) {
    for (const SearchHit& hit : search_library(library, query, 100)) {
      char score[32];
      std::snprintf(score, sizeof score, "%.17g", hit.score);
      out.push_back(std::string(query) + ": " + std::to_string(hit.meeting) + " " +
                    std::to_string(hit.first_bubble) + " " + score);
    }
  }
  return out;
}

// A meeting of 1 to 20 bubbles (so one to three passages) of a few words,
// sometimes with a summary; starts repeat, so ids and paths decide order.
std::string random_meeting(std::mt19937& rng) {
  static const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta",
                                                 "echo",  "words", "summary"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string entries;
  const std::size_t bubbles = 1 + pick(20);
  for (std::size_t b = 0; b < bubbles; ++b) {
    std::string text;
    for (std::size_t w = 0; w <= pick(4); ++w) text += words[pick(words.size())] + " ";
    if (b != 0) entries += ",";
    entries +=
        R"({"name":")" + std::string(b % 3 ? "Ann" : "Bob") + R"(","text":")" + text + R"("})";
  }
  std::string json = R"({"format":"harlow-transcript","timelineStart":)" + std::to_string(pick(3)) +
                     R"(,"entries":[)" + entries + "]";
  if (pick(2) == 0) json += R"(,"summary":{"text":"summary )" + words[pick(words.size())] + "\"}";
  return json + "}";
}

// One file at a time is added, rewritten, renamed or removed; after each,
// the library the cache keeps up to date in place must be the one a fresh
// read of the folder gives.
TEST(LibraryCache, AChangeOfOneFileGivesWhatAFreshReadGives) {
  Fixture f;
  std::mt19937 rng(20261216);
  // Names whose bytes are not UTF-8 give equal ids, ordered by path.
  const std::vector<std::string> names = {"a.json",     "b.json",     "c.json",        "d.json",
                                          "e.json",     "sub/a.json", "sub/f.json",    "sub/g.json",
                                          "s\xFF.json", "s\xFE.json", "sub/s\xFF.json"};
  std::vector<std::string> present;
  for (std::size_t i = 0; i < 7; ++i) {
    f.folder.write(names[i], random_meeting(rng));
    present.push_back(names[i]);
  }
  f.later();
  f.refresh();
  const auto absent = [&] {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      if (std::find(present.begin(), present.end(), name) == present.end()) out.push_back(name);
    }
    return out;
  };
  const auto path = [&](const std::string& name) { return f.folder.path() / name; };
  for (int step = 0; step < 120; ++step) {
    const std::vector<std::string> free_names = absent();
    const unsigned what = present.empty() ? 0 : rng() % 4;
    std::string done;
    if (what == 0 && !free_names.empty()) {
      const std::string name = free_names[rng() % free_names.size()];
      f.folder.write(name, random_meeting(rng));
      present.push_back(name);
      done = "added " + name;
    } else if (what == 1 || (what == 0 && free_names.empty())) {
      const std::string name = present[rng() % present.size()];
      f.folder.write(name, random_meeting(rng));
      done = "rewrote " + name;
    } else if (what == 2 && !free_names.empty()) {
      const std::size_t from = rng() % present.size();
      const std::string to = free_names[rng() % free_names.size()];
      std::filesystem::rename(path(present[from]), path(to));
      done = "renamed " + present[from] + " to " + to;
      present[from] = to;
    } else {
      const std::size_t gone = rng() % present.size();
      std::filesystem::remove(path(present[gone]));
      done = "removed " + present[gone];
      present.erase(present.begin() + static_cast<std::ptrdiff_t>(gone));
    }
    f.later();
    const std::vector<std::string> kept = describe(f.cache.refresh());
    ASSERT_FALSE(f.cache.walked()) << done;
    LibraryCache fresh(
        f.folder.path(), [&] { return f.now; }, nullptr);
    ASSERT_EQ(kept, describe(fresh.refresh())) << "step " << step << ": " << done;
  }
}

// Bursts of changes of every size, some files written again with the bytes
// they held: the library kept up to date must be the one a fresh read gives.
TEST(LibraryCache, ABurstOfChangesGivesWhatAFreshReadGives) {
  Fixture f;
  std::mt19937 rng(20261217);
  constexpr int kFiles = 150;
  const auto name = [](int i) { return (i % 4 == 0 ? "sub/" : "") + std::to_string(i) + ".json"; };
  std::vector<std::string> held(kFiles);  // what each file holds; empty when absent
  for (int i = 0; i < kFiles; ++i) {
    held[i] = random_meeting(rng);
    f.folder.write(name(i), held[i]);
  }
  f.later();
  f.refresh();
  for (const int burst : {1, 40, 65, 149, 7}) {
    for (int n = 0; n < burst; ++n) {
      const int i = static_cast<int>(rng() % kFiles);
      const unsigned what = rng() % 4;
      if (what == 0 && !held[i].empty()) {
        std::filesystem::remove(f.folder.path() / name(i));
        held[i].clear();
        continue;
      }
      if (what != 1 || held[i].empty()) held[i] = random_meeting(rng);
      f.folder.write(name(i), held[i]);  // what == 1: the same bytes again
    }
    for (int call = 0; call < 2; ++call) {  // as written, then read again while recent
      const std::vector<std::string> kept = describe(f.cache.refresh());
      ASSERT_FALSE(f.cache.walked());
      LibraryCache fresh(
          f.folder.path(), [&] { return f.now; }, nullptr);
      ASSERT_EQ(kept, describe(fresh.refresh())) << "a burst of " << burst << ", call " << call;
    }
    f.later();
  }
}

// A file read again with the bytes it held keeps its meeting: nothing is
// parsed or added to the index again. A meeting that starts at its file's
// time (it names no start) still follows that time.
TEST(LibraryCache, BytesReadAgainUnchangedKeepTheirMeeting) {
  Fixture f;  // the clock stands at the time the files are written
  const std::string named = meeting_json(R"("timelineStart":5000)");
  const std::string unnamed = meeting_json();
  f.folder.write("named.json", named);
  const std::filesystem::path file = f.folder.write("unnamed.json", unnamed);
  const Library first = f.cache.refresh();
  const std::uint32_t slots = first.terms()->slot_count();
  ASSERT_EQ(first.size(), 2u);

  f.folder.write("named.json", named);  // a copy, a sync or a save writes it again
  for (int call = 0; call < 3; ++call) {
    const Library& library = f.cache.refresh();
    EXPECT_EQ(f.cache.files_read(), 2u) << "recent files are still read";
    EXPECT_EQ(library.terms()->slot_count(), slots) << "call " << call;
    EXPECT_EQ(&library[0], &first[0]);
    EXPECT_EQ(&library[1], &first[1]);
  }

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const Library& moved = f.cache.refresh();
  const Meeting* unnamed_meeting = moved.find("unnamed.json");
  ASSERT_NE(unnamed_meeting, nullptr);
  EXPECT_EQ(unnamed_meeting->start_ms,
            (static_cast<std::int64_t>(st.st_mtim.tv_sec) - 3600) * 1000);
  EXPECT_EQ(moved.find("named.json")->start_ms, 5000);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the index holds after a history of changes stays near what a read of
// the same files holds: one meeting rewritten again and again, a bubble
// added each time with a call after each (a recording saved as it goes), and
// a library copied just before the first call, read while recent and again
// once old.
TEST(LibraryCache, TheIndexHoldsNearWhatAReadOfTheFilesHolds) {
  Fixture f;
  std::mt19937 rng(20261218);
  for (int i = 0; i < 600; ++i) f.folder.write(std::to_string(i) + ".json", random_meeting(rng));
  f.later();
  f.refresh();
  const auto fresh_bytes = [&] {
    LibraryCache fresh(
        f.folder.path(), [&] { return f.now; }, nullptr);
    return fresh.refresh().terms()->bytes();
  };
  std::string bubbles;
  for (int round = 0; round < 500; ++round) {
    if (round != 0) bubbles += ",";
    bubbles += R"({"name":"Ann","text":"round )" + std::to_string(round) + R"( alpha bravo"})";
    f.folder.write("recording.json",
                   R"({"format":"harlow-transcript","entries":[)" + bubbles + "]}");
    f.refresh();
    if (round % 50 != 49) continue;
    const std::uint64_t settled = fresh_bytes();
    EXPECT_LE(f.cache.refresh().terms()->bytes(), settled + settled / 8 + 64 * 1024)
        << "after " << round + 1 << " rewrites";
  }

  Fixture copy;  // every file written within the window of the first call
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.folder.path())) {
    if (!entry.is_regular_file()) continue;
    copy.folder.write(entry.path().filename().string(), read_file(entry.path()));
  }
  const std::uint32_t slots = copy.cache.refresh().terms()->slot_count();
  copy.refresh();
  copy.now += LibraryCache::kRecentWindowNs / 2;
  copy.refresh();
  copy.later();
  const Library& settled = copy.cache.refresh();
  EXPECT_EQ(settled.terms()->slot_count(), slots) << "no meeting is indexed twice";
  // Within the few bytes the slot numbers' lengths differ by as the readers
  // take the files in another order.
  const std::uint64_t read_once = fresh_bytes();
  EXPECT_LE(settled.terms()->bytes(), read_once + read_once / 100);
}

// More events than the kernel queues: the overflow says that changes went
// untold, so the next call reads the whole folder rather than trusting
// the events it got.
TEST(LibraryCache, AnOverflowedEventQueueReadsTheFolderAnew) {
  unsigned long long queued = 0;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "re")) {
    if (std::fscanf(limit, "%llu", &queued) != 1) queued = 0;
    std::fclose(limit);
  }
  if (queued == 0 || queued > 1'000'000) GTEST_SKIP() << "the queue is too large to fill";
  Fixture f;
  f.folder.write("m.json", meeting_json("", "before"));
  const std::filesystem::path noise[2] = {f.folder.write("a.txt", "a"),
                                          f.folder.write("b.txt", "b")};
  f.later();
  ASSERT_EQ(f.words("m.json"), "before");
  // Alternate names, so that the kernel cannot fold one event into the last.
  for (unsigned long long i = 0; i <= queued; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, noise[i % 2].c_str(), nullptr, 0), 0);
  }
  f.folder.write("m.json", meeting_json("", "after, longer"));  // its events are lost
  f.later();
  EXPECT_EQ(f.words("m.json"), "after, longer");
  EXPECT_TRUE(f.cache.walked());
  EXPECT_EQ(f.words("m.json"), "after, longer");
  EXPECT_FALSE(f.cache.walked()) << "watched again after the walk";
}

// An edit made through a name the file was given after it was read: no
// event names the file's first name (and none at all reaches the library's
// folders when the name lies outside it), yet list, search and transcript
// see the edit, as a fresh read does.
TEST(LibraryCache, AnEditThroughANewHardLinkIsSeenUnderEveryName) {
  struct Case {
    const char* what;
    std::string link;         // the new name, in the library or, when outside, beside it
    bool outside;             // the new name lies outside the library folder
    bool call_between;        // a call comes between the link and the edit
    bool same_size_and_time;  // the edit keeps the size and the modification time
  };
  const std::vector<Case> cases = {
      {"a link beside it, edited before the next call", "b.json", false, false, false},
      {"a link beside it, edited after a call", "b.json", false, true, false},
      {"a link in a subfolder, edited after a call", "sub/b.json", false, true, false},
      {"a link beside it, same size and time", "b.json", false, true, true},
      {"a link outside, edited before the next call", "elsewhere/b.json", true, false, false},
      {"a link outside, edited after a call", "elsewhere/b.json", true, true, false},
      {"a link outside, same size and time", "elsewhere/b.json", true, true, true},
      {"a link outside, same size and time, no call between", "b.json", true, false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    const auto file = f.folder.write("a.json", meeting_json(R"("timelineStart":2)", "old words"));
    f.folder.write("sub/c.json", meeting_json(R"("timelineStart":1)", "other words"));
    f.later();
    EXPECT_EQ(f.words("a.json"), "old words") << c.what;
    const auto link = (c.outside ? f.root.path() : f.folder.path()) / c.link;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_hard_link(file, link);
    if (c.call_between) {
      f.later();
      f.refresh();
    }
    const std::string edited = meeting_json(R"("timelineStart":2)", "new words");
    if (c.same_size_and_time) {
      rewrite_in_place(link, edited);
    } else {
      std::ofstream(link, std::ios::trunc) << meeting_json(R"("timelineStart":3)", "newer words");
    }
    f.later();
    const std::string words = c.same_size_and_time ? "new words" : "newer words";
    EXPECT_EQ(f.words("a.json"), words) << c.what;
    EXPECT_FALSE(f.cache.walked()) << c.what;
    LibraryCache fresh(
        f.folder.path(), [&] { return f.now; }, nullptr);
    EXPECT_EQ(describe(f.cache.refresh()), describe(fresh.refresh())) << c.what;
    // Once the other name is gone, the file is left to its folder's events.
    std::filesystem::remove(link);
    f.later();
    f.refresh();
    f.refresh();
    EXPECT_EQ(f.cache.files_checked(), 0u) << c.what;
  }
}

// A file the watch limit leaves unwatched is left to its folder's events, as
// before files were watched: a name given to it outside the library is seen
// by the next walk. The files watched before and after it still are.
TEST(LibraryCache, AFileTheWatchLimitRefusesIsLeftToItsFolder) {
  auto control = std::make_shared<TestWatch::Control>();
  control->refuse = "b.json";
  Fixture f(std::make_unique<TestWatch>(control));
  const std::string before = meeting_json("", "old words");
  const std::string after = meeting_json("", "new words");
  for (const char* name : {"a.json", "b.json", "c.json"}) f.folder.write(name, before);
  f.later();
  EXPECT_EQ(f.ids().size(), 3u);
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    const auto link = f.root.path() / "elsewhere" / name;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_hard_link(f.folder.path() / name, link);
    rewrite_in_place(link, after);
  }
  f.later();
  EXPECT_EQ(f.words("a.json"), "new words");
  EXPECT_EQ(f.words("b.json"), "old words") << "no event tells of it";
  EXPECT_EQ(f.words("c.json"), "new words");
  EXPECT_FALSE(f.cache.walked());
  control->lose_next = true;
  EXPECT_EQ(f.words("b.json"), "new words");
  EXPECT_TRUE(f.cache.walked());
}

// A file is watched once, however many names it has, and its watch goes
// when its last name in the library does.
TEST(LibraryCache, WatchesEachFileWhileTheLibraryHoldsIt) {
  auto control = std::make_shared<TestWatch::Control>();
  Fixture f(std::make_unique<TestWatch>(control));
  for (const char* name : {"a.json", "b.json", "c.json", "sub/d.json"}) {
    f.folder.write(name, meeting_json());
  }
  f.later();
  f.refresh();
  EXPECT_EQ(control->files_watched.size(), 4u);
  const auto path = [&](const char* name) { return f.folder.path() / name; };
  struct Step {
    const char* what;
    std::function<void()> apply;
    std::size_t watched;
  };
  const std::vector<Step> steps = {
      {"a second name", [&] { std::filesystem::create_hard_link(path("a.json"), path("e.json")); },
       4},
      {"one of two names removed", [&] { std::filesystem::remove(path("a.json")); }, 4},
      {"the last name removed", [&] { std::filesystem::remove(path("e.json")); }, 3},
      {"renamed", [&] { std::filesystem::rename(path("b.json"), path("sub/b.json")); }, 3},
      {"replaced by a new file",
       [&] {
         f.root.write("new.json", meeting_json("", "new words"));
         std::filesystem::rename(f.root.path() / "new.json", path("c.json"));
       },
       3},
      {"its folder removed", [&] { std::filesystem::remove_all(path("sub")); }, 1},
      {"removed while events were lost",
       [&] {
         std::filesystem::remove(path("c.json"));
         control->lose_next = true;
       },
       0},
  };
  for (const Step& step : steps) {
    step.apply();
    f.later();
    f.refresh();
    EXPECT_EQ(control->files_watched.size(), step.watched) << step.what;
  }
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
