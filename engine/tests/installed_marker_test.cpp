/*
 * Tests the installed.json marker. Writing it produces one line of JSON with the keys sorted and
 * "complete":true added. It counts as complete only when it is an object whose "complete" is the
 * JSON boolean true. Removing it is idempotent, and a failed write reports the system's error
 * text.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "install/installed_marker.h"
#include "test_support.h"

namespace harlowmere::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_marker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Read in binary and whole, so the comparison sees the exact bytes, with no trailing newline.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(InstalledJson, IsOneSortedLineWithCompleteTrue) {
  TempDir dir;
  ASSERT_TRUE(
      write_installed_json(
          dir.path(), {{"words", "w"}, {"uv", "0.11.5"}, {"speakers", "s"}, {"python", "3.11"}})
          .ok());
  // The given keys come out sorted, with "complete" among them.
  EXPECT_EQ(read_marker(dir.path() / "installed.json"),
            R"({"complete":true,"python":"3.11","speakers":"s","uv":"0.11.5","words":"w"})");
  EXPECT_TRUE(installed_json_complete(dir.path()));
  remove_installed_json(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "installed.json"));
  remove_installed_json(dir.path());  // a missing file is no error
}

TEST(InstalledJson, OnlyTheJsonTrueCountsAsComplete) {
  struct Case {
    const char* content;  // nullptr: no file
    bool complete;
  };
  // Extra keys are allowed. A string, a number, false, a missing key, an array, a bare true,
  // cut-off JSON and an empty file are all incomplete.
  const std::vector<Case> cases = {
      {nullptr, false},
      {R"({"complete":true})", true},
      {R"({"complete":true,"engines":["voz"]})", true},
      {R"({"complete":"true"})", false},
      {R"({"complete":1})", false},
      {R"({"complete":false})", false},
      {R"({})", false},
      {R"([{"complete":true}])", false},
      {"true", false},
      {"{\"complete\":tr", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) {
      ASSERT_TRUE(base::write_file(dir.path() / "installed.json", c.content).ok());
    }
    EXPECT_EQ(installed_json_complete(dir.path()), c.complete) << (c.content ? c.content : "none");
  }
}

TEST(InstalledJson, WriteFailureIsTheSystemError) {
  // The parent folder does not exist, so the write fails with the system's text for that error.
  auto written = write_installed_json("/nonexistent/folder", nlohmann::json::object());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory");
}

}  // namespace
}  // namespace harlowmere::engine
