/*
 * Tests HeadlessShell, a window shell without a display that answers the same WindowShell calls.
 * run executes setup on the loop's thread and returns the code passed to exit; other threads reach
 * the loop through post, and calls that return results wait for the loop to answer. The
 * RunningShell fixture runs the loop on a thread of its own, so the test thread acts as another
 * application thread. Hooks such as press_shortcut, set_monitors, set_taken_shortcuts and
 * finish_page_load play the desktop's part.
 */
#include "shell/headless_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace harlowmere::platform {
namespace {

// The page is the label plus ".html", so in the fixture only "panel", "overlay" and "toast" have a
// page the shell knows.
WindowSpec window_spec(const std::string& label, bool visible = true) {
  WindowSpec spec;
  spec.label = label;
  spec.page = label + ".html";
  spec.title = "Title of " + label;
  spec.visible = visible;
  return spec;
}

// Eight threads post 200 tasks each; every task must run on the run thread, and each thread's
// tasks must arrive in order 0 to 199.
TEST(HeadlessShell, MainQueueRunsEveryPostOnTheRunThreadInPostOrder) {
  HeadlessShell shell;
  std::thread::id run_thread;
  // Never locked, because every write must happen on the run thread; off_main records any task
  // that ran elsewhere.
  std::map<int, std::vector<int>> seen;  // main thread only
  std::atomic<bool> off_main{false};
  std::vector<RunEvent> events;
  std::thread feeder;
  RunHandlers handlers;
  handlers.on_run_event = [&](WindowShell&, RunEvent e) { events.push_back(e); };
  handlers.setup = [&](WindowShell& s) {
    run_thread = std::this_thread::get_id();
    // Posters start once the loop exists; the last task asks to exit.
    feeder = std::thread([&s, &seen, &off_main, &run_thread] {
      std::vector<std::thread> posters;
      for (int t = 0; t < 8; ++t) {
        posters.emplace_back([&, t] {
          for (int i = 0; i < 200; ++i) {
            s.post([&, t, i] {
              if (std::this_thread::get_id() != run_thread) off_main = true;
              seen[t].push_back(i);
            });
          }
        });
      }
      for (auto& p : posters) p.join();
      // Posted only after all posters have joined, so the exit task follows all 1600 tasks and run
      // returns 7.
      s.post([&s] { s.exit(7); });
    });
    return Status::success();
  };
  EXPECT_EQ(shell.run(handlers), 7);
  feeder.join();
  EXPECT_FALSE(off_main);
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(seen[t].size(), 200u) << t;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[t][i], i);
  }
  // on_run_event hears ready once and exiting once, in that order.
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ready, RunEvent::exiting}));
  // After the loop, posts are dropped and waiting calls fail instead of hanging.
  bool ran = false;
  // Once run has returned, a post is dropped, so ran stays false, and show fails instead of
  // waiting for a loop that is gone.
  shell.post([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(shell.show("panel"));
}

TEST(HeadlessShell, FailedSetupEndsTheLoopWithOne) {
  HeadlessShell shell;
  RunHandlers handlers;
  handlers.setup = [](WindowShell&) { return Status::failure("No display here."); };
  // A failing setup ends run with 1 without any call to exit.
  EXPECT_EQ(shell.run(handlers), 1);
}

// Runs the shell's loop on a thread of its own, so the test thread plays
// another thread of the application.
class RunningShell : public ::testing::Test {
 protected:
  // Wraps the caller's setup so that a promise is set after it runs; start blocks on that promise,
  // so it returns only once setup has finished on the loop thread, and the local ready outlives
  // every use.
  void start(RunHandlers handlers = {}) {
    std::promise<void> ready;
    auto setup = std::move(handlers.setup);
    handlers.setup = [&ready, setup](WindowShell& s) {
      auto status = setup ? setup(s) : Status::success();
      ready.set_value();
      return status;
    };
    loop_ = std::thread([this, handlers] { code_ = shell_.run(handlers); });
    ready.get_future().wait();
  }
  // Exits with 0 and joins only when start actually launched the loop.
  void TearDown() override {
    if (loop_.joinable()) {
      shell_.exit(0);
      loop_.join();
    }
  }
  // The pages the shell can load; create_window with any other page fails.
  HeadlessShell shell_{{"panel.html", "overlay.html", "toast.html"}};
  std::thread loop_;
  int code_ = -1;
};

TEST_F(RunningShell, WindowOperationsFromAnotherThreadTakeEffect) {
  start();
  ASSERT_TRUE(shell_.create_window(window_spec("panel", false)));
  EXPECT_EQ(shell_.create_window(window_spec("panel")).error(),
            "A window labelled \"panel\" already exists.");
  // missing.html is not among the shell's pages, so creation is refused.
  EXPECT_FALSE(shell_.create_window([] {
    auto spec = window_spec("x");
    spec.page = "missing.html";
    return spec;
  }()));
  ASSERT_TRUE(shell_.create_window(window_spec("overlay")));
  EXPECT_TRUE(shell_.show("panel"));
  EXPECT_TRUE(shell_.focus("panel"));
  auto panel = shell_.window("panel");
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->visible);
  EXPECT_TRUE(panel->focused);
  // Overlay, created visible, is not focused once panel takes focus.
  EXPECT_FALSE(shell_.window("overlay")->focused);
  EXPECT_TRUE(shell_.hide("panel"));
  EXPECT_FALSE(shell_.window("panel")->visible);
  EXPECT_TRUE(shell_.set_click_through("overlay", true));
  EXPECT_TRUE(shell_.window("overlay")->click_through);
  EXPECT_EQ(shell_.show("toast").error(), "There is no window \"toast\".");
  // Only panel and overlay exist; the refused creations added nothing.
  EXPECT_EQ(shell_.windows().size(), 2u);
}

// A page loads as its window first shows; whoever waits for it hears once,
// on the main thread, and a window that goes first leaves its waiters unheard.
TEST_F(RunningShell, PageLoadsAreHeardOnceOnTheMainThread) {
  std::promise<std::thread::id> main_thread;
  RunHandlers handlers;
  handlers.setup = [&](WindowShell&) {
    main_thread.set_value(std::this_thread::get_id());
    return Status::success();
  };
  start(handlers);
  const auto main_id = main_thread.get_future().get();
  std::mutex mutex;
  std::vector<std::string> heard;
  std::atomic<bool> off_main{false};
  auto waiter = [&](const std::string& name) {
    return [&, name] {
      if (std::this_thread::get_id() != main_id) off_main = true;
      std::lock_guard lock(mutex);
      heard.push_back(name);
    };
  };
  // Two round trips: the first waits for every post queued before it, the second for callbacks
  // those tasks posted in turn, so heard is complete when read.
  auto heard_now = [&] {
    (void)shell_.windows();  // after every post before it
    (void)shell_.windows();  // and what those posted
    std::lock_guard lock(mutex);
    return heard;
  };
  ASSERT_TRUE(shell_.create_window(window_spec("panel", false)));
  ASSERT_TRUE(shell_.create_window(window_spec("overlay")));
  ASSERT_TRUE(shell_.when_page_loaded("panel", waiter("panel")));
  ASSERT_TRUE(shell_.when_page_loaded("overlay", waiter("overlay")));
  // Overlay was created visible, so its page loaded and its waiter ran; panel is hidden, so its
  // waiter still waits.
  EXPECT_EQ(heard_now(), (std::vector<std::string>{"overlay"})) << "a hidden window's page waits";
  ASSERT_TRUE(shell_.show("panel"));
  ASSERT_TRUE(shell_.hide("panel"));
  ASSERT_TRUE(shell_.show("panel"));
  // Showing panel twice still runs its waiter only once.
  EXPECT_EQ(heard_now(), (std::vector<std::string>{"overlay", "panel"}));
  ASSERT_TRUE(shell_.when_page_loaded("panel", waiter("panel again")));
  // A waiter added after the page has loaded runs straight away.
  EXPECT_EQ(heard_now(), (std::vector<std::string>{"overlay", "panel", "panel again"}));
  EXPECT_EQ(shell_.when_page_loaded("toast", waiter("toast")).error(),
            "There is no window \"toast\".");

  // Pages told to wait load only when the test says so; a window destroyed
  // before is never heard of.
  shell_.set_pages_load(false);
  ASSERT_TRUE(shell_.create_window(window_spec("toast")));
  ASSERT_TRUE(shell_.when_page_loaded("toast", waiter("toast")));
  EXPECT_EQ(heard_now().size(), 3u);
  shell_.finish_page_load("toast");
  EXPECT_EQ(heard_now().back(), "toast");
  ASSERT_TRUE(shell_.destroy_window("toast"));
  ASSERT_TRUE(shell_.create_window(window_spec("toast")));
  ASSERT_TRUE(shell_.when_page_loaded("toast", waiter("never")));
  ASSERT_TRUE(shell_.destroy_window("toast"));
  // This toast was destroyed before its load finished, so finishing it reaches no waiter and the
  // count stays 4.
  shell_.finish_page_load("toast");
  EXPECT_EQ(heard_now().size(), 4u);
  EXPECT_FALSE(off_main);
}

TEST_F(RunningShell, CloseRequestsGoThroughTheHandler) {
  std::vector<std::string> asked;
  RunHandlers handlers;
  handlers.on_close_requested = [&](WindowShell&, const std::string& label) {
    asked.push_back(label);
    // Returns true only for toast, so toast closes and panel stays; "nobody" has no window and the
    // handler is never asked.
    return label == "toast";
  };
  start(handlers);
  ASSERT_TRUE(shell_.create_window(window_spec("panel")));
  ASSERT_TRUE(shell_.create_window(window_spec("toast")));
  shell_.request_close("panel");
  shell_.request_close("toast");
  shell_.request_close("nobody");
  EXPECT_TRUE(shell_.window("panel"));
  EXPECT_FALSE(shell_.window("toast"));
  EXPECT_EQ(asked, (std::vector<std::string>{"panel", "toast"}));
}

TEST_F(RunningShell, EventsReachEveryWindowOrOneAndChannelsNeedTheirWindow) {
  start();
  std::mutex mutex;
  std::vector<std::string> observed;
  shell_.set_page_observer(
      [&](const PageEvent& e) {
        std::lock_guard lock(mutex);
        observed.push_back(e.event + "@" + e.window);
      },
      [&](const ChannelBytes& c) {
        std::lock_guard lock(mutex);
        observed.push_back("bytes@" + c.channel.window + ":" + c.bytes);
      });
  ASSERT_TRUE(shell_.create_window(window_spec("panel")));
  ASSERT_TRUE(shell_.create_window(window_spec("overlay")));
  // With no target, the event is observed once per window, overlay before panel.
  shell_.emit("engine-install", {{"running", true}});
  shell_.emit("toggle-bar", nullptr, std::string("overlay"));
  shell_.send_channel({"overlay", 3}, "abc");
  // Toast has no window, so these bytes are neither observed nor recorded.
  shell_.send_channel({"toast", 4}, "lost");
  (void)shell_.windows();  // everything posted before this has run
  std::lock_guard lock(mutex);
  EXPECT_EQ(observed, (std::vector<std::string>{"engine-install@overlay", "engine-install@panel",
                                                "toggle-bar@overlay", "bytes@overlay:abc"}));
  // events() keeps one record per emit rather than one per window, hence 3.
  auto events = shell_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"running", true}}));
  EXPECT_TRUE(events[2].payload.is_null());
  EXPECT_EQ(shell_.channel_messages().size(), 1u);
}

TEST_F(RunningShell, ShortcutsAndTray) {
  std::promise<std::string> pressed;
  std::promise<std::string> clicked;
  RunHandlers handlers;
  handlers.on_shortcut = [&](WindowShell&, const std::string& accelerator) {
    pressed.set_value(accelerator);
  };
  handlers.on_menu_item = [&](WindowShell&, const std::string& id) { clicked.set_value(id); };
  start(handlers);
  // Pretends another program holds <Super>l, so registering it fails with this message.
  shell_.set_taken_shortcuts({"<Super>l"});
  EXPECT_EQ(shell_.register_shortcut("<Super>l").error(),
            "The shortcut <Super>l is taken by another program; free it there and try again.");
  ASSERT_TRUE(shell_.register_shortcut("<Ctrl><Alt>z"));
  // Not registered here, so on_shortcut must stay silent; a second set_value on pressed would
  // throw.
  shell_.press_shortcut("<Super>l");  // not ours: nothing happens
  shell_.press_shortcut("<Ctrl><Alt>z");
  EXPECT_EQ(pressed.get_future().get(), "<Ctrl><Alt>z");
  EXPECT_EQ(shell_.shortcuts(), (std::vector<std::string>{"<Ctrl><Alt>z"}));
  shell_.unregister_shortcut("<Ctrl><Alt>z");
  EXPECT_TRUE(shell_.shortcuts().empty());

  EXPECT_FALSE(shell_.tray());
  TrayState tray;
  tray.id = "main";
  tray.tooltip = "Harlowmere Local";
  tray.menu = {
      {"setup", "Setup", false, std::nullopt, ""}, {"quit", "Quit", true, std::nullopt, ""}, {}};
  ASSERT_TRUE(shell_.set_tray(tray));
  // A click on a disabled item never reaches on_menu_item, so quit is the only value clicked
  // receives.
  shell_.click_menu_item("setup");  // disabled: nothing happens
  shell_.click_menu_item("quit");
  EXPECT_EQ(clicked.get_future().get(), "quit");
  ASSERT_TRUE(shell_.tray());
  EXPECT_EQ(shell_.tray()->menu.size(), 3u);
  EXPECT_TRUE(shell_.tray()->menu[2].separator());

  // One item and the look change in place; unknown items are refused.
  ASSERT_TRUE(shell_.set_tray_item("setup", "Set up", true));
  EXPECT_EQ(shell_.tray()->menu[0].text, "Set up");
  EXPECT_TRUE(shell_.tray()->menu[0].enabled);
  EXPECT_FALSE(shell_.set_tray_item("nothing", "x", true));
  // An empty id names the separator, which cannot be changed.
  EXPECT_FALSE(shell_.set_tray_item("", "", true)) << "a separator is no item";
  ASSERT_TRUE(shell_.set_tray_look("png", "Listening"));
  EXPECT_EQ(shell_.tray()->icon_png, "png");
  EXPECT_EQ(shell_.tray()->tooltip, "Listening");
}

TEST_F(RunningShell, ACheckItemTurnsItsMarkBeforeTheHandlerRuns) {
  std::promise<std::optional<bool>> seen;
  RunHandlers handlers;
  handlers.on_menu_item = [&](WindowShell& s, const std::string&) {
    // Read inside the handler: the check mark has already turned from false to true.
    seen.set_value(s.tray()->menu[0].checked);
  };
  start(handlers);
  TrayState tray;
  tray.menu = {{"lan", "Follow", true, false, ""}};
  ASSERT_TRUE(shell_.set_tray(tray));
  shell_.click_menu_item("lan");
  EXPECT_EQ(seen.get_future().get(), std::optional<bool>(true));
}

TEST_F(RunningShell, MonitorsGiveTheMainDisplayAndOuterSizes) {
  start({});
  ASSERT_TRUE(shell_.create_window(window_spec("overlay")));
  EXPECT_FALSE(shell_.primary_monitor());
  EXPECT_FALSE(shell_.current_monitor("overlay"));
  // The first monitor is the primary one, and overlay sits on the scale-2 monitor.
  shell_.set_monitors({{0, 0, 3840, 2160, 2}, {3840, 0, 1920, 1080, 1}});
  EXPECT_EQ(shell_.primary_monitor()->width, 3840);
  EXPECT_EQ(shell_.current_monitor("overlay")->scale, 2);
  EXPECT_FALSE(shell_.current_monitor("missing"));
  ASSERT_TRUE(shell_.set_size("overlay", 1000, 260));
  // Outer size is the set size times the scale 2: 1000x260 becomes 2000x520.
  EXPECT_EQ(shell_.outer_size("overlay")->width, 2000);
  EXPECT_EQ(shell_.outer_size("overlay")->height, 520);
}

// Threads that outlive the loop (a refresher, a closer) get the stopped
// sentence, even when their call races the loop's end; none waits for ever.
TEST(HeadlessShell, CallsRacingTheEndOfTheLoopReturn) {
  // Fifty rounds raise the chance that callers hit the moment the loop ends.
  for (int round = 0; round < 50; ++round) {
    HeadlessShell shell;
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    RunHandlers handlers;
    handlers.setup = [&](WindowShell& s) {
      for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&s, &done] {
          while (!done) (void)s.set_tray_item("status", "x", false);
        });
      }
      // Exit is requested during setup, so run ends with 0 right after the loop starts.
      s.exit(0);
      return Status::success();
    };
    EXPECT_EQ(shell.run(handlers), 0);
    done = true;
    for (auto& caller : callers) caller.join();
  }
}

TEST_F(RunningShell, PageCallsGoThroughTheRouter) {
  start();
  // The permission allow-status grants the status command, and the only capability gives it to
  // panel.
  auto permissions = std::make_shared<const PermissionSet>(
      std::vector<Permission>{{"allow-status", "status", true}},
      std::vector<Capability>{{"panel", {"allow-status"}, {}}});
  // Answers with the calling window's label and returns true to mark the call handled.
  auto router = std::make_shared<IpcRouter>(permissions, [](const IpcCall& call) {
    call.answer(nlohmann::json{{"from", call.window()}});
    return true;
  });
  shell_.set_ipc_router(router);
  ASSERT_TRUE(shell_.create_window(window_spec("panel")));
  auto ask = [&](const std::string& label) {
    std::promise<std::string> answer;
    // Blocks until the answer callback delivers either the answer's JSON text or the error text.
    shell_.invoke_from_page(label, "status", nlohmann::json::object(), [&](IpcAnswer a) {
      answer.set_value(a ? a.value().dump() : a.error());
    });
    return answer.get_future().get();
  };
  EXPECT_EQ(ask("panel"), R"({"from":"panel"})");
  // Toast has no window and no capability, and the refusal names both the window and the command.
  EXPECT_EQ(ask("toast"), "The toast window may not use the command \"status\".");
  router->stop();
}

}  // namespace
}  // namespace harlowmere::platform
