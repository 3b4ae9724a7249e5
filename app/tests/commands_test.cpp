/*
 * Checks that the command table, the per-window grants and the generated permission set agree,
 * then drives the program's IPC router and command dispatcher through the Dispatch fixture. The
 * fixture fills an application handle with a backend over a temporary data folder, a headless
 * shell and a runtime. build() must run before call(), since it creates the dispatcher and the
 * router that hands each call to it. call() submits through the router, so window permissions,
 * argument checks and the choice of thread are all exercised before any body runs. Tests that need
 * the shell's loop run it on a thread of their own.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "capture/capture_texts.h"
#include "capture/synthetic_capture_backend.h"
#include "net/runtime.h"
#include "shell/headless_shell.h"
#include "startup/app_config.h"
#include "startup/app_handle.h"
#include "temp_folder.h"

namespace harlowmere::app {
namespace {

using platform::HeadlessShell;
using platform::IpcAnswer;
using platform::IpcCall;
using platform::IpcRouter;

TEST(CommandTable, NamesAndWindowsEqualTheGrants) {
  std::map<std::string, std::string> table;
  for (const auto& row : command_table()) {
    EXPECT_TRUE(table.emplace(row.name, row.window).second) << "twice: " << row.name;
  }
  // 50 commands, matching the per-window counts below: 40 + 9 + 1.
  EXPECT_EQ(table.size(), 50u);
  std::map<std::string, std::string> granted;
  std::map<std::string, std::size_t> per_window;
  for (const auto& grant : window_grants()) {
    // Assignment, not addition: a window with two grants would keep only the later grant's count.
    per_window[grant.window] = grant.commands.size();
    for (const auto& command : grant.commands) {
      EXPECT_TRUE(granted.emplace(command, grant.window).second) << "granted twice: " << command;
    }
  }
  // Each command is granted exactly once, and to the same window its table row names.
  EXPECT_EQ(granted, table);
  EXPECT_EQ(per_window,
            (std::map<std::string, std::size_t>{{"panel", 40}, {"overlay", 9}, {"toast", 1}}));

  auto context = generate_context();
  const auto& permissions = context.permissions->permissions();
  // 100 distinct identifiers, twice the 50 commands, with both allow- and deny- forms among them.
  EXPECT_EQ(permissions.size(), 100u);
  std::set<std::string> identifiers;
  for (const auto& p : permissions) identifiers.insert(p.identifier);
  EXPECT_EQ(identifiers.size(), 100u);
  EXPECT_TRUE(identifiers.contains("allow-install-engine"));
  EXPECT_TRUE(identifiers.contains("deny-status"));
  // Capabilities list only allow- permissions; the deny- forms exist but are never granted.
  for (const auto& capability : context.permissions->capabilities()) {
    for (const auto& id : capability.permissions) EXPECT_TRUE(id.starts_with("allow-")) << id;
  }
}

TEST(CommandTable, EveryRowHasABodyAndTheSelftestsBlockNoRuntimeThread) {
  const std::set<std::string> on_pool = {"engine_selftest", "voz_selftest", "vibevoice_selftest",
                                         "phonon_selftest", "ollama_check"};
  for (const auto& row : command_table()) {
    EXPECT_TRUE(row.body) << row.name;
    // The flag must hold for exactly the five listed commands: another command moved to the pool,
    // or one of these moved off it, fails here.
    EXPECT_EQ(row.runs_on == RunsOn::blocking_pool, on_pool.contains(row.name)) << row.name;
  }
}

TEST(AppConfig, PanelWindowAndOperations) {
  auto context = generate_context();
  EXPECT_EQ(context.product_name, "Harlowmere Local");
  EXPECT_EQ(context.identifier, "com.ostrovel.harlowmere");
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& panel = context.windows[0];
  EXPECT_EQ(panel.label, "panel");
  EXPECT_EQ(panel.page, "index.html");
  EXPECT_EQ(panel.title, "Harlowmere Local: setup and checks");
  EXPECT_FALSE(panel.visible);
  EXPECT_TRUE(panel.centred);
  EXPECT_EQ(panel.width, 760);
  EXPECT_EQ(panel.min_width, 560);
  EXPECT_EQ(panel.min_height, 480);
  const auto& p = *context.permissions;
  struct Case {
    const char* window;
    const char* operation;
    bool allowed;
  } cases[] = {
      {"panel", "event.listen", true},      {"panel", "window.hide", true},
      {"panel", "window.innerSize", true},  {"panel", "window.setSize", false},
      {"overlay", "window.setSize", true},  {"overlay", "window.startResizeDragging", true},
      {"overlay", "window.hide", false},    {"toast", "event.emitTo", true},
      {"toast", "window.innerSize", false}, {"toast", "window.hide", false},
  };
  // Each case checks one window and operation against the generated permissions; the refused rows
  // include operations another window does have, so grants are per window.
  for (const auto& c : cases) {
    EXPECT_EQ(p.allows_operation(c.window, c.operation), c.allowed)
        << c.window << " " << c.operation;
  }
}

// The whole set, so a window given one operation more (a toast that may move
// itself) fails here rather than passing every page test.
TEST(AppConfig, EachWindowHasExactlyItsOperations) {
  const std::set<std::string> events = {"event.emit", "event.emitTo", "event.listen",
                                        "event.unlisten"};
  const std::set<std::string> reads = {"window.scaleFactor", "window.innerSize",
                                       "window.outerPosition", "window.currentMonitor"};
  // a is taken by value, so the shared events set is copied and never changed.
  auto with = [](std::set<std::string> a, const std::set<std::string>& b,
                 std::initializer_list<const char*> more) {
    a.insert(b.begin(), b.end());
    a.insert(more.begin(), more.end());
    return a;
  };
  const std::map<std::string, std::set<std::string>> expected = {
      {"panel", with(events, reads, {"window.hide"})},
      {"overlay", with(events, reads,
                       {"window.setSize", "window.setPosition", "window.startDragging",
                        "window.startResizeDragging"})},
      {"toast", events},
  };
  std::map<std::string, std::set<std::string>> granted;
  for (const auto& grant : window_grants()) {
    granted[grant.window].insert(grant.operations.begin(), grant.operations.end());
    // The sizes agree only when the grant lists no operation twice and is the first grant seen for
    // its window.
    EXPECT_EQ(granted[grant.window].size(), grant.operations.size()) << "twice in " << grant.window;
  }
  EXPECT_EQ(granted, expected);
}

// The router and dispatcher of the program, with the bodies that would
// reach the machine stood in for.
TEST(ShellEvents, PassEventsToTheShellUntilClosedAndNeverTouchItAfter) {
  auto shell = std::make_unique<platform::HeadlessShell>();
  platform::WindowSpec panel;
  panel.label = "panel";
  ASSERT_TRUE(shell->create_window(panel));
  // events keeps a plain pointer to the shell and does not own it.
  ShellEvents events(shell.get());
  events.emit("engine-install", {{"step", 1}});
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].payload, (nlohmann::json{{"step", 1}}));

  // An install worker that outlives the program's loop and its shell.
  events.close();
  // The shell is destroyed after close; the emit that follows has no expectation and passes as
  // long as it does not reach the freed shell.
  shell.reset();
  events.emit("engine-install", {{"step", 2}});
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend reads an empty environment, so no variable of the calling shell reaches the
    // dispatch tests.
    app_->backend = make_backend(data_.path(), base::Environment::from_map({}));
    app_->shell = &shell_;
    app_->runtime = &runtime_;
  }
  void TearDown() override {
    // Only a fixture that called build() has a router; it is stopped before the shell and runtime
    // it was handed are destroyed.
    if (router_) router_->stop();
  }
  void build(std::map<std::string, CommandBody> bodies = {}) {
    // An empty map leaves the program's own bodies in place, which the quit, capture and status
    // tests rely on.
    dispatcher_ = std::make_shared<CommandDispatcher>(app_, std::move(bodies));
    auto dispatcher = dispatcher_;
    // The lambda holds its own reference to the dispatcher, so the router keeps it alive
    // regardless of dispatcher_.
    router_ = std::make_shared<IpcRouter>(
        generate_context().permissions,
        [dispatcher](const IpcCall& call) { return dispatcher->invoke(call); });
  }
  // "ok <json>" or "error <sentence>".
  std::string call(const std::string& window, const std::string& command,
                   nlohmann::json args = nlohmann::json::object()) {
    // The promise is shared with the answer callback, which may be run from a runtime thread.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    router_->submit(IpcCall(command, std::move(args), window, [answer](IpcAnswer a) {
      answer->set_value(a ? "ok " + a.value().dump() : "error " + a.error());
    }));
    // Waits with no timeout: a call that is never answered hangs the test.
    return future.get();
  }

  testing::TempFolder data_;
  HeadlessShell shell_;
  core::Runtime runtime_{2, 2};
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>();
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<IpcRouter> router_;
};

// A body that ignores handle and call and answers a fixed JSON string; text must outlive the body,
// as string literals do.
CommandBody answers(const char* text) {
  return [text](const AppHandle&, const IpcCall&) { return nlohmann::json(text); };
}

TEST_F(Dispatch, EveryCommandFromEveryWindow) {
  // Each command answering its own name.
  std::map<std::string, CommandBody> bodies;
  for (const auto& row : command_table()) {
    // The name is captured by value, since row is only a loop variable.
    bodies[row.name] = [name = row.name](const AppHandle&, const IpcCall&) {
      return nlohmann::json(name + " body");
    };
  }
  build(bodies);
  int checked = 0;
  for (const auto& row : command_table()) {
    for (const char* window : {"panel", "overlay", "toast"}) {
      std::string expected;
      // Window refusal comes before argument checks: a command with arguments called from the
      // wrong window still gets the window sentence.
      if (row.window != window) {
        expected = "error The " + std::string(window) + " window may not use the command \"" +
                   row.name + "\".";
      } else if (!row.args.empty()) {
        expected =
            "error " + platform::argument_error_text(row.name, row.args[0].key, row.args[0].kind);
      } else {
        expected = "ok \"" + row.name + " body\"";
      }
      EXPECT_EQ(call(window, row.name), expected) << row.name << " from " << window;
      ++checked;
    }
  }
  // 50 commands times 3 windows.
  EXPECT_EQ(checked, 150);
}

TEST_F(Dispatch, IsNeverBuiltWithoutARuntimeOrAnApplicationHandle) {
  // A copy of the prepared handle with only the runtime removed, so the throw can come only from
  // the missing runtime.
  auto without_runtime = std::make_shared<AppHandle>(*app_);
  without_runtime->runtime = nullptr;
  EXPECT_THROW(CommandDispatcher{without_runtime}, std::invalid_argument);
  EXPECT_THROW(CommandDispatcher{nullptr}, std::invalid_argument);
  EXPECT_NO_THROW(CommandDispatcher{app_});
}

TEST_F(Dispatch, NamesMatchExactly) {
  build({{"status", answers("status body")}});
  struct Case {
    const char* name;
    bool handled;
  } cases[] = {
      {"status", true}, {"Status", false}, {"status ", false}, {"", false}, {"STATUS", false}};
  for (const auto& c : cases) {
    IpcCall call(c.name, nlohmann::json::object(), "panel", [](IpcAnswer) {});
    // invoke reports whether the name is known; an unknown name is left unanswered for the router
    // to deal with.
    EXPECT_EQ(dispatcher_->invoke(call), c.handled) << '"' << c.name << '"';
    if (c.handled) {
      // status runs synchronously, so it has answered before invoke returns.
      EXPECT_TRUE(call.answered());
    }
  }
  // Through the router the unknown name becomes the no-command sentence, quoting the name exactly
  // as sent.
  EXPECT_EQ(call("panel", "Status"), "error Harlowmere Local has no command \"Status\".");
}

TEST_F(Dispatch, ArgumentsAreReadInOrderBeforeTheBody) {
  // Atomic because pool commands run their bodies on runtime threads.
  std::atomic<int> bodies{0};
  auto counting = [&](const AppHandle&, const IpcCall&) {
    ++bodies;
    return nlohmann::json("ran");
  };
  std::map<std::string, CommandBody> stand_ins;
  for (const char* name : {"set_lan", "install_voz", "voz_selftest", "open_in_browser",
                           "overlay_listening", "start_audio_capture", "set_click_through"}) {
    stand_ins[name] = counting;
  }
  build(stand_ins);
  // Reading the cases: extra keys are ignored, a string "true" or a null never passes for the
  // declared kind, a channel must be an object carrying __channel, arguments are checked in
  // declared order so overlay_listening names listening first and then what, and non-object
  // arguments fail before any argument.
  struct Case {
    const char* window;
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"panel", "set_lan", R"({})",
       R"(error The command "set_lan" needs the argument "on" as a boolean.)"},
      {"panel", "set_lan", R"({"on":"true"})",
       R"(error The command "set_lan" needs the argument "on" as a boolean.)"},
      {"panel", "set_lan", R"({"on":true,"extra":1})", R"(ok "ran")"},
      {"panel", "install_voz", R"({})",
       R"(error The command "install_voz" needs the argument "engines" as an array of texts.)"},
      {"panel", "install_voz", R"({"engines":[]})", R"(ok "ran")"},
      {"panel", "voz_selftest", R"({})",
       R"(error The command "voz_selftest" needs the argument "engine" as a text.)"},
      {"panel", "voz_selftest", R"({"engine":"granite"})", R"(ok "ran")"},
      {"panel", "open_in_browser", R"({"path":null})",
       R"(error The command "open_in_browser" needs the argument "path" as a text.)"},
      {"overlay", "overlay_listening", R"({"what":"x"})",
       R"(error The command "overlay_listening" needs the argument "listening" as a boolean.)"},
      {"overlay", "overlay_listening", R"({"listening":true})",
       R"(error The command "overlay_listening" needs the argument "what" as a text.)"},
      {"overlay", "start_audio_capture", R"({"bundle":null,"onAudio":5})",
       R"(error The command "start_audio_capture" needs the argument "onAudio" as a channel.)"},
      {"overlay", "start_audio_capture", R"({"bundle":1,"onAudio":{"__channel":5}})",
       R"(error The command "start_audio_capture" needs the argument "bundle" as a text or null.)"},
      {"overlay", "start_audio_capture", R"({"bundle":null,"onAudio":{"__channel":5}})",
       R"(ok "ran")"},
      {"overlay", "set_click_through", R"({"enabled":1})",
       R"(error The command "set_click_through" needs the argument "enabled" as a boolean.)"},
      {"panel", "status", R"([1])",
       R"(error The command "status" needs its arguments as an object.)"},
  };
  int ran = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.window, c.command, nlohmann::json::parse(c.args)), c.answer)
        << c.command << " " << c.args;
    if (std::string(c.answer).starts_with("ok")) ++ran;
  }
  // Bodies ran exactly as often as calls were answered ok, so no refused call reached its body.
  EXPECT_EQ(bodies.load(), ran);
}

TEST_F(Dispatch, ClickThroughWithANumberLeavesTheWindowAlone) {
  build();
  platform::WindowSpec overlay;
  overlay.label = "overlay";
  ASSERT_TRUE(shell_.create_window(overlay));
  EXPECT_EQ(call("overlay", "set_click_through", {{"enabled", 1}}),
            R"(error The command "set_click_through" needs the argument "enabled" as a boolean.)");
  // The refusal came before the body, so the overlay's click-through flag stays off.
  EXPECT_FALSE(shell_.window("overlay")->click_through);
}

TEST_F(Dispatch, SynchronousOnOneThreadAsynchronousOnTheRuntime) {
  std::mutex mutex;
  std::set<std::thread::id> sync_threads;
  std::set<std::thread::id> async_threads;
  auto record = [&](std::set<std::thread::id>& into) {
    // Each body records its thread under the mutex, since pool bodies run concurrently with the
    // synchronous thread.
    return [&](const AppHandle&, const IpcCall&) {
      std::lock_guard lock(mutex);
      into.insert(std::this_thread::get_id());
      return nlohmann::json(nullptr);
    };
  };
  build({{"status", record(sync_threads)},
         {"phone_viewers", record(sync_threads)},
         {"ollama_check", record(async_threads)},
         {"engine_selftest", record(async_threads)}});
  for (int i = 0; i < 5; ++i) {
    for (const char* name : {"status", "phone_viewers", "ollama_check", "engine_selftest"}) {
      EXPECT_EQ(call("panel", name), "ok null");
    }
  }
  // Every synchronous body ran on one and the same thread, and not on the test's thread.
  ASSERT_EQ(sync_threads.size(), 1u);
  EXPECT_NE(*sync_threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(async_threads.empty());
  // No thread that ran a pool body ever ran a synchronous one.
  for (auto id : async_threads) EXPECT_FALSE(sync_threads.contains(id));
}

TEST_F(Dispatch, ABlockingAsynchronousBodyDoesNotDelayStatus) {
  std::promise<void> release;
  auto released = release.get_future().share();
  build({{"ollama_check",
          [released](const AppHandle&, const IpcCall&) {
            // Holds a pool thread until the test releases it; the shared future is copied into the
            // body.
            released.wait();
            return nlohmann::json{{"ok", false}};
          }},
         {"status", answers("status body")}});
  auto slow = std::make_shared<std::promise<std::string>>();
  auto slow_answer = slow->get_future();
  router_->submit(IpcCall("ollama_check", nlohmann::json::object(), "panel",
                          [slow](IpcAnswer a) { slow->set_value(a.value().dump()); }));
  // status is answered while the pool body still blocks, so synchronous commands never wait behind
  // pool work.
  EXPECT_EQ(call("panel", "status"), "ok \"status body\"");
  // A zero wait checks readiness without blocking: the slow call must still be unanswered here.
  EXPECT_EQ(slow_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow_answer.get(), R"({"ok":false})");
}

TEST_F(Dispatch, QuitEndsTheLoopWithZero) {
  build();
  std::promise<void> ready;
  platform::RunHandlers handlers;
  // setup runs once the shell's loop is up, so quit reaches a running loop.
  handlers.setup = [&](platform::WindowShell&) {
    ready.set_value();
    return base::Status::success();
  };
  // run blocks until the loop ends, so it runs on its own thread and its return value is the exit
  // code.
  std::future<int> code = std::async(std::launch::async, [&] { return shell_.run(handlers); });
  ready.get_future().wait();
  EXPECT_EQ(call("panel", "quit"), "ok null");
  // get() waits for run to return; quit ends it with 0.
  EXPECT_EQ(code.get(), 0);
}

TEST_F(Dispatch, OverlayCaptureSendsTheChosenAppsSoundOnItsChannelUntilStopped) {
  auto synthetic = std::make_shared<platform::SyntheticCaptureBackend>();
  app_->backend->capture = std::make_shared<ShellCapture>(synthetic);
  build();
  platform::WindowSpec overlay;
  overlay.label = "overlay";
  ASSERT_TRUE(shell_.create_window(overlay));
  std::mutex mutex;
  std::vector<platform::ChannelBytes> received;
  // Records every channel message the shell would hand to a page, from whichever thread sends it.
  shell_.set_page_observer(nullptr, [&](const platform::ChannelBytes& c) {
    std::lock_guard lock(mutex);
    received.push_back(c);
  });
  auto received_count = [&] {
    std::lock_guard lock(mutex);
    return received.size();
  };
  std::promise<void> ready;
  platform::RunHandlers handlers;
  handlers.setup = [&](platform::WindowShell&) {
    ready.set_value();
    return base::Status::success();
  };
  // Declared after everything the loop thread uses, so its destructor exits the loop and joins the
  // thread before those are destroyed, even when an ASSERT below returns early.
  struct Loop {
    HeadlessShell& shell;
    std::thread thread;
    ~Loop() {
      shell.exit(0);
      thread.join();
    }
  } loop{shell_, std::thread([&] { shell_.run(handlers); })};
  ready.get_future().wait();

  EXPECT_EQ(call("overlay", "audio_capture_supported"), "ok true");
  // JSON text, keys in the order pid, name, bundle, sorted by upper-cased name.
  EXPECT_EQ(
      call("overlay", "list_audio_apps"),
      R"(ok "[{\"pid\":1002,\"name\":\"Second App\",\"bundle\":\"org.example.second-app_2\"},)"
      R"({\"pid\":1001,\"name\":\"Tone Player\",\"bundle\":\"com.example.TonePlayer\"}]")");

  // As a page's call carries it: the id parsed as an unsigned number.
  const nlohmann::json channel = {{"__channel", 3u}};
  // The bundle comes from the listing above; channel 3 belongs to the overlay that makes the call.
  EXPECT_EQ(call("overlay", "start_audio_capture",
                 {{"bundle", "com.example.TonePlayer"}, {"onAudio", channel}}),
            "ok null");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 10 ms, for at most 5 s, until two blocks have arrived.
  while (received_count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(received_count(), 2u);
  {
    std::lock_guard lock(mutex);
    for (const auto& c : received) {
      EXPECT_EQ(c.channel, (platform::ChannelRef{"overlay", 3}));
      // The capture's chunks of 320 mono floats, gathered into the page's
      // blocks of 4096.
      EXPECT_EQ(c.bytes.size(), 4096u * 4);
    }
  }
  ASSERT_EQ(synthetic->starts().size(), 1u);
  EXPECT_EQ(synthetic->starts()[0].bundle, "com.example.TonePlayer");
  // Exactly one stream runs while capturing, and stop ends it.
  EXPECT_EQ(synthetic->running_streams(), 1);
  EXPECT_EQ(call("overlay", "stop_audio_capture"), "ok null");
  EXPECT_EQ(synthetic->running_streams(), 0);

  // A start for an app that is gone ends the running capture and starts none.
  EXPECT_EQ(call("overlay", "start_audio_capture", {{"bundle", nullptr}, {"onAudio", channel}}),
            "ok null");
  // A null bundle starts a stream too, giving the next start a running capture to end.
  EXPECT_EQ(synthetic->running_streams(), 1);
  EXPECT_EQ(call("overlay", "start_audio_capture",
                 {{"bundle", "org.example.gone"}, {"onAudio", channel}}),
            "error " + std::string(kAppNotRunning));
  EXPECT_EQ(synthetic->running_streams(), 0);
  // The overlay's own session is cleared along with the stream.
  EXPECT_FALSE(app_->overlay_capture->running_session().has_value());
  // The provider's own capture state is a separate one.
  EXPECT_FALSE(app_->backend->capture->state().running_session().has_value());
}

TEST_F(Dispatch, StatusAnswersTheStatusObject) {
  build();
  auto answer = call("panel", "status");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  // Drops the three-character "ok " prefix before parsing.
  auto status = nlohmann::json::parse(answer.substr(3));
  EXPECT_EQ(status["version"], "0.1.0");
  // A freshly built backend has its services off.
  EXPECT_EQ(status["services"]["on"], false);
  EXPECT_TRUE(status["mac"].is_object());
}

}  // namespace
}  // namespace harlowmere::app
