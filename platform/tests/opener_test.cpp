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

TEST_F(OpenerTest, HandsTheTargetAsOneArgumentAndAnOpenerStillRunningIsSuccess) {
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

  // A browser that the opener runs in the foreground keeps it running.
  ASSERT_TRUE(
      open_with_system("https://example.test/a b?x=1&y=2", std::chrono::milliseconds(100)).ok());
  EXPECT_FALSE(fs::exists(done)) << "the opener must not be waited for beyond the wait";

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

  ASSERT_TRUE(open_with_system("https://example.test/", std::chrono::milliseconds(100)).ok());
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

TEST_F(OpenerTest, AMissingOpenerFailsWithASentence) {
  const auto status = open_with_system("/tmp");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(),
            "The desktop's opener (xdg-open) is not installed, so nothing could be opened. Install "
            "it with sudo apt install xdg-utils, then try again.");
}

// An opener that ends within the wait reports how it ended; the wait is long
// so that a loaded machine cannot turn a failure into "still running".
TEST_F(OpenerTest, AnOpenerThatEndsWithinTheWaitReportsItsStatus) {
  const std::string check =
      "Check that your desktop has a default web browser and file manager (xdg-settings get "
      "default-web-browser names the browser), then try again.";
  struct Case {
    const char* body;
    std::string error;  // empty: success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3",
       "The desktop's opener (xdg-open) could not open https://example.test/: a program it needs "
       "is missing (exit status 3). " +
           check},
      {"exit 4",
       "The desktop's opener (xdg-open) could not open https://example.test/: the desktop could "
       "not open it (exit status 4). " +
           check},
      {"exit 9",
       "The desktop's opener (xdg-open) could not open https://example.test/: it failed (exit "
       "status 9). " +
           check},
      {"kill -KILL $$",
       "The desktop's opener (xdg-open) stopped on signal 9 before it opened "
       "https://example.test/. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::ofstream script(dir_ / "xdg-open");
      script << "#!/bin/sh\n" << c.body << "\n";
    }
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    const auto status = open_with_system("https://example.test/", std::chrono::seconds(60));
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace harlowmere::platform
