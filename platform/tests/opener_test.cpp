#include "system/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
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

// The opener may start a browser that outlives the program: it must not
// carry off descriptors that other code opened without close-on-exec (the
// services' sockets are such), or it would hold their port.
TEST_F(OpenerTest, TheOpenerHoldsOnlyItsStandardStreams) {
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  // The fake opener writes its pid, then waits opening a named pipe that
  // nobody writes, so it opens nothing while the test reads its descriptors.
  // It runs as "sh -c", which, unlike a shell reading a script file, holds
  // no descriptor of its own.
  const fs::path record = dir_ / "pid", hold = dir_ / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  {
    std::ofstream script(dir_ / "xdg-open");
    script << "#!/bin/sh\nexec /bin/sh -c 'echo $$ > " << record.string() << ".tmp; /bin/mv "
           << record.string() << ".tmp " << record.string() << "; read x < " << hold.string()
           << "'\n";
  }
  fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);

  ASSERT_TRUE(open_with_system("https://example.test/").ok());
  for (int i = 0; i < 200 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_t pid = 0;
  std::ifstream(record) >> pid;
  ASSERT_GT(pid, 0);
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  ::kill(pid, SIGKILL);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(OpenerTest, AMissingOpenerFailsWithTheSystemText) {
  const auto status = open_with_system("/tmp");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "No such file or directory");
}

}  // namespace
}  // namespace harlowmere::platform
