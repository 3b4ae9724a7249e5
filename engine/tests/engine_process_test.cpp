/*
 * Tests the EngineProcess handle: spawning a child through /bin/sh, watching its output for a
 * marker so its state moves from starting to ready, keeping its recent log lines, and stopping,
 * closing or dropping it. Many child scripts print "pid $$" first, so the test can later check
 * with kill(pid, 0) that the process is gone and reaped. A Gate file holds a child back until the
 * test has checked the starting state. The tests at the end cover port_in_use against real
 * loopback listeners and the map that make_engine_status builds for /health.
 */
#include "process/engine_process.h"
#include "process/engine_status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include <gtest/gtest.h>

#include "test_support.h"

namespace harlowmere::engine {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

constexpr char kMarker[] = "listening on ws://";

// Runs `script` with /bin/sh -c. The last two fields, the environment and the working folder, are
// left empty.
EngineCommand shell(const std::string& script) {
  return EngineCommand{"/bin/sh", {"-c", script}, {}, {}};
}

// The child's pid, printed by the script as its first line ("pid N").
pid_t pid_from_log(EngineProcess& process) {
  // Stays -1 if wait_until gives up before a pid line appears, which is why callers assert pid >
  // 0.
  pid_t pid = -1;
  wait_until([&] {
    for (const auto& line : recent_log_lines(process)) {
      if (line.rfind("pid ", 0) == 0) {
        // The number starts after the four characters of "pid ", so "pid 4321" gives 4321.
        pid = std::stoi(line.substr(4));
        return true;
      }
    }
    return false;
  });
  return pid;
}

// Holds a child back until the test has looked at its "starting" state; a
// fixed sleep in the child is outrun by a test thread that a busy machine
// leaves unscheduled for longer.
class Gate {
 public:
  // A shell loop that checks every 10 ms whether the gate's file exists; tests splice it into a
  // child's script.
  std::string wait() const {
    return "while [ ! -e '" + file_.string() + "' ]; do sleep 0.01; done";
  }
  // Creating the file releases every child that is waiting on this gate.
  void open() const { folder_.write("open", ""); }

 private:
  harlowmere::testing::TempFolder folder_;
  // Members are built in declaration order, so folder_ exists before its path is used here.
  std::filesystem::path file_ = folder_.path() / "open";
};

// True once `pid` is gone entirely: not running and not a zombie either.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The log a child leaves once it has exited and both streams are read.
std::vector<std::string> log_of(const std::string& script, std::size_t expected_lines) {
  auto process = new_engine_process(1);
  EXPECT_TRUE(spawn_engine(*process, shell(script), kMarker).ok());
  // Waits for the stopped state and for the line count together, because lines can still be
  // arriving from the pipe after the child has exited.
  wait_until([&] {
    return engine_state(*process) == EngineRun::stopped &&
           recent_log_lines(*process).size() >= expected_lines;
  });
  std::this_thread::sleep_for(50ms);  // a stray extra line would show up now
  return recent_log_lines(*process);
}

struct LineCase {
  const char* name;
  const char* script;
  std::vector<std::string> lines;
};

TEST(EngineLogLines, SplitsOutputAsTheChildWroteIt) {
  // Only one CR directly before an LF is removed; any other CR stays. A final piece without a
  // newline still becomes a line. Each invalid byte, including a lone \303 at the end, becomes the
  // replacement character EF BF BD, while a valid two-byte sequence passes through unchanged.
  const std::vector<LineCase> cases = {
      {"crlf", "printf 'one\\r\\ntwo\\n'", {"one", "two"}},
      {"cr in the middle stays", "printf 'a\\rb\\n'", {"a\rb"}},
      {"only one cr before lf is removed", "printf 'a\\r\\r\\n'", {"a\r"}},
      {"trailing piece", "printf 'one\\nlast'", {"one", "last"}},
      {"empty lines are kept", "printf '\\n\\nx\\n'", {"", "", "x"}},
      {"invalid utf-8", "printf 'bad \\377 \\303\\n'", {"bad \xEF\xBF\xBD \xEF\xBF\xBD"}},
      {"valid utf-8", "printf 'caf\\303\\251\\n'", {"caf\xC3\xA9"}},
      {"stderr too", "printf 'err\\n' >&2", {"err"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_of(c.script, c.lines.size()), c.lines) << c.name;
  }
}

TEST(EngineLogLines, KeepsTheLast300Lines) {
  // With 301 lines and a limit of 300, only the oldest line, line1, is dropped.
  auto lines = log_of("i=1; while [ $i -le 301 ]; do echo line$i; i=$((i+1)); done", 300);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "line2");
  EXPECT_EQ(lines.back(), "line301");
}

TEST(EngineLogLines, MarkerSplitAcrossReadsStillCounts) {
  Gate gate;
  auto process = new_engine_process(1);
  // The gate splits the marker line between two writes, so the reader sees "server listen" first.
  // Readiness has to come from the joined line, and the log has to hold that line once, in one
  // piece.
  ASSERT_TRUE(spawn_engine(*process,
                           shell("printf 'server listen'; " + gate.wait() +
                                 "; printf 'ing on ws://x\\n'; exec sleep 30"),
                           kMarker)
                  .ok());
  // Only the first half of the marker line has been written yet, so the child must still be
  // starting.
  EXPECT_EQ(engine_state(*process), EngineRun::starting);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return engine_state(*process) == EngineRun::ready; }));
  EXPECT_EQ(recent_log_lines(*process), std::vector<std::string>{"server listening on ws://x"});
}

TEST(EngineState, MovesFromStartingToReadyToStopped) {
  Gate gate;
  auto process = new_engine_process(8765);
  // A new handle with no child reports stopped.
  EXPECT_EQ(engine_state(*process), EngineRun::stopped);
  ASSERT_TRUE(spawn_engine(*process,
                           shell("echo pid $$; " + gate.wait() +
                                 "; echo 'listening on ws://127.0.0.1'; exec sleep 30"),
                           kMarker)
                  .ok());
  EXPECT_EQ(engine_state(*process), EngineRun::starting);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return engine_state(*process) == EngineRun::ready; }));
  pid_t pid = pid_from_log(*process);

  // stop_process returns only once the child has been reaped, so process_gone is true right after
  // it.
  stop_process(*process);
  EXPECT_EQ(engine_state(*process), EngineRun::stopped);
  EXPECT_TRUE(process_gone(pid));
  // The last output of a stopped engine stays readable.
  auto lines = recent_log_lines(*process);
  // The two lines are the pid line and the marker line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "listening on ws://127.0.0.1");
}

TEST(EngineState, ChildThatExitedAfterItsMarkerIsStopped) {
  auto process = new_engine_process(1);
  // The child prints the marker and exits at once; its exit must win over the ready state it
  // briefly reached.
  ASSERT_TRUE(spawn_engine(*process, shell("echo 'listening on ws://x'"), kMarker).ok());
  EXPECT_TRUE(wait_until([&] {
    return engine_state(*process) == EngineRun::stopped && !recent_log_lines(*process).empty();
  }));
  EXPECT_EQ(engine_state(*process), EngineRun::stopped);
}

// A child that has exited may still have lines on their way through a pipe:
// here a grandchild writes the last one after the child is gone. Both readers
// of an ended child's lines wait for it.
TEST(EngineLogLines, ReadersOfAnEndedChildHoldTheLinesWrittenAfterItExited) {
  using Lines = std::vector<std::string>;
  // log_lines_after_output returns the whole log and ended_child_last_line returns only the last
  // line. Both are given 60 seconds to wait for the rest of the output.
  const std::function<Lines(EngineProcess&)> readers[] = {
      [](EngineProcess& p) { return log_lines_after_output(p, 60s); },
      [](EngineProcess& p) { return Lines{ended_child_last_line(p, 60s).value_or("(none)")}; },
  };
  const Lines wanted[] = {{"first", "last"}, {"last"}};
  for (std::size_t i = 0; i < std::size(readers); ++i) {
    Gate gate;
    auto process = new_engine_process(1);
    ASSERT_TRUE(
        spawn_engine(*process, shell("(" + gate.wait() + "; echo last) & echo first"), kMarker)
            .ok());
    ASSERT_TRUE(wait_until([&] {
      return engine_state(*process) == EngineRun::stopped && !recent_log_lines(*process).empty();
    }));
    // The gate opens only after the child has been seen stopped, so "last" is written after the
    // child exited.
    gate.open();
    EXPECT_EQ(readers[i](*process), wanted[i]) << "reader " << i;
  }
}

TEST(EngineLogLines, AfterOutputGiveUpWhenAGrandchildHoldsItOpen) {
  Gate gate;
  auto process = new_engine_process(1);
  ASSERT_TRUE(
      spawn_engine(*process, shell("(" + gate.wait() + "; echo late) & echo first"), kMarker).ok());
  ASSERT_TRUE(wait_until([&] {
    return engine_state(*process) == EngineRun::stopped && !recent_log_lines(*process).empty();
  }));
  // The grandchild holds the output open until the gate opens, after this
  // call: a reader that waited for the output's end would never return.
  EXPECT_EQ(log_lines_after_output(*process, 200ms), std::vector<std::string>{"first"});
  gate.open();
}

// Only an ending the application did not cause is told, and only until the
// next start, stop or forget.
TEST(EndedChildLastLine, TellsOnlyOfAChildThatEndedByItself) {
  auto process = new_engine_process(1);
  // There is no ended child to report before any start.
  EXPECT_EQ(ended_child_last_line(*process, 60s), std::nullopt) << "never started";

  Gate gate;
  ASSERT_TRUE(spawn_engine(*process,
                           shell("echo loading; " + gate.wait() + "; echo 'no model here'; exit 3"),
                           kMarker)
                  .ok());
  ASSERT_TRUE(wait_until([&] { return !recent_log_lines(*process).empty(); }));
  // The child is blocked at the gate and has not ended, so there is nothing to report.
  EXPECT_EQ(ended_child_last_line(*process, 60s), std::nullopt) << "still starting";
  gate.open();
  // The child ended by itself with exit status 3, so its last line is reported.
  ASSERT_TRUE(wait_until([&] { return ended_child_last_line(*process, 60s) == "no model here"; }));
  forget_ended_child(*process);
  EXPECT_EQ(ended_child_last_line(*process, 60s), std::nullopt) << "forgotten";
  EXPECT_EQ(recent_log_lines(*process).back(), "no model here") << "the log stays";

  ASSERT_TRUE(spawn_engine(*process, shell("echo failed; exit 1"), kMarker).ok());
  ASSERT_TRUE(wait_until([&] { return ended_child_last_line(*process, 60s) == "failed"; }));
  // A new spawn clears the report left by the previous child.
  ASSERT_TRUE(spawn_engine(*process, shell("echo again; exec sleep 30"), kMarker).ok());
  EXPECT_EQ(ended_child_last_line(*process, 60s), std::nullopt) << "a new start";
  ASSERT_TRUE(wait_until([&] { return !recent_log_lines(*process).empty(); }));
  stop_process(*process);
  // An ending caused by stop_process is never reported.
  EXPECT_EQ(ended_child_last_line(*process, 60s), std::nullopt) << "stopped by us";
  EXPECT_EQ(recent_log_lines(*process), std::vector<std::string>{"again"});

  ASSERT_TRUE(spawn_engine(*process, shell("exit 1"), kMarker).ok());
  ASSERT_TRUE(wait_until([&] { return engine_state(*process) == EngineRun::stopped; }));
  // The empty string means the child ended by itself without printing anything; nullopt means
  // there is nothing to report.
  EXPECT_EQ(ended_child_last_line(*process, 60s), "") << "ended without a line";
  // forget_ended_child leaves a running child alone.
  ASSERT_TRUE(spawn_engine(*process, shell("exec sleep 30"), kMarker).ok());
  forget_ended_child(*process);
  EXPECT_EQ(engine_state(*process), EngineRun::starting);
  stop_process(*process);
}

TEST(EngineRunNames, AreTheJsonStrings) {
  // These names are the strings used for the state in JSON.
  EXPECT_EQ(engine_run_name(EngineRun::stopped), "stopped");
  EXPECT_EQ(engine_run_name(EngineRun::starting), "starting");
  EXPECT_EQ(engine_run_name(EngineRun::ready), "ready");
}

TEST(SpawnEngine, WhileRunningStartsNothingAndKeepsTheLog) {
  auto process = new_engine_process(1);
  ASSERT_TRUE(spawn_engine(*process, shell("echo pid $$; echo 'listening on ws://'; exec sleep 30"),
                           kMarker)
                  .ok());
  ASSERT_TRUE(wait_until([&] { return engine_state(*process) == EngineRun::ready; }));
  auto before = recent_log_lines(*process);

  // A spawn while a child is running reports success but starts nothing. The 100 ms sleep gives a
  // second child time to print if one had started.
  EXPECT_TRUE(spawn_engine(*process, shell("echo second"), kMarker).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recent_log_lines(*process), before);
  EXPECT_EQ(engine_state(*process), EngineRun::ready);
  stop_process(*process);
}

TEST(SpawnEngine, AfterTheChildExitedStartsAFreshOne) {
  auto process = new_engine_process(1);
  ASSERT_TRUE(spawn_engine(*process, shell("echo first"), kMarker).ok());
  ASSERT_TRUE(wait_until([&] {
    return engine_state(*process) == EngineRun::stopped && !recent_log_lines(*process).empty();
  }));
  // A fresh spawn after a child has exited starts a new log, so only the new child's line is in
  // it.
  ASSERT_TRUE(spawn_engine(*process, shell("echo second; exec sleep 30"), kMarker).ok());
  EXPECT_TRUE(wait_until([&] { return !recent_log_lines(*process).empty(); }));
  EXPECT_EQ(recent_log_lines(*process), std::vector<std::string>{"second"});
  EXPECT_EQ(engine_state(*process), EngineRun::starting);
  stop_process(*process);
}

TEST(SpawnEngine, FailureNamesTheSystemErrorAndKeepsTheRunningSlotEmpty) {
  auto process = new_engine_process(1);
  auto started = spawn_engine(*process, EngineCommand{"/nonexistent/python", {}, {}, {}}, kMarker);
  ASSERT_FALSE(started.ok());
  // The system's description of the error follows the fixed opening.
  EXPECT_EQ(started.error(), "Could not start the engine: No such file or directory");
  EXPECT_EQ(engine_state(*process), EngineRun::stopped);
  EXPECT_TRUE(recent_log_lines(*process).empty());

  // A working folder that does not exist also makes the spawn fail.
  auto bad_folder = EngineCommand{"/bin/sh", {"-c", "true"}, {}, "/nonexistent/folder"};
  EXPECT_FALSE(spawn_engine(*process, bad_folder, kMarker).ok());
}

TEST(SpawnEngine, GivesTheChildItsEnvironmentFolderAndPath) {
  testing::TempDir dir;
  auto process = new_engine_process(1);
  // The bare program name "sh" has to be found through the PATH set in the command's own
  // environment. The child echoes its variables and its working folder so the test can compare
  // them.
  EngineCommand command{"sh",  // found on the child's PATH
                        {"-c", "echo \"$GLOSSARY_FILE|$PATH|$(pwd)\"; exec sleep 30"},
                        {{"PATH", std::string(kEngineChildPath)}, {"GLOSSARY_FILE", "/g.json"}},
                        dir.path()};
  ASSERT_TRUE(spawn_engine(*process, command, kMarker).ok());
  ASSERT_TRUE(wait_until([&] { return !recent_log_lines(*process).empty(); }));
  EXPECT_EQ(recent_log_lines(*process)[0], "/g.json|" + std::string(kEngineChildPath) + "|" +
                                               std::filesystem::canonical(dir.path()).string());
  stop_process(*process);
}

TEST(SpawnEngine, ChildHoldsOnlyItsStandardStreams) {
  testing::TempDir dir;
  // The child waits on this fifo, so it stays alive while its descriptors are inspected.
  ASSERT_TRUE(testing::make_fifo(dir.path() / "hold"));
  // Descriptors opened without close-on-exec by someone else, before and
  // during the spawn, must not leak.
  testing::LeakyDescriptors leaky;
  ASSERT_TRUE(leaky.ready());

  auto process = new_engine_process(1);
  ASSERT_TRUE(spawn_engine(*process,
                           shell("echo pid $$; " + testing::wait_on_fifo(dir.path() / "hold")),
                           kMarker)
                  .ok());
  pid_t pid = pid_from_log(*process);
  ASSERT_GT(pid, 0);
  // Only stdin, stdout and stderr may be open in the child, whatever descriptors the test process
  // holds.
  EXPECT_EQ(testing::held_descriptors(pid), (std::set<std::string>{"0", "1", "2"}));
  // The child's stdin is /dev/null.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  stop_process(*process);
}

TEST(StopProcess, KillsAChildThatIgnoresSigterm) {
  auto process = new_engine_process(1);
  ASSERT_TRUE(
      spawn_engine(*process, shell("trap '' TERM; echo pid $$; while :; do sleep 1; done"), kMarker)
          .ok());
  pid_t pid = pid_from_log(*process);
  ASSERT_GT(pid, 0);
  auto started = std::chrono::steady_clock::now();
  stop_process(*process);
  // The two-second bound shows that stop_process does not wait long on a child that ignores
  // SIGTERM.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(process_gone(pid));  // reaped, no zombie
  EXPECT_EQ(engine_state(*process), EngineRun::stopped);
}

TEST(CloseProcess, StopsTheChildAndRefusesEveryLaterStart) {
  auto process = new_engine_process(1);
  ASSERT_TRUE(spawn_engine(*process, shell("echo pid $$; exec sleep 60"), kMarker).ok());
  pid_t pid = pid_from_log(*process);
  ASSERT_GT(pid, 0);
  close_process(*process);
  EXPECT_TRUE(process_gone(pid));
  // What an install or a menu click finishing during the quit would do.
  auto late = spawn_engine(*process, shell("echo started; exec sleep 60"), kMarker);
  ASSERT_FALSE(late.ok());
  // Once close_process has run, every later spawn is refused with this sentence.
  EXPECT_EQ(late.error(), "Harlowmere Local is quitting, so the engine was not started.");
  EXPECT_EQ(engine_state(*process), EngineRun::stopped);
}

TEST(StopProcess, StateAnswersWhileTheReapIsHeld) {
  auto process = new_engine_process(0);
  ASSERT_TRUE(
      spawn_engine(*process, shell("echo 'listening on ws://x'; exec sleep 30"), kMarker).ok());
  std::promise<void> reaping;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook runs just before the reap. It reports that it was reached and then blocks until the
  // test releases it, which keeps stop_process paused at the reap.
  detail::before_reap_hook() = [&reaping, released] {
    reaping.set_value();
    released.wait();
  };
  std::thread stopper([&] { stop_process(*process); });
  reaping.get_future().wait();
  auto state = std::async(std::launch::async, [&] { return engine_state(*process); });
  // If engine_state waited for the paused reap, it would not answer within two seconds.
  bool answered = state.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // The release comes before the assertion, so the stopper thread always finishes and can be
  // joined even when the check fails.
  release.set_value();
  stopper.join();
  // The hook is shared by everything in the process, so it is cleared before any later test runs.
  detail::before_reap_hook() = nullptr;
  ASSERT_TRUE(answered);
  // While the reap is still pending, the state is already stopped.
  EXPECT_EQ(state.get(), EngineRun::stopped);
}

TEST(StopProcess, WithoutAChildOnlyClearsReady) {
  auto process = new_engine_process(1);
  ASSERT_TRUE(spawn_engine(*process, shell("echo 'listening on ws://'"), kMarker).ok());
  ASSERT_TRUE(wait_until([&] {
    return engine_state(*process) == EngineRun::stopped && !recent_log_lines(*process).empty();
  }));
  // The child has already exited, so both calls only clear the ready state and keep the log.
  stop_process(*process);
  stop_process(*process);
  EXPECT_EQ(recent_log_lines(*process), std::vector<std::string>{"listening on ws://"});
  EXPECT_EQ(engine_state(*process), EngineRun::stopped);
}

TEST(StopProcess, ReturnsWhileAGrandchildKeepsTheOutputOpen) {
  auto process = new_engine_process(1);
  // The background sleep 3 inherits the output pipe and keeps it open for three seconds after the
  // shell is stopped.
  ASSERT_TRUE(spawn_engine(*process, shell("sleep 3 & echo pid $$; exec sleep 30"), kMarker).ok());
  pid_t pid = pid_from_log(*process);
  ASSERT_GT(pid, 0);
  auto started = std::chrono::steady_clock::now();
  stop_process(*process);
  // Returning in under two seconds shows that stop_process does not wait for the output to close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(process_gone(pid));
}

// The readers of an earlier child stay alive as long as a grandchild holds its
// pipe; whatever they read must not land in the next child's log.
TEST(SpawnEngine, EarlierChildsReadersNeverWriteIntoTheNextLog) {
  auto process = new_engine_process(1);
  ASSERT_TRUE(spawn_engine(*process,
                           shell("(sleep 0.5; echo stale; echo 'listening on ws://stale') & "
                                 "echo first; exec sleep 30"),
                           kMarker)
                  .ok());
  ASSERT_TRUE(wait_until([&] { return !recent_log_lines(*process).empty(); }));
  stop_process(*process);
  ASSERT_TRUE(spawn_engine(*process, shell("echo fresh; exec sleep 30"), kMarker).ok());
  // Waiting 1200 ms lets the stale lines arrive, if they would.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(recent_log_lines(*process), std::vector<std::string>{"fresh"});
  // The stale marker must not make the new child ready either.
  EXPECT_EQ(engine_state(*process), EngineRun::starting);
  stop_process(*process);
}

TEST(EngineProcessHandle, DroppingTheLastReferenceStopsTheChild) {
  pid_t pid;
  {
    // This is the only handle, and it goes away at the end of the block.
    auto process = new_engine_process(1);
    ASSERT_TRUE(spawn_engine(*process, shell("echo pid $$; exec sleep 30"), kMarker).ok());
    pid = pid_from_log(*process);
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(process_gone(pid));
}

// Spawns, state questions, stops and log reads from several threads at once;
// meant for the ThreadSanitizer build as much as for the ordinary one.
TEST(EngineProcessHandle, ToleratesConcurrentUse) {
  auto process = new_engine_process(1);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Spawns again and again; every spawn that succeeds writes 50 marker lines and then lives for
  // another 50 ms.
  threads.emplace_back([&] {
    while (!done) {
      (void)spawn_engine(*process,
                         shell("i=0; while [ $i -lt 50 ]; do echo 'line listening on ws://'; "
                               "i=$((i+1)); done; sleep 0.05"),
                         kMarker);
      std::this_thread::sleep_for(5ms);
    }
  });
  // Stops the child every 20 ms, in between the spawns.
  threads.emplace_back([&] {
    while (!done) {
      stop_process(*process);
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        (void)engine_state(*process);
        auto lines = recent_log_lines(*process);
        // No read may ever see more than kEngineLogLines lines, even while lines are being
        // written.
        EXPECT_LE(lines.size(), kEngineLogLines);
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  done = true;
  for (auto& t : threads) t.join();
  // The spawning thread may have left a child running, so it is stopped once more before the final
  // check.
  stop_process(*process);
  EXPECT_EQ(engine_state(*process), EngineRun::stopped);
}

// ---------------------------------------------------------------------------
// port_in_use

struct Listener {
  explicit Listener(int backlog) {
    // The zeroed port in the address makes bind pick a free port, which getsockname then reads
    // back.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, backlog);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Destroying the listener closes its socket, so its port is free again.
  ~Listener() { close(fd); }
  int fd;
  std::uint16_t port;
};

TEST(PortInUse, FalseForAClosedPort) {
  std::uint16_t port;
  {
    Listener listener(1);
    port = listener.port;
  }
  // Nothing listens on the port any more, so the connection is refused and port_in_use reports
  // false.
  EXPECT_FALSE(port_in_use(port));
}

TEST(PortInUse, TrueForAListener) {
  Listener listener(16);
  EXPECT_TRUE(port_in_use(listener.port));
}

TEST(PortInUse, FalseAfterAboutHalfASecondWhenConnectsAreDropped) {
  // A backlog of 0 keeps the accept queue as short as possible.
  Listener listener(0);
  // Fill the accept queue; the kernel then drops further handshakes silently.
  std::vector<int> clients;
  bool queue_full = false;
  // Makes up to 64 non-blocking connects. A connect that is not writable within 200 ms shows that
  // the queue is full and that new handshakes get no answer.
  for (int i = 0; i < 64 && !queue_full; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    clients.push_back(c);
    pollfd pfd{c, POLLOUT, 0};
    if (poll(&pfd, 1, 200) == 0) queue_full = true;
  }
  ASSERT_TRUE(queue_full);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(port_in_use(listener.port));
  auto took = std::chrono::steady_clock::now() - started;
  // With handshakes going unanswered, port_in_use gives up after about half a second and reports
  // false.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  for (int c : clients) close(c);
}

// The speech engine's status for /health

TEST(EngineStatus, ReportsAddressPortAndWhetherWeRunIt) {
  Listener elsewhere(16);  // an engine started by another program
  auto process = new_engine_process(elsewhere.port);
  // make_engine_status returns a callable; each call builds a fresh status map.
  auto status = make_engine_status(process);
  auto reported = status();
  ASSERT_TRUE(reported);
  // The address is built from the handle's port with the fixed path /asr.
  EXPECT_EQ((*reported)["url"], "ws://127.0.0.1:" + std::to_string(elsewhere.port) + "/asr");
  EXPECT_EQ((*reported)["listening"], true);
  // A port that answers but has no child of this handle behind it is listening, yet not managed.
  EXPECT_EQ((*reported)["managed"], false);

  ASSERT_TRUE(spawn_engine(*process, shell("exec sleep 30"), kMarker).ok());
  // A running child counts as managed even though it never printed the marker.
  EXPECT_EQ((*status())["managed"], true);
  stop_process(*process);
  // Once the child is stopped, managed is false again.
  EXPECT_EQ((*status())["managed"], false);
}

}  // namespace
}  // namespace harlowmere::engine
