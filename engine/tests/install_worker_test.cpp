/*
 * Tests the install worker, which runs an engine's installer on its own thread, publishes each
 * progress report to a shared slot and as a named event, and finishes with one final not-running
 * event. The helpers wire it up: Sink stands in for the worker hooks and records what comes out,
 * Gate holds an installer at a chosen point, and row_with builds the install row. Several tests
 * also check the on-disk side: the interrupted-install mark, folder cleanup after Cancel, and
 * killing the process group a command leaves behind. The last tests check the fixed per-engine
 * table and the rows built from an engine handle.
 */
#include "install/install_worker.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "install/run_command.h"
#include "process/engine_rows.h"
#include "test_support.h"

namespace harlowmere::engine {
namespace {

using nlohmann::json;
using testing::wait_until;

// Holds an installer until the test opens it.
// Ends the binary as quitting ends the program: with every install worker's
// thread joined, not left ending under the process's exit.
struct JoinInstallWorkers : ::testing::Environment {
  // Runs once after every test. It fails the run if any worker thread is still alive after 60
  // seconds, so a test that leaves an installer blocked shows up here.
  void TearDown() override { EXPECT_TRUE(join_install_workers(std::chrono::seconds(60))); }
};
// Registering at static initialisation puts the environment in place before any test runs; gtest
// takes ownership of the pointer.
const auto* const kJoinWorkers = ::testing::AddGlobalTestEnvironment(new JoinInstallWorkers);

// One-shot latch: once opened it stays open, so an installer that reaches wait() after open() goes
// straight through.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and an open() that came before this wait.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Event {
  std::string name;
  json payload;
};

// Records every emitted event and log line, in order.
class Sink {
 public:
  // Starts from the default hooks with emit redirected into events_, then replaces log and the
  // port probe. The probe gives the same fixed answer for every port.
  WorkerHooks hooks(bool port_answers = false) {
    WorkerHooks h = default_worker_hooks([this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    });
    h.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      logs_.push_back(line);
    };
    h.port_answers = [port_answers](std::uint16_t) { return port_answers; };
    return h;
  }
  // Returns a copy taken under the lock, so callers can read it while worker threads keep
  // emitting. An empty name selects every event.
  std::vector<Event> events(const std::string& name = "") const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  // Records exactly as the hooks' emit does, for calls such as cancel_install that take an emit
  // function directly.
  EmitFn emit() {
    return [this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    };
  }
  // True once the worker of `name` emitted its final state.
  bool finished(const std::string& name) const {
    // Any event of this name with running false counts. The worker emits that only as its last
    // event, so this is the usual wait condition before checking results.
    for (const auto& e : events(name)) {
      if (!e.payload["running"].get<bool>()) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> logs_;
};

// The total is fixed at 9 to match row_with, so a report's total never differs from the row's.
ProgressReport report(const std::string& step, unsigned index, const std::string& message) {
  return ProgressReport{step, index, 9, message};
}

InstallRow row_with(InstallSlot slot, std::string event, InstallerFn installer) {
  InstallRow row;
  row.slot = std::move(slot);
  row.event = std::move(event);
  row.of = 9;
  row.installer = std::move(installer);
  return row;
}

// Two reports go out as events in the order they were made, then the final state goes out; the
// reset done when the install starts is not emitted.
TEST(InstallWorker, EmitsEachReportInOrderAndEndsNotRunning) {
  Gate gate;
  Sink sink;
  auto slot = new_install_slot();
  std::string long_line;
  // 260 characters of two bytes each: 520 bytes.
  for (int i = 0; i < 260; ++i) long_line += "\xC3\xA9";  // é, two bytes each
  ASSERT_TRUE(start_install(row_with(slot, "engine-install",
                                     [&](const ProgressFn& progress) {
                                       // Holding the installer here lets the test see the slot as
                                       // it stands right after start_install returns, before any
                                       // report.
                                       gate.wait();
                                       progress(report("uv", 1, "Getting the installer (uv)"));
                                       progress(report("files", 2, long_line));
                                       return Status::success();
                                     }),
                            sink.hooks())
                  .ok());
  EXPECT_TRUE(slot->get().running);
  EXPECT_EQ(slot->get().message, "Starting");
  EXPECT_EQ(slot->get().of, 9u);
  // start_install resets the slot to running, "Starting" and the row's total without emitting
  // anything.
  EXPECT_TRUE(sink.events().empty()) << "the command's reset is not emitted";
  gate.open();
  ASSERT_TRUE(wait_until([&] { return sink.finished("engine-install"); }));

  auto events = sink.events();
  // Two reports plus the final state.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["step"], "uv");
  EXPECT_EQ(events[0].payload["running"], true);
  EXPECT_EQ(events[1].payload["step"], "files");
  std::string kept;
  // The long message comes back as its first 200 characters (400 bytes), so the cut falls between
  // two-byte characters rather than inside one.
  for (int i = 0; i < 200; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(events[1].payload["message"], kept);
  // The final state keeps the last report's step and index and replaces the message with
  // "Installed".
  EXPECT_EQ(events[2].payload, json::parse(R"({"running":false,"step":"files","index":2,"of":9,
                "message":"Installed","error":null,"done":true})"));
  // The slot and the last event agree.
  EXPECT_EQ(to_json(slot->get()), events[2].payload);
}

TEST(InstallWorker, RefusesASecondStartWhileItRunsAndLetsOneWorkerRun) {
  Gate gate;
  Sink sink;
  auto slot = new_install_slot();
  std::atomic<int> runs{0};
  // Counts calls, so the test can show the refused start never ran its installer.
  auto installer = [&](const ProgressFn&) {
    ++runs;
    gate.wait();
    return Status::success();
  };
  ASSERT_TRUE(start_install(row_with(slot, "engine-install", installer), sink.hooks()).ok());
  // The same slot while it is running: refused with a message, and the running state is left
  // alone.
  Status second = start_install(row_with(slot, "engine-install", installer), sink.hooks());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "The install is already running.");
  EXPECT_TRUE(slot->get().running);
  gate.open();
  ASSERT_TRUE(wait_until([&] { return sink.finished("engine-install"); }));
  EXPECT_EQ(runs.load(), 1);
  // The installer reports nothing, so the final event is the only one.
  EXPECT_EQ(sink.events().size(), 1u);
}

TEST(InstallWorker, TwoEnginesInstallSideBySideWithTheirOwnEvents) {
  Gate gate;
  Sink sink;
  auto speech = new_install_slot();
  auto phonon = new_install_slot();
  // Each call builds an installer that reports its own line, then blocks on the shared gate.
  auto installer = [&](const std::string& line) {
    return [&gate, line](const ProgressFn& progress) {
      progress(ProgressReport{"step", 1, 6, line});
      gate.wait();
      return Status::success();
    };
  };
  ASSERT_TRUE(start_install(row_with(speech, "engine-install", installer("words")), sink.hooks()));
  ASSERT_TRUE(start_install(row_with(phonon, "phonon-install", installer("voices")), sink.hooks()));
  // Two events means both installers have reported and are now blocked, so both slots show running
  // at once.
  ASSERT_TRUE(wait_until([&] { return sink.events().size() == 2; }));
  EXPECT_TRUE(speech->get().running);
  EXPECT_TRUE(phonon->get().running);
  gate.open();
  ASSERT_TRUE(wait_until(
      [&] { return sink.finished("engine-install") && sink.finished("phonon-install"); }));
  // Each engine's events carry only its own line.
  for (const auto& [name, line] :
       {std::pair{"engine-install", "words"}, {"phonon-install", "voices"}}) {
    auto events = sink.events(name);
    ASSERT_EQ(events.size(), 2u) << name;
    EXPECT_EQ(events[0].payload["message"], line);
    EXPECT_EQ(events[1].payload["message"], "Installed");
  }
}

// A failed install keeps the last report in the slot with the error beside it; the next start
// resets the slot, error included.
TEST(InstallWorker, AFailureKeepsTheLastLineAndANewInstallClearsTheError) {
  Sink sink;
  auto slot = new_install_slot();
  ASSERT_TRUE(start_install(row_with(slot, "engine-install",
                                     [](const ProgressFn& progress) {
                                       progress(report("python-words", 3, "Making: resolving"));
                                       return Status::failure("Making failed (exit 1).");
                                     }),
                            sink.hooks()));
  ASSERT_TRUE(wait_until([&] { return sink.finished("engine-install"); }));
  // done stays false on failure. message is the last report's and not "Installed".
  EXPECT_EQ(to_json(slot->get()),
            json::parse(R"({"running":false,"step":"python-words","index":3,"of":9,
                "message":"Making: resolving","error":"Making failed (exit 1).","done":false})"));

  Gate gate;
  ASSERT_TRUE(start_install(row_with(slot, "engine-install",
                                     [&](const ProgressFn&) {
                                       gate.wait();
                                       return Status::success();
                                     }),
                            sink.hooks()));
  // A new start clears the step, the index and the old error, and keeps the row's total.
  EXPECT_EQ(to_json(slot->get()), json::parse(R"({"running":true,"step":"","index":0,"of":9,
                "message":"Starting","error":null,"done":false})"));
  gate.open();
  // The install is left to finish so no worker outlives the test.
  ASSERT_TRUE(wait_until([&] { return !slot->get().running; }));
}

TEST(InstallWorker, MarksItsInstallUnderWaySoAnInterruptedOneIsToldAndCleanedFirst) {
  // Each case sets up a folder holding a leftover venv file, with or without the under-way mark.
  // It then checks whether the leftover survived to the installer's start, that the mark is
  // present while the installer runs, and that it is gone afterwards.
  struct Case {
    const char* name;
    bool interrupted_before;  // the last run left its mark
    bool installed;           // the engine counts as installed all the same
    Status outcome;
    // Whether venv/partial still exists when the installer starts.
    bool leftovers_kept;
  };
  // The leftovers are wiped before the installer runs only when the previous run was interrupted
  // and the engine does not count as installed.
  const Case cases[] = {
      {"fresh folder", false, false, Status::success(), true},
      {"interrupted", true, false, Status::success(), false},
      {"interrupted, fails again", true, false, Status::failure("Broke."), false},
      {"interrupted while adding to an installed engine", true, true, Status::success(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    const std::filesystem::path folder = work.path() / "engine";
    std::filesystem::create_directories(folder / "venv");
    ASSERT_TRUE(base::write_file(folder / "venv/partial", "half").ok());
    // What a run that was quit during its install leaves.
    if (c.interrupted_before) {
      ASSERT_TRUE(base::write_file(folder / "install-under-way", "").ok());
    }
    // The mark is an empty file named install-under-way in the engine folder.
    ASSERT_EQ(install_was_interrupted(folder), c.interrupted_before);

    Sink sink;
    auto slot = new_install_slot();
    bool marked_while_running = false;
    bool leftovers_while_running = false;
    InstallRow row = row_with(slot, "engine-install", [&](const ProgressFn& progress) {
      // As every installer does: make the folder, then report the first step.
      leftovers_while_running = std::filesystem::exists(folder / "venv/partial");
      std::filesystem::create_directories(folder);
      progress(report("uv", 1, "Getting the installer (uv)"));
      // Checked after the first report; by then the worker has marked the folder.
      marked_while_running = install_was_interrupted(folder);
      return c.outcome;
    });
    row.folder = folder;
    // The worker asks this to decide whether to clear leftovers.
    row.installed = [&] { return c.installed; };
    ASSERT_TRUE(start_install(std::move(row), sink.hooks()).ok());
    ASSERT_TRUE(wait_until([&] { return sink.finished("engine-install"); }));
    EXPECT_TRUE(marked_while_running);
    EXPECT_EQ(leftovers_while_running, c.leftovers_kept);
    // An install that ended by itself, well or not, was not interrupted.
    EXPECT_FALSE(install_was_interrupted(folder));
  }
}

// A process group a test started through an install, ended when the test
// ends in any way: a Cancel that fails leaves nothing running after the test,
// and the worker blocked on it ends before the test's objects go.
class GroupLeftBehind {
 public:
  GroupLeftBehind(std::filesystem::path pids, std::function<bool()> worker_ended)
      : pids_(std::move(pids)), worker_ended_(std::move(worker_ended)) {}
  GroupLeftBehind(const GroupLeftBehind&) = delete;
  GroupLeftBehind& operator=(const GroupLeftBehind&) = delete;
  // Kills the whole group, through the negative pid, in case Cancel failed to. Only then does it
  // wait for the worker, which may be blocked on that command.
  ~GroupLeftBehind() {
    if (auto leader = this->leader(); leader > 0 && alive(leader)) ::kill(-leader, SIGKILL);
    EXPECT_TRUE(wait_until(worker_ended_)) << "the install worker did not end";
  }
  // The command's pid, which leads its group, once the command wrote it.
  pid_t leader() const {
    auto text = base::read_file(pids_);
    // Read as a pid only once the file ends in a newline, which echo writes last. A file still
    // being written gives 0.
    return text && !text.value().empty() && text.value().back() == '\n' ? std::stoi(text.value())
                                                                        : 0;
  }
  pid_t helper() const {
    // The file holds "leader helper\n"; the helper pid is the part after the space.
    const std::string text = base::read_file(pids_).value();
    return std::stoi(text.substr(text.find(' ') + 1));
  }
  // Gone, or only its exit status is left for whoever adopted it.
  static bool alive(pid_t pid) {
    // Reads the state field of /proc/<pid>/stat. A missing file means the process is gone.
    auto stat = base::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The state follows ") " after the command name. The last ')' is searched for because the name
    // itself may contain one.
    const auto paren = stat.value().rfind(')');
    // "Z" (zombie) counts as dead; if no ')' is found the process is treated as alive.
    return paren == std::string::npos || stat.value().substr(paren + 2, 1) != "Z";
  }

 private:
  std::filesystem::path pids_;
  std::function<bool()> worker_ended_;
};

// Cancel ends this install's command and what it started, and no other
// install's; the engine is left as it was before (its half made folder
// gone, no mark of an interrupted install, no fault shown), and the next
// run of the same engine is not cancelled.
TEST(InstallWorker, CancelEndsItsInstallsCommandsAndTheNextRunStartsAfresh) {
  testing::TempDir work;
  const std::filesystem::path folder = work.path() / "engine";
  Sink sink;
  auto slot = new_install_slot();
  auto other = new_install_slot();
  Gate other_may_end;
  // -100 means the installer never reached its second command; -1 means run_command refused it.
  std::atomic<int> second_command_exit{-100};
  // Declared before open_other, so it is destroyed after it: the other gate opens first, then this
  // kills the group and waits for both workers.
  GroupLeftBehind command(work.path() / "pids", [&] {
    return sink.finished("engine-install") && sink.finished("voz-install");
  });
  // Opened first at the end, so the other worker never waits for ever.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_other{other_may_end};
  auto hanging = [&](const ProgressFn& progress) -> Status {
    std::filesystem::create_directories(folder / "venv");
    progress(report("packages", 3, "Installing the packages"));
    (void)base::write_file(folder / "venv/partial", "half");
    // A command that leaves a helper behind, then waits for ever.
    auto ran = run_command({"/bin/sh",
                            {"-c", "sleep 1000 & echo \"$$ $!\" > '" +
                                       (work.path() / "pids").string() + "'; exec sleep 1000"},
                            {}},
                           [](const std::string&) {});
    // Cancel kills the command, so this run_command returns and the installer goes on.
    if (!ran) return Status::failure(ran.error());
    // Cancelled: no new command starts.
    auto next = run_command({"/bin/true", {}, {}}, [](const std::string&) {});
    // A command run after the cancel must be refused, not started.
    second_command_exit = next ? next.value() : -1;
    return Status::failure("Installing the packages failed (exit -1).");
  };
  InstallRow row = row_with(slot, "engine-install", hanging);
  row.folder = folder;
  row.installed = [] { return false; };
  ASSERT_TRUE(start_install(std::move(row), sink.hooks()).ok());
  // Another engine's install runs on beside it, untouched.
  ASSERT_TRUE(
      start_install(
          row_with(other, "voz-install",
                   [&](const ProgressFn&) {
                     other_may_end.wait();
                     auto ran = run_command({"/bin/true", {}, {}}, [](const std::string&) {});
                     return ran && ran.value() == 0 ? Status::success()
                                                    : Status::failure("refused");
                   }),
          sink.hooks())
          .ok());
  // Waits for the pids file so the cancel lands while the command is really running.
  ASSERT_TRUE(wait_until([&] { return command.leader() > 0; }));
  const pid_t helper = command.helper();

  // Cancels only the slot given; the voz-install worker keeps running.
  cancel_install(slot, "engine-install", sink.emit());
  other_may_end.open();
  ASSERT_TRUE(wait_until([&] { return sink.finished("engine-install"); }));
  // A cancelled install ends as an empty, unstarted state, not as a failure.
  EXPECT_EQ(sink.events("engine-install").back().payload, to_json(InstallProgress{}));
  EXPECT_EQ(slot->get(), InstallProgress{});
  EXPECT_EQ(second_command_exit, -1) << "a command started after the cancel";
  // The helper was in the killed group even though it was not the command itself.
  EXPECT_TRUE(wait_until([&] { return !GroupLeftBehind::alive(helper); })) << "the helper lives on";
  // Not installed and with nothing to keep, so the whole folder goes.
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the half made folder stays";
  // Cancel removes the under-way mark too.
  EXPECT_FALSE(install_was_interrupted(folder));

  ASSERT_TRUE(wait_until([&] { return sink.finished("voz-install"); }));
  // The other engine finished normally, and its command ran.
  EXPECT_EQ(sink.events("voz-install").back().payload["done"], true);

  // The same engine again: its commands run.
  ASSERT_TRUE(
      start_install(
          row_with(slot, "engine-install",
                   [&](const ProgressFn&) {
                     auto ran = run_command({"/bin/true", {}, {}}, [](const std::string&) {});
                     return ran && ran.value() == 0 ? Status::success()
                                                    : Status::failure("refused");
                   }),
          sink.hooks())
          .ok());
  // Cancel does not carry over to the next run on the same slot: its command runs and the install
  // finishes.
  ASSERT_TRUE(wait_until([&] { return slot->get().done; }));

  // Without an install running, a cancel changes nothing.
  const auto told = sink.events().size();
  // done and the event count are unchanged.
  cancel_install(slot, "engine-install", sink.emit());
  EXPECT_TRUE(slot->get().done);
  EXPECT_EQ(sink.events().size(), told);
}

// What the panel shows and what the next start will say agree, wherever the
// Cancel lands. The installer presses Cancel itself, so each landing is
// exact: after the last command (the install still succeeds), or while the
// work goes on (the installer then fails as a killed command makes it). The
// models it downloaded stay whatever else goes.
TEST(InstallWorker, ACancelLeavesTheEngineAsTheFolderHoldsItAndKeepsTheModels) {
  // The installer cancels itself mid-run and then reports again. Each case checks the state seen
  // while cancelling, the final state, whether the working folders survive, and that the model
  // under the kept path always survives.
  struct Case {
    const char* name;
    bool succeeds;          // the installer's last command had ended
    bool installed_before;  // the engine counted as installed when it began
    bool installed;         // the engine counts as installed all the same
    json final_state;
    // Whether venv and data/jobs survive.
    bool folder_kept;
  };
  const json installed_state = json::parse(R"({"running":false,"step":"packages","index":3,
      "of":9,"message":"Installed","error":null,"done":true})");
  const json cancelling_state = json::parse(R"({"running":true,"step":"packages","index":3,
      "of":9,"message":"Cancelling","error":null,"done":false})");
  const json empty_state = to_json(InstallProgress{});
  // The folders survive when the install succeeded or the engine counted as installed beforehand.
  // The final state is empty unless the install succeeded.
  const Case cases[] = {
      {"after the last command", true, false, true, installed_state, true},
      {"while it works", false, false, false, empty_state, false},
      {"while adding to an installed engine", false, true, true, empty_state, true},
      // The kill caught the update of a working copy halfway.
      {"while updating a working copy", false, true, false, empty_state, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    const std::filesystem::path folder = work.path() / "engine";
    const std::filesystem::path model = folder / "data/models/model.onnx";
    bool begun = false;
    Sink sink;
    auto slot = new_install_slot();
    json while_cancelling;
    InstallRow row = row_with(slot, "engine-install", [&](const ProgressFn& progress) {
      begun = true;
      std::filesystem::create_directories(folder / "venv");
      std::filesystem::create_directories(folder / "data/jobs");
      std::filesystem::create_directories(model.parent_path());
      EXPECT_TRUE(base::write_file(model, "weights").ok());
      progress(report("packages", 3, "Installing the packages"));
      // Emits the Cancelling state at once through sink.emit: the second of the three events.
      cancel_install(slot, "engine-install", sink.emit());
      // The killed tool's last words do not hide that it is being cancelled.
      progress(report("packages", 3, "Installing the packages: Killed"));
      // The report just made kept its step but not its message: the slot still says "Cancelling".
      while_cancelling = to_json(slot->get());
      return c.succeeds ? Status::success()
                        : Status::failure("Installing the packages failed (exit -9).");
    });
    row.folder = folder;
    // Before the installer runs the worker sees installed_before; after it, the worker sees
    // installed.
    row.installed = [&] { return begun ? c.installed : c.installed_before; };
    // Paths under the engine folder, relative to it, that survive a cleanup.
    row.keep = {"data/models"};
    ASSERT_TRUE(start_install(std::move(row), sink.hooks()).ok());
    ASSERT_TRUE(wait_until([&] { return sink.finished("engine-install"); }));
    EXPECT_EQ(while_cancelling, cancelling_state);
    const auto events = sink.events("engine-install");
    // The first report, the Cancelling state and the final state.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].payload, cancelling_state) << "told at once";
    EXPECT_EQ(events.back().payload, c.final_state);
    EXPECT_EQ(to_json(slot->get()), c.final_state);
    // The flag is cleared in the final state.
    EXPECT_FALSE(slot->get().cancelling);
    EXPECT_EQ(std::filesystem::exists(folder / "venv"), c.folder_kept);
    EXPECT_EQ(std::filesystem::exists(folder / "data/jobs"), c.folder_kept);
    auto kept = base::read_file(model);
    ASSERT_TRUE(kept.ok()) << "the downloaded model went";
    EXPECT_EQ(kept.value(), "weights");
    // So the next start says nothing of an interrupted install.
    EXPECT_FALSE(install_was_interrupted(folder));
  }
}

// Before any model came there is nothing to keep: nothing stays.
TEST(InstallWorker, ACancelBeforeAnyModelLeavesNoFolder) {
  testing::TempDir work;
  const std::filesystem::path folder = work.path() / "voz";
  Sink sink;
  auto slot = new_install_slot();
  InstallRow row = row_with(slot, "voz-install", [&](const ProgressFn& progress) {
    std::filesystem::create_directories(folder / "data/jobs");
    progress(report("node", 1, "Getting Node"));
    cancel_install(slot, "voz-install", sink.emit());
    return Status::failure("Getting Node failed.");
  });
  row.folder = folder;
  row.installed = [] { return false; };
  row.keep = {"data/models"};
  ASSERT_TRUE(start_install(std::move(row), sink.hooks()).ok());
  ASSERT_TRUE(wait_until([&] { return sink.finished("voz-install"); }));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(InstallWorker, TheSlotOfAStartAfterAnInterruptedInstallSaysSo) {
  // The slot shown after an interrupted install has a total of 0 and carries only the error.
  EXPECT_EQ(to_json(interrupted_install_progress()),
            json::parse(R"({"running":false,"step":"","index":0,"of":0,"message":"",
                "error":"The last install was interrupted; install again to finish it.",
                "done":false})"));
}

TEST(InstallWorker, AnErrorCarryingBytesThatAreNotUtf8ReachesThePagesRepaired) {
  Sink sink;
  auto slot = new_install_slot();
  ASSERT_TRUE(start_install(row_with(slot, "voz-install",
                                     [](const ProgressFn&) {
                                       return Status::failure(
                                           "Could not unpack Node (bin/\xff\xfe): x");
                                     }),
                            sink.hooks())
                  .ok());
  ASSERT_TRUE(wait_until([&] { return sink.finished("voz-install"); }));
  const json payload = sink.events("voz-install").back().payload;
  // A strict writer, as the control socket's once was, takes it.
  EXPECT_EQ(payload["error"].dump(), "\"Could not unpack Node (bin/\xEF\xBF\xBD\xEF\xBF\xBD): x\"");
  // The slot holds the repaired text as well.
  EXPECT_EQ(*slot->get().error, "Could not unpack Node (bin/\xEF\xBF\xBD\xEF\xBF\xBD): x");
}

TEST(InstallWorker, RemoveIsRefusedWhileTheInstallRunsAndClearsTheSlotAfterwards) {
  Gate gate;
  Sink sink;
  auto slot = new_install_slot();
  ASSERT_TRUE(start_install(row_with(slot, "voz-install",
                                     [&](const ProgressFn&) {
                                       gate.wait();
                                       return Status::failure("npm failed.");
                                     }),
                            sink.hooks()));
  // Refused while the worker runs, and the slot keeps its running state.
  Status refused = reset_install_slot_for_remove(slot);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "The install of this engine is still running. Remove it once the install has "
            "finished.");
  EXPECT_TRUE(slot->get().running);
  gate.open();
  ASSERT_TRUE(wait_until([&] { return sink.finished("voz-install"); }));
  // Once the worker has ended, the reset succeeds and the slot is empty, failed error and all.
  ASSERT_TRUE(reset_install_slot_for_remove(slot).ok());
  EXPECT_EQ(slot->get(), InstallProgress{});
}

TEST(InstallWorker, AThreadThatCannotBeMadeLeavesTheSlotFailed) {
  Sink sink;
  auto slot = new_install_slot();
  WorkerHooks hooks = sink.hooks();
  // A launch hook that fails stands in for a thread that cannot be created.
  hooks.launch = [](std::function<void()>) {
    return Status::failure("Resource temporarily unavailable");
  };
  Status started = start_install(
      row_with(slot, "engine-install", [](const ProgressFn&) { return Status::success(); }), hooks);
  ASSERT_FALSE(started.ok());
  // The launch error is wrapped in the message the caller gets.
  EXPECT_EQ(started.error(),
            "Could not start the install (Resource temporarily unavailable). Try again.");
  InstallProgress state = slot->get();
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.done);
  // The slot holds that same message, so it does not show an install as running when none is.
  EXPECT_EQ(state.error, started.error());
  // A later command may try again.
  hooks.launch = {};
  ASSERT_TRUE(start_install(
      row_with(slot, "engine-install", [](const ProgressFn&) { return Status::success(); }),
      hooks));
  ASSERT_TRUE(wait_until([&] { return sink.finished("engine-install"); }));
}

// Quitting waits for the workers, including their threads' own exit: a
// thread-local cleanup still running when the process exits races the
// libraries' exit handlers.
struct ExitMark {
  // Set by the thread under test. Threads that never set it leave the destructor doing nothing.
  std::atomic<bool>* ran = nullptr;
  ~ExitMark() {
    if (ran != nullptr) *ran = true;
  }
};
// Each thread gets its own copy, destroyed as that thread exits, after its function has returned.
thread_local ExitMark exit_mark;

TEST(InstallWorker, QuittingWaitsForTheWorkersThreadsToEnd) {
  std::atomic<bool> cleaned_up{false};
  Gate gate;
  // Only the launch hook is used here, so no emit function is given.
  auto launch = default_worker_hooks(nullptr).launch;
  ASSERT_TRUE(launch([&] {
    exit_mark.ran = &cleaned_up;
    gate.wait();
  }));
  // The thread is still blocked on the gate, so a 50 ms join gives up and returns false.
  EXPECT_FALSE(join_install_workers(std::chrono::milliseconds(50)));
  gate.open();
  ASSERT_TRUE(join_install_workers(std::chrono::seconds(30)));
  // The join returned only after the thread-local destructor had run.
  EXPECT_TRUE(cleaned_up);
}

// The start after a successful install, by what the port says and how the
// start goes.
TEST(InstallWorker, StartsAServiceOnlyAfterSuccessOnASilentPortAndLogsAFailedStart) {
  struct Case {
    const char* name;
    bool install_ok;
    bool port_answers;
    bool start_ok;
    int starts;
    // Expected log lines: the row's log prefix, then the start's error.
    std::vector<std::string> logs;
  } cases[] = {
      {"silent port: started", true, false, true, 1, {}},
      {"answering port: left alone", true, true, true, 0, {}},
      {"failed install: never started", false, false, true, 0, {}},
      {"failed start: logged, slot still Installed",
       true,
       false,
       false,
       1,
       {"phonon service: Could not start the engine: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    auto slot = new_install_slot();
    std::atomic<int> starts{0};
    InstallRow row = row_with(slot, "phonon-install", [&](const ProgressFn&) {
      return c.install_ok ? Status::success() : Status::failure("uv failed.");
    });
    // The port given to the port_answers hook. An answering port means something already serves
    // it, so no start is made.
    row.port = 8770;
    row.log_prefix = "phonon service";
    row.start = [&] {
      ++starts;
      // The final event comes only after the start.
      EXPECT_TRUE(sink.events().empty());
      return c.start_ok ? Status::success()
                        : Status::failure("Could not start the engine: No such file or directory");
    };
    ASSERT_TRUE(start_install(row, sink.hooks(c.port_answers)));
    ASSERT_TRUE(wait_until([&] { return sink.finished("phonon-install"); }));
    EXPECT_EQ(starts.load(), c.starts);
    EXPECT_EQ(sink.logs(), c.logs);
    // A failed start leaves the slot done and "Installed". A failed install, having no reports,
    // keeps "Starting".
    EXPECT_EQ(slot->get().done, c.install_ok);
    EXPECT_EQ(slot->get().message, c.install_ok ? "Installed" : "Starting");
  }
}

TEST(InstallWorker, StopsARunningServiceFirstOnlyWhenTheRowSaysSo) {
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stop first" : "left running");
    Gate gate;
    Sink sink;
    auto process = new_engine_process(1);
    // A running engine process that the install may stop.
    ASSERT_TRUE(spawn_engine(*process, EngineCommand{"sleep", {"30"}, {}, {}}, "never").ok());
    InstallRow row = row_with(new_install_slot(), "vibevoice-install", [&](const ProgressFn&) {
      gate.wait();
      return Status::failure("stopped here");
    });
    row.process = process;
    row.stop_first = stop_first;
    ASSERT_TRUE(start_install(row, sink.hooks()));
    // Decided before the command answers, not by the worker.
    EXPECT_EQ(engine_state(*process), stop_first ? EngineRun::stopped : EngineRun::starting);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return sink.finished("vibevoice-install"); }));
    // Stops the sleep whichever case ran.
    stop_process(*process);
  }
}

// A start that failed before is not told of again once an install begins:
// the next start runs what that install made.
TEST(InstallWorker, ForgetsHowTheLastStartEnded) {
  Sink sink;
  auto process = new_engine_process(1);
  // A command that prints one line and exits with an error, leaving a last line to report.
  ASSERT_TRUE(spawn_engine(*process,
                           EngineCommand{"/bin/sh", {"-c", "echo no model; exit 1"}, {}, {}},
                           "never")
                  .ok());
  ASSERT_TRUE(wait_until(
      [&] { return ended_child_last_line(*process, std::chrono::milliseconds(0)).has_value(); }));
  InstallRow row = row_with(new_install_slot(), "engine-install",
                            [](const ProgressFn&) { return Status::failure("stopped here"); });
  row.process = process;
  ASSERT_TRUE(start_install(row, sink.hooks()));
  // start_install cleared the last line before returning, so a later start does not show the old
  // failure.
  EXPECT_EQ(ended_child_last_line(*process, std::chrono::milliseconds(0)), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return sink.finished("engine-install"); }));
}

TEST(EngineRows, GiveEachEngineItsEventStepsPortAndStartRules) {
  struct Case {
    EngineKind kind;
    const char* id;
    const char* event;
    unsigned steps;
    std::uint16_t port;
    bool stops_first;
    const char* log_prefix;
  } cases[] = {
      {EngineKind::speech, "engine", "engine-install", 9, 8765, false, "speech engine"},
      {EngineKind::voz, "voz", "voz-install", 5, 8768, false, "voz service"},
      {EngineKind::vibevoice, "vibevoice", "vibevoice-install", 6, 8769, true, "vibevoice service"},
      {EngineKind::phonon, "phonon", "phonon-install", 6, 8770, true, "phonon service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const EngineRow& row = engine_row(c.kind);
    EXPECT_EQ(row.id, c.id);
    // The id maps back to its kind.
    EXPECT_EQ(engine_kind(c.id), c.kind);
    EXPECT_EQ(row.install_event, c.event);
    EXPECT_EQ(row.install_steps, c.steps);
    EXPECT_EQ(row.port, c.port);
    EXPECT_EQ(row.install_stops_first, c.stops_first);
    EXPECT_EQ(row.log_prefix, c.log_prefix);
  }
  // Ids are matched exactly: the capitalised form is not known.
  EXPECT_EQ(engine_kind("Engine"), std::nullopt);
}

TEST(EngineRows, TheSpeechEngineRowInstallsOnTheHandlesPortAndNeverStarts) {
  testing::TempDir data;
  // The speech engine's folder is "engine" under the data folder.
  EngineHandle handle =
      make_engine_handle(EngineKind::speech, data.path(), 41234, base::Environment::from_map({}));
  EXPECT_EQ(handle.dirs.folder, data.path() / "engine");
  auto row = install_row(handle, EngineInputs{});
  EXPECT_EQ(row.event, "engine-install");
  EXPECT_EQ(row.of, 9u);
  // The row and the handle share one slot, so the install's progress shows on the handle.
  EXPECT_EQ(row.slot, handle.slot);
  EXPECT_FALSE(row.start) << "an install never starts the speech engine";
  EXPECT_FALSE(row.stop_first);
}

TEST(EngineRows, TheUvServicesInstallStopFirstAndStartAfterwards) {
  for (EngineKind kind : {EngineKind::vibevoice, EngineKind::phonon}) {
    testing::TempDir data;
    EngineHandle handle =
        make_engine_handle(kind, data.path(), 41235, base::Environment::from_map({}));
    SCOPED_TRACE(std::string(engine_row(kind).id));
    auto row = install_row(handle, EngineInputs{});
    ASSERT_TRUE(row.start);
    EXPECT_TRUE(row.stop_first);
    // The row's port is the handle's port, not the table's default for the kind.
    EXPECT_EQ(row.port, 41235);
    EXPECT_EQ(row.process, handle.process);
    // Not installed: the start says so instead of spawning anything.
    Status started = row.start();
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().find("is not installed yet"), std::string::npos) << started.error();
    EXPECT_FALSE(installed_check(kind, handle.dirs));
  }
}

}  // namespace
}  // namespace harlowmere::engine
