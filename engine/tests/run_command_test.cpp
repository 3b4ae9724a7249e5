/*
 * Tests run_command, which starts an InstallCommand, passes each line of its stdout and stderr to
 * a handler, and returns the exit code, or -1 when a signal ends it. The line cases cover carriage
 * returns, blank lines, an unfinished last line, bytes that are not valid text and long lines, and
 * one case checks that a full stderr pipe cannot stall the run. Other tests check that the handler
 * runs on the caller's thread, that a missing program returns the system error, that only the
 * standard streams are inherited, and that the child is reaped even when the handler throws.
 * Helpers the command started are removed along with it, and end_install_groups kills the running
 * commands and refuses any new ones.
 */
#include <signal.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "install/install_groups.h"
#include "install/installer_files.h"
#include "install/run_command.h"
#include "test_support.h"

namespace harlowmere::engine {
namespace {

// Runs the script through /bin/sh -c with an empty third member, so nothing is added to the
// environment.
InstallCommand shell(const std::string& script) {
  return InstallCommand{"/bin/sh", {"-c", script}, {}};
}

// The result starts as a failure so that an Outcome whose command never ran cannot pass as a
// success.
struct Outcome {
  base::Result<int> result = base::Result<int>::failure("not run");
  std::vector<std::string> lines;
};

// Lines are collected in the order the handler receives them.
Outcome run(const InstallCommand& command) {
  Outcome r;
  r.result = run_command(command, [&](const std::string& line) { r.lines.push_back(line); });
  return r;
}

TEST(RunCommand, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
  };
  // A command ended by a signal, whether KILL or TERM, reports -1 and not the shell's
  // 128-plus-signal convention.
  const std::vector<Case> cases = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}, {"kill -TERM $$", -1}};
  for (const auto& c : cases) {
    Outcome r = run(shell(c.script));
    ASSERT_TRUE(r.result.ok()) << c.script;
    EXPECT_EQ(r.result.value(), c.exit_code) << c.script;
  }
}

TEST(RunCommand, SplitsLinesAtEveryLineEnd) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
  };
  // Both CR and LF end a line and empty pieces are dropped, so 'a\r\rb\r\n' gives only "a" and
  // "b"; a last piece with no line end is still delivered; bad byte sequences are replaced with a
  // replacement mark, not removed.
  const std::vector<Case> cases = {
      {"progress redraws", "printf 'a\\r\\rb\\r\\n'", {"a", "b"}},
      {"empty lines dropped", "printf '\\n\\none\\n\\r\\ntwo\\n'", {"one", "two"}},
      {"trailing piece", "printf 'one\\ntail'", {"one", "tail"}},
      {"invalid utf-8", "printf 'x\\377y\\342\\202\\n'", {"x\xEF\xBF\xBDy\xEF\xBF\xBD"}},
      {"stdout then stderr", "echo out; sleep 0.2; echo err >&2", {"out", "err"}},
      {"no output", "true", {}},
  };
  for (const auto& c : cases) {
    Outcome r = run(shell(c.script));
    ASSERT_TRUE(r.result.ok()) << c.name;
    EXPECT_EQ(r.lines, c.lines) << c.name;
  }
}

TEST(RunCommand, LongLineAcrossManyReadsStaysOneLine) {
  // The 20000 x characters arrive over many pipe reads but must be joined into one line before the
  // handler sees them.
  Outcome r = run(shell("head -c 20000 /dev/zero | tr '\\0' 'x'; echo; echo end"));
  ASSERT_TRUE(r.result.ok());
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], std::string(20000, 'x'));
  EXPECT_EQ(r.lines[1], "end");
}

// A child that fills its stderr pipe before it writes to stdout must not
// dead-lock the install.
TEST(RunCommand, MegabyteOnStderrThenStdoutDoesNotBlock) {
  // 65536 lines of 15 letters: 1 MiB in all.
  Outcome r = run(shell("yes eeeeeeeeeeeeeee | head -c 1048576 >&2; echo done"));
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result.value(), 0);
  // The two streams interleave in arrival order.
  ASSERT_EQ(r.lines.size(), 65537u);
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "done"), 1);
}

TEST(RunCommand, HandlerRunsOnTheCallingThread) {
  auto caller = std::this_thread::get_id();
  bool same = true;
  // One line comes from each stream, so both delivery paths are checked against the caller's
  // thread.
  auto result = run_command(shell("echo a; echo b >&2"), [&](const std::string&) {
    same = same && std::this_thread::get_id() == caller;
  });
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(same);
}

TEST(RunCommand, ProgramNotFoundIsTheSystemError) {
  Outcome r = run(InstallCommand{"/nonexistent/uv", {"venv"}, {}});
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), "No such file or directory");

  // A bare name is looked up on the search path and fails with the same system message as a
  // missing absolute path.
  Outcome by_name = run(InstallCommand{"harlowmere-no-such-program", {}, {}});
  ASSERT_FALSE(by_name.result.ok());
  EXPECT_EQ(by_name.result.error(), "No such file or directory");
}

TEST(RunCommand, AddsToTheEnvironmentAndFindsNamesOnTheChildsPath) {
  testing::TempDir dir;
  auto tool = dir.path() / "harlowmere-test-tool";
  // The tool prints an added variable and the inherited HOME, which shows that added variables
  // extend the parent's environment instead of replacing it.
  ASSERT_TRUE(base::write_file(tool, "#!/bin/sh\necho \"tool $UV_CACHE_DIR $HOME\"\n").ok());
  ASSERT_TRUE(make_executable(tool).ok());
  const char* home = getenv("HOME");
  // The name can be found only through the PATH given in the command's own variables, so the
  // lookup must use the child's path.
  Outcome r = run(
      InstallCommand{"harlowmere-test-tool",
                     {},
                     {{"PATH", dir.path().string() + ":/usr/bin:/bin"}, {"UV_CACHE_DIR", "/c"}}});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.lines, std::vector<std::string>{std::string("tool /c ") + (home ? home : "")});
}

TEST(RunCommand, CommandHoldsOnlyItsStandardStreams) {
  testing::TempDir dir;
  // The named pipe keeps the shell alive while the handler looks at the descriptors it holds.
  ASSERT_TRUE(testing::make_fifo(dir.path() / "hold"));
  testing::LeakyDescriptors leaky;
  ASSERT_TRUE(leaky.ready());
  std::set<std::string> fds;
  // The shell waits on the named pipe until the handler has looked at it and
  // ended it; only its descriptors matter.
  (void)run_command(shell("echo $$; " + testing::wait_on_fifo(dir.path() / "hold")),
                    [&](const std::string& pid) {
                      // The first line is the shell's pid; its open descriptors are read while it
                      // waits, and SIGKILL then ends the wait, which is why the result is ignored.
                      fds = testing::held_descriptors(std::stoi(pid));
                      kill(std::stoi(pid), SIGKILL);
                    });
  // Only stdin, stdout and stderr may be open in the command; any descriptor of this process that
  // reached the child would show up here.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST(RunCommand, AThrowingHandlerStillReapsTheCommand) {
  // The handler throws on the first line while the command is still sleeping, so run_command must
  // kill and wait for the child before the exception leaves it.
  pid_t pid = 0;
  EXPECT_THROW(run_command(shell("echo $$; exec sleep 30"),
                           [&pid](const std::string& line) {
                             pid = static_cast<pid_t>(std::stoi(line));
                             throw std::runtime_error("stop");
                           }),
               std::runtime_error);
  ASSERT_GT(pid, 0);
  // Reaped: the pid no longer names a process, not even a zombie.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// No such process, or only its exit status is left for whoever adopted it.
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

// The background sleep has its streams sent to /dev/null, so output alone would never end the
// wait; the helper must be removed because its command failed.
TEST(RunCommand, AFailedCommandTakesWhatItStartedWithIt) {
  pid_t helper = 0;
  // The helper would go on working after its command failed; it holds none of
  // the command's streams, so nothing waits for it.
  auto r = run_command(shell("sleep 1000 >/dev/null 2>&1 & echo $!; exit 3"),
                       [&](const std::string& line) { helper = std::stoi(line); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), 3);
  ASSERT_GT(helper, 0);
  // A zombie also counts as gone, since whichever process adopted the helper may reap it later.
  EXPECT_TRUE(testing::wait_until([&] { return gone(helper); }));
}

// Ending the installs is for good in a process, so it runs in one of its own.
TEST(RunCommandDeathTest, EndingTheInstallsKillsEveryCommandWithItsHelpersAndStartsNoMore) {
  // The threadsafe style re-runs the test binary for the child, which a body that starts a thread
  // needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    std::atomic<pid_t> helper{0};
    std::atomic<pid_t> leader{0};
    base::Result<int> result = base::Result<int>::failure("not run");
    std::thread install([&] {
      // The shell prints its own pid and the helper's, then execs sleep so that the leader pid
      // stays the running command.
      result = run_command(shell("sleep 1000 >/dev/null 2>&1 & echo $$ $!; exec sleep 1000"),
                           [&](const std::string& line) {
                             auto space = line.find(' ');
                             leader = std::stoi(line.substr(0, space));
                             helper = std::stoi(line.substr(space + 1));
                           });
    });
    // Exit code 2 marks a helper that never reported, apart from the code 1 of the final checks.
    if (!testing::wait_until([&] { return helper.load() > 0; })) std::_Exit(2);
    // Waits up to ten seconds for every running command to end.
    const bool ended = end_install_groups(std::chrono::seconds(10));
    install.join();
    // A command killed by the shutdown reports -1, like any other command ended by a signal.
    const bool killed = result.ok() && result.value() == -1;
    const bool helpers_gone = testing::wait_until([&] { return gone(helper) && gone(leader); });
    // Once the installs have ended, any new command is refused with this sentence instead of being
    // started.
    auto refused = run_command(shell("true"), [](const std::string&) {});
    const bool refuses = !refused.ok() && refused.error() == "the application is quitting";
    // _Exit skips destructors and atexit handlers, and the exit code is 0 only when all four
    // checks held.
    std::_Exit(ended && killed && helpers_gone && refuses ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harlowmere::engine
