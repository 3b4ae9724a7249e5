/*
 * Tests the file helpers against a real temporary folder. read_file must return every byte or the
 * system's error text. write_file truncates what was there but keeps an existing file's mode.
 * create_file_atomically refuses to replace an existing file. replace_file_atomically swaps the
 * content whole and leaves no temporary file behind, even with concurrent writers. Two local
 * helpers read back a file's permission bits and a folder's entry names for these checks.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace harlowmere::base {
namespace {

namespace fs = std::filesystem;

// Only the permission bits are returned, masked with 0777, so the file-type bits in st_mode don't
// spoil comparisons such as 0600. A failed stat is reported as a test failure, and the zeroed
// struct then yields 0.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// Entries come in directory order, which is unspecified, so a caller comparing more than one name
// sorts them first.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(ReadFile, GivesEveryByteOrTheSystemsReason) {
  testing::TempFolder folder;
  // The text is 200,000 bytes with a NUL first and a different last byte, so a reader that stops
  // at NUL or drops the tail fails the comparison.
  std::string big(200'000, 'x');
  big[0] = '\0';
  big.back() = 'y';
  auto read = read_file(folder.write("big", big));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), big);

  auto missing = read_file(folder.path() / "missing");
  ASSERT_FALSE(missing.ok());
  // The error is the system's message text for a missing file, compared exactly.
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A folder can't be read as a file, so this fails too.
  EXPECT_FALSE(read_file(folder.path()).ok());
}

TEST(WriteFile, EmptiesWhatWasThereAndKeepsAnExistingMode) {
  testing::TempFolder folder;
  const auto file = folder.path() / "f";
  ::umask(022);
  // With the umask fixed at 022 above, 0600 passes through unchanged, so the check sees exactly
  // the requested mode.
  ASSERT_TRUE(write_file(file, "a long first text", 0600).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  // The file already exists, so 0644 is ignored and the mode stays 0600. The shorter text replaces
  // the longer one with no tail of the first left.
  ASSERT_TRUE(write_file(file, "short", 0644).ok());
  EXPECT_EQ(read_file(file).value(), "short");
  EXPECT_EQ(mode_of(file), 0600u);
  // The parent folder doesn't exist, and the write fails rather than creating it.
  EXPECT_FALSE(write_file(folder.path() / "no" / "f", "x").ok());
}

TEST(CreateFileAtomically, NeverReplacesAndLeavesNothingBeside) {
  testing::TempFolder folder;
  const auto file = folder.path() / "template.json";
  EXPECT_TRUE(create_file_atomically(file, "first", 0640));
  EXPECT_EQ(mode_of(file), 0640u);
  // The second create on the same path returns false, and the first text stays.
  EXPECT_FALSE(create_file_atomically(file, "second"));
  EXPECT_EQ(read_file(file).value(), "first");
  EXPECT_FALSE(create_file_atomically(folder.path() / "no" / "f", "x"));
  // Only the target remains, so neither failure left a temporary file in the folder.
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"template.json"});
}

TEST(ReplaceFileAtomically, FailsCleanlyAndLeavesTheOldFile) {
  testing::TempFolder folder;
  const auto file = folder.path() / "entry";
  ASSERT_TRUE(replace_file_atomically(file, "old", 0600).ok());
  // No mode is given here, so the replacement takes the default, and the check shows 0644 rather
  // than the old file's 0600.
  ASSERT_TRUE(replace_file_atomically(file, "new").ok());
  EXPECT_EQ(read_file(file).value(), "new");
  EXPECT_EQ(mode_of(file), 0644u);  // a replacement, so the new mode

  // A folder in the way: the rename fails and no temporary file is left.
  fs::create_directory(folder.path() / "taken");
  auto status = replace_file_atomically(folder.path() / "taken", "x");
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.error().empty());
  std::vector<std::string> names = names_in(folder.path());
  std::sort(names.begin(), names.end());
  // Sorted because directory order is unspecified.
  EXPECT_EQ(names, (std::vector<std::string>{"entry", "taken"}));
}

TEST(ReplaceFileAtomically, ConcurrentWritersLeaveOneWholeText) {
  testing::TempFolder folder;
  const auto file = folder.path() / "shared";
  constexpr int kWriters = 6;
  std::vector<std::string> texts;
  // Each text differs in letter and length (256 KiB plus i times 4 KiB), so any mix of two writes
  // matches none of them.
  for (int i = 0; i < kWriters; ++i) texts.emplace_back(256 * 1024 + i * 4096, char('a' + i));
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        EXPECT_TRUE(replace_file_atomically(file, texts[i]).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  // After every writer joins, the file must equal one text whole; an interleaved write fails the
  // find.
  const std::string final_text = read_file(file).value();
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end())
      << "a reader saw " << final_text.size() << " mixed bytes";
  // None of the 120 replacements (6 writers, 20 rounds each) left a temporary file.
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"shared"});
}

}  // namespace
}  // namespace harlowmere::base
