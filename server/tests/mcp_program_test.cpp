// Runs the built harlowmere-mcp as a child process, the way an assistant does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_folder.h"

extern char** environ;

namespace {

// What one run of the server produced: its exit, its two outputs and optionally its peak memory.
struct ProgramRun {
  int exit_status = -1;  // -1 when ended by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  long peak_kib = -1;  // VmHWM when asked for, -1 when not read
};

struct RunOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to a clean environment
  std::string input;
  bool close_stdout_first = false;  // the reader goes away before any reply
  std::chrono::milliseconds timeout{20'000};
  // When not 0: the input stays open until this many lines of output came,
  // the child's peak memory is read then, and only then the input closes.
  std::size_t peak_after_lines = 0;
};

// The most memory the process ever held (VmHWM), in KiB; -1 when unknown.
long peak_memory_kib(pid_t pid) {
  // Reads the Linux status file; the value after "VmHWM:" is in kB, and stol skips the leading
  // spaces and stops at the unit.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

ProgramRun run_mcp(const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends; the dup2 copies onto 0,
  // 1 and 2 do not carry the flag, so only those survive.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_s = {HARLOWMERE_MCP_PATH};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only PATH plus the given variables, so HARLOWMERE_LIBRARY reaches the child only when a case
  // sets it.
  std::vector<std::string> env_s = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : options.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child starts with SIGPIPE at its default, as under an assistant,
  // whatever this test process does with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the child's ends closed above, reads here reach end of file once the child exits, and the
  // child sees end of input once in_fd closes.
  ProgramRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "could not start " << HARLOWMERE_MCP_PATH;
    return run;
  }
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Closing the only read end makes every write of the child fail with EPIPE, or raise SIGPIPE if
  // not ignored.
  if (options.close_stdout_first) {
    ::close(out_fd);
    out_fd = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);  // the child may end before reading all input
  std::size_t written = 0;
  // Empty input closes standard input at once, so the server ends as soon as it starts reading.
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Loops until the child's output and error both reach end of file, feeding input whenever the
  // pipe can take more.
  while (out_fd >= 0 || err_fd >= 0) {
    // Input stays open here so the server is still alive and waiting when its status is read;
    // closing it then lets it end.
    if (in_fd >= 0 && written == options.input.size() && options.peak_after_lines > 0 &&
        static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')) >=
            options.peak_after_lines) {
      run.peak_kib = peak_memory_kib(pid);
      ::close(in_fd);
      in_fd = -1;
    }
    std::vector<pollfd> fds;
    // Standard input is polled only while bytes remain to send.
    if (in_fd >= 0 && written < options.input.size()) fds.push_back({in_fd, POLLOUT, 0});
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A timed-out child is killed so waitpid below cannot block forever.
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A failed poll ends the loop; the remaining descriptors are closed below.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        const ssize_t n =
            ::write(in_fd, options.input.data() + written, options.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // Without a peak to read, input closes as soon as it is all written, which is the server's
        // end of input.
        if (n < 0 || (written == options.input.size() && options.peak_after_lines == 0)) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      // Any ready descriptor that is not the input is one of the two outputs.
      std::string& sink = p.fd == out_fd ? run.out : run.err;
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(p.fd);
        (p.fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, the timeout's SIGKILL included, keeps exit_status at -1.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// The library folder, named as the command line takes it.
struct TempLibrary : harlowmere::testing::TempFolder {
  std::string path() const { return TempFolder::path().string(); }
};

// Copied rather than taken from the server's header, so the test checks the exact bytes the
// program prints.
const std::string kUsage =
    "harlowmere-mcp --folder PATH   (a read-only MCP server over your saved Harlowmere "
    "transcripts; or set HARLOWMERE_LIBRARY)\n";
const std::string kNoFolder = "Give the library folder: harlowmere-mcp --folder PATH\n";
// No "jsonrpc" member is needed in a request; the reply adds it, with keys in ascending order.
const std::string kPing = "{\"id\":7,\"method\":\"ping\"}\n";
const std::string kPong = "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

TEST(McpProgram, CommandLineOutcomes) {
  TempLibrary lib;
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    std::string err;
  };
  // Traced: "folder last" drops the environment's folder; "bad utf-8 env" is unset by the
  // environment reader; help wins even before a missing folder is checked; parsing stops at the
  // first unknown word; and an existing folder with empty input runs and exits 0 silently.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, 2, "", kNoFolder},
      {"empty env", {}, {{"HARLOWMERE_LIBRARY", ""}}, 2, "", kNoFolder},
      {"bad utf-8 env", {}, {{"HARLOWMERE_LIBRARY", "/tmp\xFF"}}, 2, "", kNoFolder},
      {"folder last", {"--folder"}, {{"HARLOWMERE_LIBRARY", lib.path()}}, 2, "", kNoFolder},
      {"help", {"--help"}, {}, 0, kUsage, ""},
      {"help after missing folder", {"--folder", "/does/not/exist", "-h"}, {}, 0, kUsage, ""},
      {"unknown then help",
       {"--nope", "--help"},
       {},
       2,
       "",
       "Unknown option --nope. Try --help.\n"},
      {"attached value",
       {"--folder=" + lib.path()},
       {},
       2,
       "",
       "Unknown option --folder=" + lib.path() + ". Try --help.\n"},
      {"missing folder",
       {"--folder", "/does/not/exist"},
       {},
       2,
       "",
       "/does/not/exist is not a folder.\n"},
      {"env folder runs", {}, {{"HARLOWMERE_LIBRARY", lib.path()}}, 0, "", ""},
      {"second folder wins",
       {"--folder", "/does/not/exist", "--folder", lib.path()},
       {},
       0,
       "",
       ""},
  };
  for (const auto& c : cases) {
    // No input, so every case that passes the checks ends at once with exit 0.
    const ProgramRun run = run_mcp({c.args, c.env, "", false, std::chrono::milliseconds(20'000)});
    EXPECT_EQ(run.exit_status, c.status) << c.label;
    EXPECT_EQ(run.out, c.out) << c.label;
    EXPECT_EQ(run.err, c.err) << c.label;
  }
}

TEST(McpProgram, AnswersEachRequestOnItsOwnLine) {
  TempLibrary lib;
  lib.write(
      "m.json",
      R"({"format":"harlow-transcript","timelineStart":0,"entries":[{"name":"Ann","text":"hello"}]})");
  // The notification with an id, the blank line and the CRLF endings produce nothing extra;
  // "{oops" gets a parse error with a null id; the last ping is answered though it has no line
  // break.
  const std::string input =
      "{\"id\":1,\"method\":\"notifications/initialized\"}\r\n"
      "   \n" +
      kPing +
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_meetings\"}}\r\n"
      "{oops\n"
      "{\"id\":3,\"method\":\"ping\"}";  // no final line break
  const ProgramRun run = run_mcp({{"--folder", lib.path()}, {}, input});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            kPong +
                "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"m.json | m | "
                "1970-01-01 | Ann | 1 bubbles\",\"type\":\"text\"}]}}\n"
                "{\"error\":{\"code\":-32700,\"message\":\"Parse "
                "error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
                "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpProgram, StopsAtTheFirstLineThatIsNotUtf8) {
  TempLibrary lib;
  // The middle line is not valid UTF-8, so the loop ends there and the third ping is never
  // answered; the exit is still 0.
  const ProgramRun run = run_mcp({{"--folder", lib.path()}, {}, kPing + "\"caf\xE9\"\n" + kPing});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, kPong);
}

TEST(McpProgram, ClosedOutputDoesNotKillTheServer) {
  TempLibrary lib;
  std::string input;
  for (int i = 0; i < 2000; ++i) input += kPing;
  // The child starts with SIGPIPE at its default, so only the server ignoring it keeps 2000
  // replies to a closed pipe from ending it by signal.
  const ProgramRun run = run_mcp({{"--folder", lib.path()}, {}, input, true});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(McpProgram, SpecialFilesInTheLibraryNeitherHangNorCount) {
  TempLibrary lib;
  lib.write(
      "real.json",
      R"({"format":"harlow-transcript","timelineStart":0,"entries":[{"name":"Ann","text":"hi"}]})");
  // A FIFO with no writer and endless devices under .json names: reading them would block or never
  // end, and the timeout would show it.
  ASSERT_EQ(::mkfifo((lib.path() + "/fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", lib.path() + "/zero.json");
  std::filesystem::create_symlink("/dev/urandom", lib.path() + "/random.json");
  const ProgramRun run =
      run_mcp({{"--folder", lib.path()},
               {},
               "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_meetings\"}}\n",
               false,
               std::chrono::milliseconds(10'000)});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0);
  const auto reply = nlohmann::json::parse(run.out);
  EXPECT_EQ(reply["result"]["content"][0]["text"],
            "real.json | real | 1970-01-01 | Ann | 1 bubbles");
}

TEST(McpProgram, DeeplyNestedInputIsAParseError) {
  TempLibrary lib;
  // A million brackets is under the 2 MiB bound, so the line reaches the parser and is refused by
  // the depth limit instead, and the next ping is still answered.
  const std::string deep = std::string(1'000'000, '[') + "\n";
  const ProgramRun run = run_mcp({{"--folder", lib.path()}, {}, deep + kPing});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out,
            "{\"error\":{\"code\":-32700,\"message\":\"Parse "
            "error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n" +
                kPong);
}

TEST(McpProgram, RefusesLinesOverTheBoundAndGoesOn) {
  constexpr std::size_t kBound = 2 * 1024 * 1024;
  const std::string too_large =
      "{\"error\":{\"code\":-32600,\"message\":\"The message is larger than 2 MiB, which this "
      "server does not read. Send a shorter one.\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  // A ping padded with spaces to `bytes` before its line break.
  const auto padded_ping = [](std::size_t bytes) {
    // Drops the ping's line break and pads with spaces, which JSON ignores, so the line is exactly
    // `bytes` long.
    std::string line = kPing.substr(0, kPing.size() - 1);
    line.resize(bytes, ' ');
    return line;
  };
  struct Case {
    const char* label;
    std::string input;
    std::string out;
  };
  // At exactly 2 MiB the ping still parses; one byte more is refused; the "\r" is counted before
  // it is stripped; and an over-long last line without a break is refused at end of input.
  const std::vector<Case> cases = {
      {"at the bound", padded_ping(kBound) + "\n" + kPing, kPong + kPong},
      {"one byte over", padded_ping(kBound + 1) + "\n" + kPing, too_large + kPong},
      {"far over, the carriage return counted", padded_ping(3 * kBound) + "\r\n" + kPing,
       too_large + kPong},
      {"over, as the last line without a break", kPing + padded_ping(kBound + 1),
       kPong + too_large},
  };
  TempLibrary lib;
  for (const Case& c : cases) {
    const ProgramRun run = run_mcp({{"--folder", lib.path()}, {}, c.input});
    EXPECT_EQ(run.exit_status, 0) << c.label;
    EXPECT_EQ(run.out, c.out) << c.label;
  }
}

// A line far over the bound is passed over as it streams by: the server's
// memory stays far below the line's size. (It peaks near 6 MiB, near 28 MiB
// under the sanitizers; a reader that kept the line whole before refusing it
// would hold all 128 MiB.)
TEST(McpProgram, ALineFarOverTheBoundIsNeverHeldWhole) {
  constexpr std::size_t kLine = 128 * 1024 * 1024;
  constexpr long kPeakBoundKib = 40 * 1024;
  std::string input = kPing.substr(0, kPing.size() - 1);
  input.resize(kLine, ' ');
  input += "\n" + kPing;
  TempLibrary lib;
  RunOptions options{{"--folder", lib.path()}, {}, std::move(input)};
  options.timeout = std::chrono::seconds(120);
  // Input stays open until both replies arrive, so the peak is read while the server still runs.
  options.peak_after_lines = 2;
  const ProgramRun run = run_mcp(options);
  EXPECT_EQ(run.exit_status, 0);
  // One line for the refusal and one pong, in that order.
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out.substr(0, 200);
  EXPECT_TRUE(run.out.ends_with(kPong)) << run.out.substr(0, 200);
  ASSERT_GT(run.peak_kib, 0);
  EXPECT_LT(run.peak_kib, kPeakBoundKib);
}

TEST(McpProgram, NeverWritesToTheLibrary) {
  TempLibrary lib;
  lib.write(
      "m.json",
      R"({"format":"harlow-transcript","timelineStart":0,"entries":[{"name":"Ann","text":"hi"}]})");
  const auto before = std::filesystem::last_write_time(lib.path() + "/m.json");
  const ProgramRun run = run_mcp(
      {{"--folder", lib.path()},
       {},
       "{\"id\":1,\"method\":\"tools/"
       "call\",\"params\":{\"name\":\"search_meetings\",\"arguments\":{\"query\":\"hi there\"}}}\n"
       "{\"id\":2,\"method\":\"tools/"
       "call\",\"params\":{\"name\":\"get_transcript\",\"arguments\":{\"id\":\"m.json\"}}}\n"});
  EXPECT_EQ(run.exit_status, 0);
  // The folder still holds only its one file, unchanged, after a search and a transcript read.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(lib.path()), {}), 1);
  EXPECT_EQ(std::filesystem::last_write_time(lib.path() + "/m.json"), before);
}

}  // namespace
