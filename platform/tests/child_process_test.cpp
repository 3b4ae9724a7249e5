/*
 * Tests the child-process helpers by running sh and cat and reading what they print. Covered are
 * the defaults of run_child (empty input, errors dropped, output captured, wait status kept) and
 * an errors pipe from spawn_child. The tests also check that no stray descriptor, blocked or
 * ignored signal, or library-only variable reaches a child. Process groups, the child's
 * environment, PATH and working folder, and the messages for a program that cannot start are
 * tested as well.
 */
#include "system/child_process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_folder.h"

namespace harlowmere::platform {
namespace {

namespace fs = std::filesystem;

// A failed run is recorded without stopping the test, and the empty text it returns then fails the
// caller's comparison too.
std::string output_of(const ChildSpec& spec) {
  auto finished = run_child(spec);
  EXPECT_TRUE(finished.ok()) << finished.error();
  return finished ? finished.value().output : "";
}

TEST(ChildProcess, CapturesOutputWithEmptyInputAndErrorsDropped) {
  // cat ends at once on the empty input; "err" goes to the dropped error stream, so only "out" is
  // captured, and exit 3 shows up in the wait status.
  auto finished =
      run_child({.program = "sh", .arguments = {"-c", "cat; echo err >&2; printf out; exit 3"}});
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(finished.value().output, "out");
  EXPECT_TRUE(WIFEXITED(finished.value().status));
  EXPECT_EQ(WEXITSTATUS(finished.value().status), 3);
}

TEST(ChildProcess, ErrorsIntoTheirOwnPipe) {
  auto spawned = spawn_child(
      {.program = "sh", .arguments = {"-c", "printf err >&2"}, .errors = ChildStream::pipe});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(spawned).value();
  // Only the error stream was asked for as a pipe here, and the output handle is not valid.
  EXPECT_FALSE(child.output.valid());
  std::string errors;
  char buffer[64];
  // Reads until end of stream (0) or an error, then reaps the child.
  for (ssize_t n; (n = ::read(child.errors.get(), buffer, sizeof buffer)) > 0;) {
    errors.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(wait_for_child(child.pid, &status), 0);
  EXPECT_EQ(errors, "err");
}

// A descriptor opened without close-on-exec, as a library's socket may be,
// stays with us. A test of the path opens nothing, so the answer is about our
// descriptor.
TEST(ChildProcess, TheChildHoldsNoDescriptorOfOurs) {
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  // $$ expands in the child's shell to the child's own pid, so the path checks whether the child
  // holds the same descriptor number.
  const std::string fd = "/proc/$$/fd/" + std::to_string(leaky_pipe[1]);
  // Both error-stream modes are tried, since each sets up the child's descriptors differently.
  for (ChildStream errors : {ChildStream::null_device, ChildStream::inherit}) {
    EXPECT_EQ(output_of({.program = "sh",
                         .arguments = {"-c", "[ -e " + fd + " ] && echo held || echo closed"},
                         .errors = errors}),
              "closed\n");
  }
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

// The mask of the standard signals (1 to 31) in the line of
// /proc/<pid>/status text that starts with `name` ("SigBlk:").
std::uint64_t standard_signals(const std::string& status, const std::string& name) {
  // A missing line gives all ones so the expectation fails. The mask keeps bits 0 to 30, signals 1
  // to 31: "SigBlk:\t0000000000004000" gives 0x4000, SIGTERM.
  const auto at = status.find(name);
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + name.size()), nullptr, 16) & 0x7fffffffull;
}

// Whatever this thread blocks or the program ignores, a child starts with
// every signal at its default and none blocked. (The C library keeps two
// signals of its own above 31 out of reach.)
TEST(ChildProcess, SignalsStartAtTheirDefaults) {
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  // SIGTERM is blocked in this thread and SIGUSR2 is ignored before the child starts, so the child
  // would inherit both if nothing reset them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {
  }, previous_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous_action), 0);

  // cat reads its own status, since /proc/self is the reading process.
  const std::string status = output_of({.program = "cat", .arguments = {"/proc/self/status"}});

  ::sigaction(SIGUSR2, &previous_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  EXPECT_EQ(standard_signals(status, "SigBlk:"), 0u);
  EXPECT_EQ(standard_signals(status, "SigIgn:"), 0u);
}

TEST(ChildProcess, OwnProcessGroupOnlyWhenAsked) {
  // Field 5 of /proc/<pid>/stat is the process group; it equals the shell's pid only when the
  // shell leads its own group.
  const std::string leads =
      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leads || echo joins";
  EXPECT_EQ(output_of({.program = "sh", .arguments = {"-c", leads}, .own_process_group = true}),
            "leads\n");
  EXPECT_EQ(output_of({.program = "sh", .arguments = {"-c", leads}}), "joins\n");
}

TEST(ChildProcess, EnvironmentFolderAndTheChildsPath) {
  harlowmere::testing::TempFolder dir;
  {
    // The stream closes at the end of the block, before the file's permissions change and it runs.
    std::ofstream script(dir.path() / "harlowmere-fake-tool");
    script << "#!/bin/sh\nprintf '%s %s %s' \"$(/bin/pwd)\" \"$GREETING\" \"$HOME\"\n";
  }
  fs::permissions(dir.path() / "harlowmere-fake-tool", fs::perms::owner_all);
  const char* home = std::getenv("HOME");
  // The bare name is found on the PATH given to the child, not on ours.
  EXPECT_EQ(output_of({.program = "harlowmere-fake-tool",
                       .environment = {{"PATH", dir.path().string()}, {"GREETING", "hi"}},
                       .working_dir = dir.path()}),
            fs::canonical(dir.path()).string() + " hi " + (home ? home : ""));
  // The folder is only on the child's PATH, so our own lookup does not find the tool.
  EXPECT_FALSE(find_program("harlowmere-fake-tool").ok());
  EXPECT_EQ(find_program("sh").ok(), true);
}

TEST(ChildProcess, WhatIsSetForLibrariesStaysOutOfChildren) {
  // Set for ourselves first; set_environment_for_libraries leaves it at "theirs", as the
  // expectation below shows.
  setenv("HARLOWMERE_TEST_PERSONS", "theirs", 1);
  set_environment_for_libraries("HARLOWMERE_TEST_PERSONS", "ours");
  set_environment_for_libraries("HARLOWMERE_TEST_LIBRARIES", "ours");
  // What a library's processes inherit.
  EXPECT_STREQ(std::getenv("HARLOWMERE_TEST_LIBRARIES"), "ours");
  EXPECT_STREQ(std::getenv("HARLOWMERE_TEST_PERSONS"), "theirs");
  const std::string print =
      "printf '%s %s' \"${HARLOWMERE_TEST_LIBRARIES-unset}\" \"$HARLOWMERE_TEST_PERSONS\"";
  // "${VAR-unset}" prints "unset" only when the variable is absent altogether, so an empty value
  // would still fail.
  EXPECT_EQ(output_of({.program = "sh", .arguments = {"-c", print}}), "unset theirs");
  EXPECT_EQ(output_of({.program = "sh",
                       .arguments = {"-c", print},
                       .environment = {{"HARLOWMERE_TEST_LIBRARIES", "given"}}}),
            "given theirs");
}

TEST(ChildProcess, AProgramThatCannotStartIsAFailure) {
  harlowmere::testing::TempFolder dir;
  // The script exists but has no execute permission, which gives "Permission denied".
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"harlowmere-no-such-program", "No such file or directory"},
      {(dir.path() / "missing").string(), "No such file or directory"},
      {(dir.path() / "not-executable").string(), "Permission denied"},
      {"", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto spawned = spawn_child({.program = c.program});
    ASSERT_FALSE(spawned.ok()) << c.program;
    EXPECT_EQ(spawned.error(), c.error) << c.program;
  }
  // find_program reports a missing name with the same text as spawn_child.
  auto missing = find_program("harlowmere-no-such-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace harlowmere::platform
