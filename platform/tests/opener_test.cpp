#include "system/opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace harlowmere::platform {
namespace {

namespace fs = std::filesystem;

// PATH holds only a folder of the test's own for the test's life.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("opener-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(OpenerTest, HandsTheTargetAsOneArgumentWithoutWaiting) {
  // The fake opener records its arguments, then stays until the test releases it.
  const fs::path record = dir_ / "calls", release = dir_ / "release", done = dir_ / "done";
  {
    std::ofstream script(dir_ / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << record.string() << ".tmp\n"
           << "/bin/mv " << record.string() << ".tmp " << record.string() << "\n"
           << "i=0; while [ ! -e " << release.string() << " ] && [ $i -lt 400 ]; do "
           << "/bin/sleep 0.05; i=$((i+1)); done\n/bin/touch " << done.string() << "\n";
  }
  fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);

  ASSERT_TRUE(open_with_system("https://example.test/a b?x=1&y=2").ok());
  EXPECT_FALSE(fs::exists(done)) << "the opener must not be waited for";

  for (int i = 0; i < 200 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1|https://example.test/a b?x=1&y=2|");
  std::ofstream{release};
  for (int i = 0; i < 200 && !fs::exists(done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(OpenerTest, AMissingOpenerFailsWithTheSystemText) {
  const auto status = open_with_system("/tmp");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "No such file or directory");
}

}  // namespace
}  // namespace harlowmere::platform
