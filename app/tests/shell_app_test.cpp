#include "startup/shell_app.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "shell/headless_shell.h"
#include "startup/shell_choice.h"
#include "startup/single_instance.h"
#include "system/child_process.h"
#include "temp_folder.h"

namespace harlowmere::app {
namespace {

using platform::HeadlessShell;
using platform::RunEvent;

// The pids of this process's children that still exist (zombies included).
std::set<pid_t> children() {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == ::getpid()) out.insert(std::stoi(name));
  }
  return out;
}

TEST(ExitBranch, StopsEveryEngineChild) {
  testing::TempFolder data;
  auto backend = make_backend(data.path(), base::Environment::from_map({}));
  const auto before = children();
  for (EngineSlot* slot : {&backend->engine, &backend->phonon}) {
    ASSERT_TRUE(engine::spawn_engine(*slot->process, {"sleep", {"60"}, {}, {}}, "never"));
    EXPECT_EQ(engine::engine_state(*slot->process), engine::EngineRun::starting);
  }
  EXPECT_EQ(children().size(), before.size() + 2);
  HeadlessShell shell;
  on_run_event(*backend, shell, RunEvent::exiting);
  for (EngineSlot* slot :
       {&backend->engine, &backend->voz, &backend->vibevoice, &backend->phonon}) {
    EXPECT_EQ(engine::engine_state(*slot->process), engine::EngineRun::stopped);
  }
  EXPECT_EQ(children(), before);
  // With nothing running it does nothing more.
  on_run_event(*backend, shell, RunEvent::exiting);
  EXPECT_EQ(children(), before);
}

class ShellHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WindowSpec panel;
    panel.label = "panel";
    panel.visible = false;
    ASSERT_TRUE(shell_.create_window(panel));
    platform::WindowSpec overlay;
    overlay.label = "overlay";
    ASSERT_TRUE(shell_.create_window(overlay));
    platform::RunHandlers handlers;
    handlers.on_close_requested = [](platform::WindowShell& s, const std::string& label) {
      AppHandle app;
      app.shell = &s;
      return on_window_close(app, label);
    };
    handlers.on_run_event = [this](platform::WindowShell& s, RunEvent e) {
      on_run_event(*backend_, s, e);
    };
    std::promise<void> ready;
    handlers.setup = [&](platform::WindowShell&) {
      ready.set_value();
      return base::Status::success();
    };
    loop_ = std::thread([this, handlers] { shell_.run(handlers); });
    ready.get_future().wait();
  }
  void TearDown() override {
    shell_.exit(0);
    loop_.join();
  }
  testing::TempFolder data_;
  std::shared_ptr<Backend> backend_ = make_backend(data_.path(), base::Environment::from_map({}));
  HeadlessShell shell_;
  std::thread loop_;
};

TEST_F(ShellHandlers, ClosingHidesThePanelAndClosesTheOverlay) {
  show_panel(shell_);
  ASSERT_TRUE(shell_.window("panel")->visible);
  EXPECT_TRUE(shell_.window("panel")->focused);
  shell_.request_close("panel");
  shell_.request_close("overlay");
  auto panel = shell_.window("panel");
  ASSERT_TRUE(panel) << "the panel is never closed";
  EXPECT_FALSE(panel->visible);
  EXPECT_FALSE(shell_.window("overlay"));
  // The same panel comes back.
  shell_.request_reopen();
  panel = shell_.window("panel");
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->visible);
  EXPECT_TRUE(panel->focused);
}

// The desktop shell, which also shows why a start cannot go ahead in a
// dialog, is chosen only where a display is named; elsewhere the headless
// shell runs and the terminal alone is told.
TEST(ShellChoice, TheDesktopShellOnlyWithADisplay) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool desktop;
  } cases[] = {
      {"a display", {{"DISPLAY", ":0"}}, true},
      {"no display", {}, false},
      {"an empty display", {{"DISPLAY", ""}}, false},
      {"a display, headless asked for",
       {{"DISPLAY", ":0"}, {"HARLOWMERE_SHELL", "headless"}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_desktop_shell(base::Environment::from_map(c.env)), c.desktop) << c.name;
  }
}

TEST(SingleInstance, ASecondLaunchReopensTheFirstOfTheSameFolder) {
  testing::TempFolder data;
  std::promise<void> reopened;
  auto first = InstanceClaim::claim(data.path() / "a", [&] { reopened.set_value(); });
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::first);
  // Another data folder runs side by side.
  auto other = InstanceClaim::claim(data.path() / "b", [] {});
  EXPECT_EQ(other.outcome, InstanceClaim::Outcome::first);
  // The same folder through another spelling of its path.
  auto second = InstanceClaim::claim(data.path() / "b" / ".." / "a", [] {});
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::reopened_other);
  EXPECT_FALSE(second.listener);
  EXPECT_EQ(reopened.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Once the first is gone (its socket and its hold on the folder), a launch
  // becomes the first again.
  first.listener->stop();
  first.lock.reset();
  auto third = InstanceClaim::claim(data.path() / "a", [] {});
  EXPECT_EQ(third.outcome, InstanceClaim::Outcome::first);
}

// A data folder whose lock cannot be taken is never run on: the socket's
// name alone, which anyone may hold, would let a second copy in beside us.
TEST(SingleInstance, AFolderThatCannotBeLockedIsRefusedWithItsCause) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> spoil;
    const char* cause;
  } cases[] = {
      {"the lock is a folder",
       [](const auto& folder) { std::filesystem::create_directories(folder / "instance.lock"); },
       "instance.lock in it is a folder"},
      {"the lock is a dangling link",
       [](const auto& folder) {
         std::filesystem::create_directories(folder);
         std::filesystem::create_symlink(folder / "gone", folder / "instance.lock");
       },
       "instance.lock in it is a symbolic link"},
      {"the lock is a socket",
       [](const auto& folder) {
         std::filesystem::create_directories(folder);
         base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string where = (folder / "instance.lock").string();
         std::strncpy(address.sun_path, where.c_str(), sizeof(address.sun_path) - 1);
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
       },
       "instance.lock in it is a socket, not a file (another program made it); remove it (rm "},
      {"the folder is a file",
       [](const auto& folder) {
         std::filesystem::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       "the folder could not be created"},
  };
  for (const auto& c : cases) {
    testing::TempFolder data;
    const std::filesystem::path folder = data.path() / "data";
    c.spoil(folder);
    bool reopened = false;
    auto claim = InstanceClaim::claim(folder, [&] { reopened = true; });
    EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::folder_unusable) << c.name;
    EXPECT_FALSE(claim.listener) << c.name;
    EXPECT_FALSE(claim.lock) << c.name;
    EXPECT_TRUE(claim.problem.starts_with("Harlowmere Local does not start: its data folder " +
                                          folder.string() + " cannot be locked"))
        << c.name << ": " << claim.problem;
    EXPECT_NE(claim.problem.find(c.cause), std::string::npos) << c.name << ": " << claim.problem;
    EXPECT_TRUE(claim.problem.ends_with("then start Harlowmere Local again."))
        << c.name << ": " << claim.problem;
    // A second launch meets the same refusal, never a first copy to reopen.
    EXPECT_EQ(InstanceClaim::claim(folder, [] {}).outcome, InstanceClaim::Outcome::folder_unusable)
        << c.name;
    EXPECT_FALSE(reopened) << c.name;
  }
}

// A program that is not ours holding the folder's lock: flock(1), started in
// a process group of its own that the guard ends, also when a check fails.
struct ForeignLock {
  platform::Child child;
  explicit ForeignLock(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto started = platform::spawn_child({.program = "flock",
                                          .arguments = {(folder / "instance.lock").string(), "sh",
                                                        "-c", "echo held; exec sleep 600"},
                                          .own_process_group = true,
                                          .output = platform::ChildStream::pipe});
    if (started) child = std::move(started).value();
  }
  ~ForeignLock() {
    if (child.pid <= 0) return;
    ::kill(-child.pid, SIGKILL);
    int status = 0;
    platform::wait_for_child(child.pid, &status);
  }
  // Waits for the child's word that it holds the lock.
  bool held() {
    char said[8] = {};
    return child.pid > 0 && ::read(child.output.get(), said, 5) == 5 &&
           std::string_view(said) == "held\n";
  }
};

// The lock taken by another program is no copy of ours to wait for or to
// name: the launch says at once who holds it and what to do.
TEST(SingleInstance, ALockHeldByAnotherProgramIsToldApartFromARunningCopy) {
  testing::TempFolder data;
  const std::filesystem::path folder = data.path() / "data";
  ForeignLock foreign(folder);
  ASSERT_TRUE(foreign.held());

  const auto holder = lock_holder(folder);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, foreign.child.pid);
  EXPECT_EQ(holder->program, "flock");
  EXPECT_FALSE(holder->ours);

  // The answer comes without waiting for the launch's bound, which only a
  // copy of ours that may still be opening its socket is given.
  auto launch = std::async(std::launch::async, [&] {
    return InstanceClaim::claim(
        folder, [] {}, {}, {}, std::chrono::minutes(2));
  });
  ASSERT_EQ(launch.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the launch waited for a copy of ours";
  const InstanceClaim claim = launch.get();
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::held_by_other);
  EXPECT_FALSE(claim.lock);
  EXPECT_FALSE(claim.listener);
  EXPECT_EQ(claim.problem,
            "Harlowmere Local does not start: another program, flock (process " +
                std::to_string(foreign.child.pid) + "), holds the lock of its data folder " +
                folder.string() +
                " (the file instance.lock in it), and no copy of Harlowmere Local runs there; quit "
                "that program, or choose another data folder with HARLOWMERE_DATA_DIR, then start "
                "Harlowmere Local again.");
}

// The advice names what stands where the lock should be, and whose it is.
TEST(SingleInstance, TheAdviceFitsWhatStandsInTheLocksPlace) {
  const std::filesystem::path file = "/data/instance.lock";
  auto standing = [](mode_t kind, uid_t owner) {
    struct stat info {};
    info.st_mode = kind | 0600;
    info.st_uid = owner;
    return info;
  };
  const struct stat socket_file = standing(S_IFSOCK, 1000);
  const struct stat pipe = standing(S_IFIFO, 1000);
  const struct stat roots = standing(S_IFREG, 0);
  const struct stat strangers = standing(S_IFREG, 4242424);
  const struct stat own = standing(S_IFREG, 1000);
  struct Case {
    const char* name;
    int err;
    const struct stat* existing;
    const char* advice;
  } cases[] = {
      {"a socket", ENXIO, &socket_file,
       "instance.lock in it is a socket, not a file (another program made it); remove it (rm "
       "/data/instance.lock), then start Harlowmere Local again"},
      {"a pipe", EACCES, &pipe,
       "instance.lock in it is not a plain file (a device or a pipe); remove it (rm "
       "/data/instance.lock), then start Harlowmere Local again"},
      {"root's file", EACCES, &roots,
       "instance.lock in it belongs to another user (root), and yours may not open it; remove "
       "that file (rm /data/instance.lock, with sudo when the folder is not yours), then start "
       "Harlowmere Local again"},
      {"a file of a user with no name", EACCES, &strangers,
       "instance.lock in it belongs to another user (user id 4242424), and yours may not open "
       "it; remove that file (rm /data/instance.lock, with sudo when the folder is not yours), "
       "then start Harlowmere Local again"},
      {"our own read-only file", EACCES, &own,
       "instance.lock in it may not be written by your user; make it writable (chmod u+rw "
       "/data/instance.lock), then start Harlowmere Local again"},
      {"nothing, in a folder we may not write", EACCES, nullptr,
       "instance.lock in it could not be opened (Permission denied); make the folder writable "
       "for your user (for example with chmod u+w in a terminal), then start Harlowmere Local "
       "again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lock_open_advice(file, c.err, c.existing, 1000), c.advice) << c.name;
  }
}

// The kernel lists the process that took a lock; a child that inherited the
// locked file keeps the lock after that process has ended, and is the one
// named.
TEST(SingleInstance, AChildThatKeptTheLockIsNamedNotItsEndedParent) {
  testing::TempFolder data;
  const std::filesystem::path folder = data.path() / "data";
  ForeignLock foreign(folder);
  ASSERT_TRUE(foreign.held());
  // flock(1) ends; the shell it started, now sleep(1), keeps the lock.
  ::kill(foreign.child.pid, SIGKILL);
  int status = 0;
  platform::wait_for_child(foreign.child.pid, &status);
  ASSERT_EQ(DataFolderLock::try_lock(folder).outcome(), DataFolderLock::Outcome::taken);

  const auto holder = lock_holder(folder);
  ASSERT_TRUE(holder);
  EXPECT_NE(holder->pid, foreign.child.pid);
  EXPECT_EQ(holder->program, "sleep");
  EXPECT_FALSE(holder->ours);
  const InstanceClaim claim = InstanceClaim::claim(
      folder, [] {}, {}, {}, std::chrono::minutes(2));
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::held_by_other);
  EXPECT_NE(
      claim.problem.find("another program, sleep (process " + std::to_string(holder->pid) + "),"),
      std::string::npos)
      << claim.problem;
  ::kill(holder->pid, SIGKILL);
}

// A copy of ours that ends while a launch looks for it (it hangs up, its
// lock goes) leaves the folder to that launch, which starts at once.
TEST(SingleInstance, ACopyThatEndsDuringTheLookLetsTheLaunchGoAhead) {
  testing::TempFolder data;
  auto lock = std::make_unique<DataFolderLock>(DataFolderLock::try_lock(data.path()));
  ASSERT_EQ(lock->outcome(), DataFolderLock::Outcome::held);
  // The running copy's socket, as it is while that copy is quitting.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = instance_socket_name(::getuid(), data.path());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);

  auto launch = std::async(std::launch::async, [&] {
    return InstanceClaim::claim(
        data.path(), [] {}, {}, {}, std::chrono::minutes(2));
  });
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the launch never came";
  base::UniqueFd asked(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(asked.valid());
  char request[64] = {};
  pollfd readable{asked.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 60'000), 1);
  ASSERT_GT(::recv(asked.get(), request, sizeof(request) - 1, 0), 0);
  EXPECT_STREQ(request, "reopen\n");
  // The copy quits: its socket goes without an answer, then its lock.
  listener.reset();
  asked.reset();
  lock.reset();

  ASSERT_EQ(launch.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the launch waited out its bound";
  InstanceClaim claim = launch.get();
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::first);
  EXPECT_TRUE(claim.lock);
  EXPECT_TRUE(claim.listener);
}

TEST(SingleInstance, ACopyOfOursHoldingTheLockIsOurs) {
  testing::TempFolder data;
  EXPECT_FALSE(lock_holder(data.path()));
  auto lock = DataFolderLock::try_lock(data.path());
  ASSERT_EQ(lock.outcome(), DataFolderLock::Outcome::held);
  const auto holder = lock_holder(data.path());
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_TRUE(holder->ours);
  // With nobody on its socket, the launch gives up on it as on a copy of
  // ours that does not answer.
  EXPECT_EQ(InstanceClaim::claim(
                data.path(), [] {}, {}, {}, std::chrono::milliseconds(200))
                .outcome,
            InstanceClaim::Outcome::unanswered);
}

TEST(SingleInstance, NamesDifferByUserAndFolder) {
  EXPECT_NE(instance_socket_name(1000, "/d/a"), instance_socket_name(1001, "/d/a"));
  EXPECT_NE(instance_socket_name(1000, "/d/a"), instance_socket_name(1000, "/d/b"));
  EXPECT_EQ(instance_socket_name(1000, "/d/a"), instance_socket_name(1000, "/d/./a"));
  EXPECT_LT(instance_socket_name(4294967294u, "/" + std::string(500, 'x')).size(), 100u);
}

}  // namespace
}  // namespace harlowmere::app
