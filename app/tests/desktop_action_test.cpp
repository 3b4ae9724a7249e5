/*
 * Exercises the desktop entry points: parsing the single --action argument, keeping those actions
 * matched to the tray menu, deciding where the menu lives from tray host answers and a timed wait,
 * and the toast that tells the user. The DesktopTest-based fixtures start the program on a
 * headless shell whose background clock the tests move by hand, then read the events sent to each
 * window. The SingleInstance tests talk to the first instance's abstract Unix socket, both through
 * InstanceClaim and with raw sockets, to show how handed-over reopens and actions are answered,
 * refused or dropped, and that a later launch gives up within its bound.
 */
#include "startup/desktop_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>

#include "desktop_test_support.h"
#include "startup/single_instance.h"
#include "tray/menu_place.h"
#include "wait_until.h"
#include "windows/toast_window.h"

namespace harlowmere::app::testing {
namespace {

using ::testing::HasSubstr;
using ms = std::chrono::milliseconds;

TEST(DesktopAction, CommandLineTakesNothingOrOneKnownAction) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // nullopt stands for no action at all, which an empty argument list gives.
    std::optional<DesktopAction> action;
  } accepted[] = {
      {"none", {}, std::nullopt},
      {"setup", {"--action=setup"}, DesktopAction::setup},
      {"subtitles", {"--action=subtitles"}, DesktopAction::subtitles},
      {"lan", {"--action=lan"}, DesktopAction::lan},
      {"quit", {"--action=quit"}, DesktopAction::quit},
  };
  for (const auto& c : accepted) {
    auto parsed = parse_command_line(c.arguments);
    // ASSERT stops at the first failure, since value() of a failed result cannot be read.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.action) << c.name;
  }

  // Names are echoed exactly, case and trailing blanks included, with control and invalid bytes
  // written as \x escapes and an overlong name cut to its first 40 characters plus "...".
  struct Refused {
    const char* name;
    std::vector<std::string> arguments;
    std::string sentence_start;
  } refused[] = {
      {"empty name", {"--action="}, "Harlowmere Local has no action \"\". "},
      {"other case", {"--action=Quit"}, "Harlowmere Local has no action \"Quit\". "},
      {"trailing blank", {"--action=quit "}, "Harlowmere Local has no action \"quit \". "},
      {"path",
       {"--action=../../etc/passwd"},
       "Harlowmere Local has no action \"../../etc/passwd\". "},
      {"second request smuggled",
       {"--action=quit\nreopen"},
       "Harlowmere Local has no action \"quit\\x0areopen\". "},
      {"escape sequence",
       {"--action=\x1b[2Jquit"},
       "Harlowmere Local has no action \"\\x1b[2Jquit\". "},
      {"invalid UTF-8", {"--action=\xff\xfe"}, "Harlowmere Local has no action \"\\xff\\xfe\". "},
      {"overlong",
       {"--action=" + std::string(5000, 'q')},
       "Harlowmere Local has no action \"" + std::string(40, 'q') + "...\". "},
      {"space form", {"--action", "quit"}, "harlowmere takes at most one argument. "},
      {"unknown flag", {"--help"}, "harlowmere does not know the argument \"--help\". "},
      {"bare word", {"quit"}, "harlowmere does not know the argument \"quit\". "},
  };
  for (const auto& c : refused) {
    auto parsed = parse_command_line(c.arguments);
    ASSERT_FALSE(parsed) << c.name;
    // rfind from position 0 can only match at the start, so it returns 0 exactly when the message
    // begins with the expected sentence.
    EXPECT_EQ(parsed.error().rfind(c.sentence_start, 0), 0u) << c.name << ": " << parsed.error();
    // Every refusal, whatever its cause, ends by listing the four accepted forms.
    EXPECT_THAT(parsed.error(), HasSubstr("--action=setup, --action=subtitles, --action=lan and "
                                          "--action=quit."))
        << c.name;
  }
}

TEST(DesktopAction, EntryActionsFollowTheTrayMenu) {
  const auto specs = desktop_action_specs();
  // Four actions, in the same order as the expected pairs.
  ASSERT_EQ(specs.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"setup", "Setup and checks"},
      {"subtitles", "Subtitles on screen"},
      {"lan", "Let phones on my network follow"},
      {"quit", "Quit"}};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].id, expected[i].first);
    EXPECT_EQ(specs[i].name, expected[i].second);
    EXPECT_EQ(specs[i].argument, std::string("--action=") + expected[i].first);
    // Each names an item of the menu it stands in for.
    const auto menu = tray_menu_items();
    EXPECT_TRUE(std::any_of(menu.begin(), menu.end(), [&](const auto& item) {
      return item.id == specs[i].id;
    })) << specs[i].id;
  }
}

TEST(MenuPlace, HostAnswersAndTheWaitDecideThePlace) {
  enum Step { host_shown, host_gone, wait_over };
  // From the cases: a host answering gives tray at any time; without a host, launcher comes only
  // once the wait is over, or at once when a host seen before goes away; until then the place
  // stays waiting.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    MenuPlace place;
  } cases[] = {
      {"nothing yet", {}, MenuPlace::waiting},
      {"host at once", {host_shown}, MenuPlace::tray},
      {"no host, still waiting", {host_gone}, MenuPlace::waiting},
      {"no host by the end of the wait", {host_gone, wait_over}, MenuPlace::launcher},
      {"silence until the end of the wait", {wait_over}, MenuPlace::launcher},
      {"a host after the wait", {wait_over, host_shown}, MenuPlace::tray},
      {"the host goes away", {host_shown, host_gone}, MenuPlace::launcher},
      {"the host comes back", {host_shown, host_gone, host_shown}, MenuPlace::tray},
      {"the wait ends after a host", {host_shown, wait_over}, MenuPlace::tray},
  };
  for (const auto& c : cases) {
    // Each case replays its steps on a fresh state.
    MenuPlaceState state;
    for (Step step : c.steps) {
      if (step == wait_over) {
        state.wait_over();
      } else {
        // host_gone reports a host that did not answer; the wait's end is a separate step.
        state.host_answered(step == host_shown);
      }
    }
    EXPECT_EQ(state.get(), c.place) << c.name;
  }
}

class TrayHost : public DesktopTest {
 protected:
  std::vector<nlohmann::json> places() {
    std::vector<nlohmann::json> out;
    for (const auto& e : events()) {
      // Only menu-place events sent to the panel count, in the order they were sent.
      if (e.event == "menu-place" && e.window == "panel") out.push_back(e.payload);
    }
    return out;
  }
  // Reads the menu field of the live status answer, so it follows the same state as the events.
  std::string status_menu() { return invoke("panel", "status").value().at("menu"); }
};

TEST_F(TrayHost, AHostThatAnswersShowsTheToastAtOnceWithTheTray) {
  start();
  // With a host answering at start, the toast is created without waiting.
  EXPECT_TRUE(shell_->window("toast"));
  EXPECT_EQ(places(), (std::vector<nlohmann::json>{{{"place", "tray"}}}));
  EXPECT_EQ(status_menu(), "tray");
  // The end of the wait changes nothing.
  background_->advance_to(kTrayHostWait);
  ASSERT_TRUE(background_->await_no_pause_until(kTrayHostWait));
  EXPECT_EQ(places().size(), 1u);
}

TEST_F(TrayHost, WithoutAHostTheToastWaitsThenSaysTheLauncherUntilAHostComes) {
  // Set before start() so the shell reports no tray host from the very first question.
  tray_host_ = false;
  start();
  EXPECT_FALSE(shell_->window("toast")) << "the toast waits to know where the menu is";
  EXPECT_EQ(status_menu(), "waiting");

  // Waits for the background to be paused at the wait's end before moving the clock there, so the
  // move reaches the waiter.
  ASSERT_TRUE(background_->await_pause_until(kTrayHostWait));
  background_->advance_to(kTrayHostWait);
  ASSERT_TRUE(background_->await_no_pause_until(kTrayHostWait));
  // The waiter hands the toast to the main thread, which shows it a moment later.
  ASSERT_TRUE(::harlowmere::testing::wait_until([&] {
    auto toast = shell_->window("toast");
    return toast && toast->visible;
  }));
  EXPECT_EQ(places(), (std::vector<nlohmann::json>{{{"place", "launcher"}}}));
  EXPECT_EQ(status_menu(), "launcher");

  // A host appearing later turns launcher into tray, and its loss turns it back, each as a new
  // event.
  shell_->set_tray_host(true);
  ::harlowmere::testing::wait_until([&] { return places().size() == 2; });
  EXPECT_EQ(places(), (std::vector<nlohmann::json>{{{"place", "launcher"}}, {{"place", "tray"}}}));
  EXPECT_EQ(status_menu(), "tray");
  shell_->set_tray_host(false);
  ::harlowmere::testing::wait_until([&] { return places().size() == 3; });
  EXPECT_EQ(places().back(), (nlohmann::json{{"place", "launcher"}}));
  // The toast came once; the closer still takes it away.
  // The stay counts from the toast's coming; the closer reaches it only once
  // the page has loaded, which on a busy machine can be after the clock would
  // otherwise have moved past it.
  const ms leaving = kTrayHostWait + kToastStays;
  // Each stage waits for the background to pause at its time before the clock moves on: first the
  // end of the toast's stay, then the end of its leaving.
  ASSERT_TRUE(background_->await_pause_until(leaving));
  background_->advance_to(leaving);
  ASSERT_TRUE(background_->await_pause_until(leaving + kToastLeaves));
  background_->advance_to(leaving + kToastLeaves);
  ASSERT_TRUE(background_->await_no_pause_until(leaving + kToastLeaves));
  // The closing happens on the main thread a moment after the clock moves, hence the poll.
  EXPECT_TRUE(::harlowmere::testing::wait_until([&] { return !shell_->window("toast"); }));
}

TEST(ToastWindow, InitScriptTellsThePageWhereTheMenuIs) {
  EXPECT_EQ(toast_init_script(MenuPlace::launcher), "window.__HARLOWMERE_MENU__ = \"launcher\";");
  // One global names the menu's place; the optional second argument adds another.
  EXPECT_EQ(toast_init_script(MenuPlace::tray), "window.__HARLOWMERE_MENU__ = \"tray\";");
  // The network toggle's sentence as a JSON string, quotes and all.
  EXPECT_EQ(toast_init_script(MenuPlace::tray, "Say \"</script>\""),
            "window.__HARLOWMERE_MENU__ = \"tray\"; window.__HARLOWMERE_LAN__ = \"Say "
            "\\\"</script>\\\"\";");
}

TEST(ToastWindow, TheNetworkToggleSaysWhatItDidWithTheAddress) {
  struct Case {
    const char* name;
    bool lan;
    std::string error;
    core::LanAddress address;
    std::string said;
  };
  // Reading the cases: a link-only address limits phones to that link, no address asks to connect
  // the computer, an error replaces the sentence verbatim, and off never names an address.
  const Case cases[] = {
      {"on",
       true,
       "",
       {"192.168.1.20", false},
       "Phones on your network may follow now, at http://192.168.1.20:8781."},
      {"on, a direct link",
       true,
       "",
       {"10.214.7.1", true},
       "Phones may follow now, at http://10.214.7.1:8781: an address on a direct link, so only "
       "from that same link."},
      {"on, no address",
       true,
       "",
       {"", false},
       "Phones are let in, but this computer has no network address: connect it to your network "
       "(Wi-Fi or a cable)."},
      {"off",
       false,
       "",
       {"", false},
       "Only this computer follows now: phones on your network are no longer let in."},
      {"a failed restart",
       true,
       "Port 8781 is taken. Quit what uses it.",
       {"192.168.1.20", false},
       "Port 8781 is taken. Quit what uses it."},
  };
  for (const auto& c : cases) {
    // The port is written into the URL after the address.
    EXPECT_EQ(lan_toast_sentence(c.lan, c.error, 8781, c.address), c.said) << c.name;
  }
}

class DesktopActions : public DesktopTest {};

TEST_F(DesktopActions, EachActsAsItsMenuItem) {
  start();
  (void)shell_->hide("panel");
  on_desktop_action(*app_, DesktopAction::setup);
  EXPECT_TRUE(shell_->window("panel")->visible);

  on_desktop_action(*app_, DesktopAction::subtitles);
  EXPECT_TRUE(shell_->window("overlay"));

  // The network toggle turns the mark and restarts the services each time.
  on_desktop_action(*app_, DesktopAction::lan);
  EXPECT_EQ(item("lan")->checked, true);
  EXPECT_TRUE(backend_->services.lan.get());
  EXPECT_EQ(backend_->services.services.get()->state().config->host, "0.0.0.0");
  on_desktop_action(*app_, DesktopAction::lan);
  EXPECT_EQ(item("lan")->checked, false);
  EXPECT_EQ(backend_->services.services.get()->state().config->host, "127.0.0.1");
  // Nothing else of the menu changed with the mark.
  EXPECT_EQ(shell_->tray()->tooltip, "Harlowmere Local");
  EXPECT_EQ(shell_->tray()->menu.size(), tray_menu_items().size());

  on_desktop_action(*app_, DesktopAction::quit);
  // quit ends the program's loop with exit code 0.
  EXPECT_EQ(exit_code_.get(), 0);
}

// The launcher has no check mark to show: the toast up tells what changed,
// and with none up a new one does.
TEST_F(DesktopActions, TheNetworkToggleTellsTheToast) {
  start();
  ASSERT_TRUE(shell_->window("toast"));
  on_desktop_action(*app_, DesktopAction::lan);
  // The port the restarted services actually use, which the sentence must name.
  const uint16_t port = backend_->services.services.get()->state().config->port;
  std::vector<std::string> told;
  for (const auto& event : events()) {
    if (event.event != "lan-follow") continue;
    // Every lan-follow event goes to the toast and to no other window.
    EXPECT_EQ(event.window, "toast");
    told.push_back(event.payload.at("text").get<std::string>());
  }
  // Exactly one sentence, built from that port and the address found now.
  EXPECT_EQ(told,
            std::vector<std::string>{lan_toast_sentence(true, "", port, core::find_lan_address())});

  close_toast(*shell_);
  on_desktop_action(*app_, DesktopAction::lan);
  // With the toast closed, the toggle opens a new one to say what it did.
  EXPECT_TRUE(shell_->window("toast"));
}

// The first instance of a folder, noting the reopens and actions handed to
// it from the listener's thread; `takes` says which actions it carries out.
struct RecordingInstance {
  std::mutex mutex;
  std::vector<std::string> asked;
  int reopens = 0;
  // Declared last, so mutex, asked and reopens exist before the claim starts listening and its
  // callbacks can run.
  InstanceClaim claim;

  RecordingInstance(const std::filesystem::path& folder,
                    std::function<bool(const std::string&)> takes)
      : claim(InstanceClaim::claim(
            folder,
            [this] {
              std::lock_guard lock(mutex);
              ++reopens;
            },
            "",
            [this, takes = std::move(takes)](const std::string& name) {
              std::lock_guard lock(mutex);
              asked.push_back(name);
              // Every name is noted, taken or not; takes decides the answer.
              return takes(name);
            })) {}
};

TEST(SingleInstance, ALaunchWithAnActionHandsItToTheRunningOne) {
  harlowmere::testing::TempFolder data;
  // Takes every action except the name "nonsense", which it refuses.
  RecordingInstance first(data.path(), [](const std::string& name) { return name != "nonsense"; });
  ASSERT_EQ(first.claim.outcome, InstanceClaim::Outcome::first);

  // A taken action: the launcher learns that the other instance handled it.
  EXPECT_EQ(InstanceClaim::claim(
                data.path(), [] {}, "subtitles")
                .outcome,
            InstanceClaim::Outcome::reopened_other);
  EXPECT_EQ(InstanceClaim::claim(
                data.path(), [] {}, "nonsense")
                .outcome,
            InstanceClaim::Outcome::refused);
  // A name longer than a request may be is hung up on, never half taken.
  EXPECT_EQ(InstanceClaim::claim(
                data.path(), [] {}, std::string(100, 'q'))
                .outcome,
            InstanceClaim::Outcome::unanswered);
  // Without an action the launch is a plain reopen, the single one counted below.
  EXPECT_EQ(InstanceClaim::claim(data.path(), [] {}).outcome,
            InstanceClaim::Outcome::reopened_other);
  // Stopped before the lock is taken, so no callback is still writing these fields.
  first.claim.listener->stop();
  std::lock_guard lock(first.mutex);
  // The overlong name never reached the callback: only two names were asked.
  EXPECT_EQ(first.asked, (std::vector<std::string>{"subtitles", "nonsense"}));
  EXPECT_EQ(first.reopens, 1);
}

// A connection to the instance socket of `folder` (blocking, as a plain
// client makes it); -1 when nothing accepts it.
int connect_instance(const std::filesystem::path& folder, bool nonblocking = false) {
  // Derived from the user id and the folder, so it is the name InstanceClaim listens on.
  const std::string name = instance_socket_name(::getuid(), folder);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path's first byte stays zero from the value-initialisation, which puts the name in Linux's
  // abstract namespace; no file is created.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  // The length counts the leading zero byte and the name only, with no terminating NUL, since
  // abstract names are compared on exactly these bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A copy that holds its folder but takes no connection (stopped, say): its
// socket's queue fills, and a later launch gives up within its bound
// instead of waiting in connect for ever. So does a quit's look for a copy
// to quit.
TEST(SingleInstance, ALaunchGivesUpOnACopyThatDoesNotAcceptWithinItsBound) {
  harlowmere::testing::TempFolder data;
  const std::string name = instance_socket_name(::getuid(), data.path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  // A backlog of 0 and no accept, so the queue fills after very few connections.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  // Nonblocking connects until one is refused, leaving the queue full for the look and the launch.
  for (int fd; (fd = connect_instance(data.path(), true)) >= 0;) queued.push_back(fd);
  ASSERT_FALSE(queued.empty());

  // On its own thread with a 30 s limit, so a look stuck in connect fails the test instead of
  // hanging it.
  auto look = std::async(std::launch::async, [&] { return copy_may_run_on(data.path()); });
  const bool looked = look.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  auto held = DataFolderLock::try_lock(data.path());
  ASSERT_EQ(held.outcome(), DataFolderLock::Outcome::held);
  auto launch = std::async(std::launch::async, [&] {
    return InstanceClaim::claim(
               data.path(), [] {}, "quit", {}, ms(300))
        .outcome;
  });
  const bool ended = launch.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A look or a launch stuck in connect is let go by the listener's end.
  ::close(listener);
  EXPECT_TRUE(looked) << "the look for a copy waited in connect";
  // The look reports that a copy may run, since something listens under that name.
  EXPECT_TRUE(look.get()) << "someone listens there";
  EXPECT_TRUE(ended) << "the launch waited past its bound";
  // A copy that never accepts counts as unanswered, not refused.
  EXPECT_EQ(launch.get(), InstanceClaim::Outcome::unanswered);
  for (int fd : queued) ::close(fd);
}

// A launch that gave up on the running copy has closed its end: the copy
// does not carry out the request it finds once it gets round to it.
TEST(SingleInstance, ARequestWhoseLauncherHasGoneIsNotCarriedOut) {
  harlowmere::testing::TempFolder data;
  RecordingInstance first(data.path(), [](const std::string&) { return true; });
  ASSERT_EQ(first.claim.outcome, InstanceClaim::Outcome::first);
  // Sends without raising SIGPIPE if the peer has gone, then reads one answer of at most 15 bytes,
  // leaving a zero at the end for the string.
  auto exchange = [](int fd, std::string_view request) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char answer[16] = {};
    EXPECT_GT(::recv(fd, answer, sizeof(answer) - 1, 0), 0);
    return std::string(answer);
  };
  // The listener serves one connection at a time: the first keeps it busy
  // while the second sends its request and gives up.
  const int busy = connect_instance(data.path());
  const int gone = connect_instance(data.path());
  const int later = connect_instance(data.path());
  ASSERT_GE(busy, 0);
  ASSERT_GE(gone, 0);
  ASSERT_GE(later, 0);
  // The whole request is sent and the connection closed before the listener gets to it.
  ASSERT_EQ(::send(gone, "action quit\n", 12, MSG_NOSIGNAL), 12);
  ::close(gone);
  // The first connection is served; its reopen is the one counted below.
  EXPECT_EQ(exchange(busy, "reopen\n"), "ok\n");
  EXPECT_EQ(exchange(later, "action setup\n"), "ok\n");
  ::close(busy);
  ::close(later);
  first.claim.listener->stop();
  std::lock_guard lock(first.mutex);
  // Only the later connection's action was carried out; the quit from the closed connection was
  // not.
  EXPECT_EQ(first.asked, std::vector<std::string>{"setup"});
  EXPECT_EQ(first.reopens, 1);
}

TEST(SingleInstance, AnInstanceWithoutActionsRefusesThem) {
  harlowmere::testing::TempFolder data;
  // No action callback is given, so this instance can take no action.
  auto first = InstanceClaim::claim(data.path(), [] {});
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::first);
  EXPECT_EQ(InstanceClaim::claim(
                data.path(), [] {}, "setup")
                .outcome,
            InstanceClaim::Outcome::refused);
}

}  // namespace
}  // namespace harlowmere::app::testing
