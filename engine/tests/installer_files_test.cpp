/*
 * Tests the installer's file helpers against a temporary folder, using the two-entry kFiles table
 * as the embedded text. refresh_embedded_files is checked for writing only files that are missing
 * or differ from their embedded text, for leaving everything alone when the engine has a
 * development copy, and for reporting each failed write with its path and system error.
 * write_embedded_files is checked for overwriting every file whatever its old content. The last
 * tests check folder creation, the executable mode, and how make_engine_dirs builds the engine
 * folder and reads the development copy from the environment.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "install/installer_files.h"
#include "process/engine_dirs.h"
#include "test_support.h"

namespace harlowmere::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads in binary so line ends compare byte for byte; a file that cannot be opened reads as an
// empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shared by every test: the server.py text differs from the hand-edited copy written below, while
// the worker.py text matches its copy exactly.
const base::EmbeddedFile kFiles[] = {
    {"server.py", "print('new server')\n"},
    {"worker.py", "print('worker')\n"},
};

TEST(RefreshEmbeddedFiles, RewritesMissingAndChangedFilesOnly) {
  TempDir dir;
  ASSERT_TRUE(base::write_file(dir.path() / "server.py", "print('edited by hand')\n").ok());
  ASSERT_TRUE(base::write_file(dir.path() / "worker.py", "print('worker')\n").ok());
  // The modification time is kept so the test can prove that a file already matching its embedded
  // text was not rewritten.
  auto worker_time = fs::last_write_time(dir.path() / "worker.py");
  // With no development copy, the refresh acts on the engine folder.
  EngineDirs dirs{dir.path(), std::nullopt};

  auto failures = refresh_embedded_files(dirs, dir.path(), kFiles, false);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(read_all(dir.path() / "server.py"), "print('new server')\n");
  EXPECT_EQ(fs::last_write_time(dir.path() / "worker.py"), worker_time);

  // Removing the file shows that a missing file is written again on the next refresh.
  fs::remove(dir.path() / "worker.py");
  EXPECT_TRUE(refresh_embedded_files(dirs, dir.path(), kFiles, false).empty());
  EXPECT_EQ(read_all(dir.path() / "worker.py"), "print('worker')\n");
}

TEST(RefreshEmbeddedFiles, NeverWritesADevelopmentCopy) {
  TempDir dir;
  ASSERT_TRUE(base::write_file(dir.path() / "server.py", "mine\n").ok());
  // The second member names the source folder as a development copy, so the refresh must neither
  // change server.py nor create worker.py.
  EngineDirs dirs{dir.path() / "engine", dir.path()};
  EXPECT_TRUE(refresh_embedded_files(dirs, dir.path(), kFiles, false).empty());
  EXPECT_EQ(read_all(dir.path() / "server.py"), "mine\n");
  EXPECT_FALSE(fs::exists(dir.path() / "worker.py"));
}

TEST(RefreshEmbeddedFiles, ReportsFailedWrites) {
  // Both writes fail because the parent folder does not exist; the error is the system's own
  // message.
  EngineDirs dirs{"/nonexistent", std::nullopt};
  auto all = refresh_embedded_files(dirs, "/nonexistent/src", kFiles, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, fs::path("/nonexistent/src/server.py"));
  EXPECT_EQ(all[0].error, "No such file or directory");
  // The same two failing files give a single failure when the last argument is true.
  EXPECT_EQ(refresh_embedded_files(dirs, "/nonexistent/src", kFiles, true).size(), 1u);
}

TEST(WriteEmbeddedFiles, WritesEveryFileByteForByte) {
  TempDir dir;
  // The old text is longer than the new one, so any leftover bytes would show that the file was
  // overlaid and not truncated.
  ASSERT_TRUE(base::write_file(dir.path() / "server.py", "a much longer old text\n").ok());
  ASSERT_TRUE(write_embedded_files(dir.path(), kFiles).ok());
  EXPECT_EQ(read_all(dir.path() / "server.py"), "print('new server')\n");
  EXPECT_EQ(read_all(dir.path() / "worker.py"), "print('worker')\n");
  // A missing target folder is not created, so the write fails.
  EXPECT_FALSE(write_embedded_files(dir.path() / "missing", kFiles).ok());
}

TEST(MakeDirs, CreatesParentsAndAcceptsAnExistingFolder) {
  TempDir dir;
  fs::path deep = dir.path() / "a" / "b" / "c";
  EXPECT_TRUE(make_dirs(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(make_dirs(deep).ok());
  ASSERT_TRUE(base::write_file(dir.path() / "file", "x").ok());
  // A path under a regular file can never become a folder, so the call must fail.
  EXPECT_FALSE(make_dirs(dir.path() / "file" / "sub").ok());
}

TEST(MakeExecutable, Sets0755) {
  TempDir dir;
  fs::path file = dir.path() / "tool";
  ASSERT_TRUE(base::write_file(file, "#!/bin/sh\n").ok());
  ASSERT_TRUE(make_executable(file).ok());
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits, so 0755 must be set exactly.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(make_executable(dir.path() / "missing").error(), "No such file or directory");
}

// Only a set, non-empty value counts as a development copy; an unset or empty variable, or bytes
// that are not valid text, give none, and surrounding spaces are kept as they are.
TEST(MakeEngineDirs, TakesTheDevelopmentCopyOnlyFromValidNonEmptyText) {
  struct Case {
    std::optional<std::string> value;
    std::optional<fs::path> dev_dir;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},       {"", std::nullopt},
      {"\xff\xfe", std::nullopt},         {"/src/engine", fs::path("/src/engine")},
      {" spaced ", fs::path(" spaced ")},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["HARLOWMERE_ENGINE_DEV_DIR"] = *c.value;
    auto env = base::Environment::from_map(vars);
    // The engine folder is always the data root joined with the name, whatever the variable holds.
    EngineDirs dirs = make_engine_dirs("/data", "engine", "HARLOWMERE_ENGINE_DEV_DIR", env);
    EXPECT_EQ(dirs.folder, fs::path("/data/engine"));
    EXPECT_EQ(dirs.dev_dir, c.dev_dir) << c.value.value_or("unset");
  }
}

}  // namespace
}  // namespace harlowmere::engine
