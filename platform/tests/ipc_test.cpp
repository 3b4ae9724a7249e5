/*
 * Tests the shell's call layer from the permission check to the worker thread. A PermissionSet
 * decides, per window, whether a command may run, and the argument readers check each argument's
 * kind, failing with a fixed sentence. An IpcCall delivers at most one answer, and a call that is
 * never answered still reports so. IpcRouter answers refused calls inside submit and runs accepted
 * ones on one other thread, taking turns between callers. It drops the queued calls of a caller
 * that has gone, and stop() cancels whatever is still queued. The handlers here record into
 * mutex-guarded vectors, and promises hold a handler mid-call so that later submits pile up in a
 * known order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "shell/ipc.h"
#include "shell/ipc_args.h"
#include "shell/permissions.h"

namespace harlowmere::platform {
namespace {

// Each permission pairs an identifier with a command and an allow flag, with one allow and one
// deny for each of three commands. Three capabilities use them. "panel" grants status and quit
// plus the operation window.hide. "toast" grants toast_open. "odd" grants both allow-quit and
// deny-quit. No capability names "nobody", so that window is refused everything.
std::shared_ptr<const PermissionSet> sample_permissions() {
  return std::make_shared<const PermissionSet>(
      std::vector<Permission>{{"allow-status", "status", true},
                              {"deny-status", "status", false},
                              {"allow-toast-open", "toast_open", true},
                              {"deny-toast-open", "toast_open", false},
                              {"allow-quit", "quit", true},
                              {"deny-quit", "quit", false}},
      std::vector<Capability>{{"panel", {"allow-status", "allow-quit"}, {"window.hide"}},
                              {"toast", {"allow-toast-open"}, {"event.listen"}},
                              {"odd", {"allow-quit", "deny-quit"}, {}}});
}

// The cases show two different refusals. A command the set knows but the window lacks gets "may
// not use". A name that matches no command exactly, such as "Status" or "status " with its
// trailing space, gets "has no command", even from a window with grants.
TEST(PermissionSet, RefusesWithTheShellSentences) {
  auto permissions = sample_permissions();
  struct Case {
    const char* window;
    const char* command;
    const char* error;  // null: allowed
  } cases[] = {
      {"panel", "status", nullptr},
      {"toast", "toast_open", nullptr},
      {"toast", "status", "The toast window may not use the command \"status\"."},
      {"panel", "toast_open", "The panel window may not use the command \"toast_open\"."},
      {"nobody", "status", "The nobody window may not use the command \"status\"."},
      {"panel", "Status", "Harlowmere Local has no command \"Status\"."},
      {"panel", "status ", "Harlowmere Local has no command \"status \"."},
      // A deny grant beats an allow grant.
      {"odd", "quit", "The odd window may not use the command \"quit\"."},
  };
  for (const auto& c : cases) {
    auto result = permissions->check_command(c.window, c.command);
    // ASSERT stops at an unexpected success, so error() is never read from a result that holds no
    // error.
    if (c.error) {
      ASSERT_FALSE(result) << c.window << " " << c.command;
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result) << c.window << " " << c.command;
    }
  }
  EXPECT_TRUE(permissions->allows_operation("panel", "window.hide"));
  EXPECT_FALSE(permissions->allows_operation("toast", "window.hide"));
  // Underscores become hyphens in the kebab_case result.
  EXPECT_EQ(kebab_case("install_vibevoice"), "install-vibevoice");
}

// A call to "cmd" from the panel window with the given JSON text as arguments. Without a done
// callback it gets a do-nothing delivery, so that answering or destroying the call has somewhere
// to report.
IpcCall call_with(const char* args, std::function<void(IpcAnswer)> done = {}) {
  return IpcCall(
      "cmd", nlohmann::json::parse(args), "panel", done ? std::move(done) : [](IpcAnswer) {});
}

// Each case is checked three ways that must agree: matches_kind on the raw value, the read_*
// function for that kind, and argument_error_text. A failed read must return exactly the sentence
// argument_error_text builds.
TEST(ArgumentReader, ReadsEachKindAndNamesCommandAndKeyOnFailure) {
  struct Case {
    const char* name;
    ArgKind kind;
    const char* args;
    bool ok;
  } cases[] = {
      {"boolean", ArgKind::boolean, R"({"k":true,"extra":1})", true},
      {"boolean given as text", ArgKind::boolean, R"({"k":"true"})", false},
      {"boolean given as 1", ArgKind::boolean, R"({"k":1})", false},
      {"missing key", ArgKind::boolean, R"({})", false},
      {"text", ArgKind::text, R"({"k":"voz"})", true},
      {"text given as null", ArgKind::text, R"({"k":null})", false},
      {"empty text list", ArgKind::text_list, R"({"k":[]})", true},
      {"text list", ArgKind::text_list, R"({"k":["voz","granite"]})", true},
      {"list with a number", ArgKind::text_list, R"({"k":["voz",1]})", false},
      {"text or null: null", ArgKind::text_or_null, R"({"k":null})", true},
      {"text or null: text", ArgKind::text_or_null, R"({"k":"a"})", true},
      {"text or null: missing", ArgKind::text_or_null, R"({})", false},
      {"channel", ArgKind::channel, R"({"k":{"__channel":7}})", true},
      {"channel with negative id", ArgKind::channel, R"({"k":{"__channel":-1}})", false},
      {"channel as number", ArgKind::channel, R"({"k":7})", false},
  };
  // Indexed by static_cast<int>(kind), so this array must follow ArgKind's declaration order:
  // boolean, text, text_list, text_or_null, channel. A new kind needs its word added here in the
  // same place.
  const char* words[] = {"a boolean", "a text", "an array of texts", "a text or null", "a channel"};
  for (const auto& c : cases) {
    auto call = call_with(c.args);
    // value("k", json()) gives null when the key is absent, and null matches text_or_null, so the
    // key's presence is checked as well. That is why "text or null: missing" counts as a failure
    // even though its value would match.
    EXPECT_EQ(
        matches_kind(call.args().value("k", nlohmann::json()), c.kind) && call.args().contains("k"),
        c.ok)
        << c.name;
    std::string expected = std::string("The command \"cmd\" needs the argument \"k\" as ") +
                           words[static_cast<int>(c.kind)] + ".";
    EXPECT_EQ(argument_error_text("cmd", "k", c.kind), expected);
    bool ok = false;
    std::string error;
    switch (c.kind) {
      case ArgKind::boolean: {
        auto r = read_bool(call, "k");
        ok = r.ok();
        if (!ok) error = r.error();
        break;
      }
      case ArgKind::text: {
        auto r = read_text(call, "k");
        ok = r.ok();
        if (!ok) error = r.error();
        break;
      }
      case ArgKind::text_list: {
        auto r = read_text_list(call, "k");
        ok = r.ok();
        if (!ok) error = r.error();
        break;
      }
      case ArgKind::text_or_null: {
        auto r = read_text_or_null(call, "k");
        ok = r.ok();
        if (!ok) error = r.error();
        break;
      }
      case ArgKind::channel: {
        auto r = read_channel(call, "k");
        ok = r.ok();
        if (ok) {
          // A channel reads as the calling window plus the "__channel" number. For example,
          // {"__channel":7} sent from the panel window becomes {"panel", 7}.
          EXPECT_EQ(r.value(), (ChannelRef{"panel", 7}));
        } else {
          error = r.error();
        }
        break;
      }
    }
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!ok) {
      EXPECT_EQ(error, expected) << c.name;
    }
  }
}

// A copy shares its original's answer. The copy answers 1 first, so the original's answer of 2 is
// dropped and only "1" is seen. A call destroyed without any answer delivers the "ended without an
// answer" error. The inner blocks force both destructions to happen before the check.
TEST(IpcCall, FirstAnswerWinsAndAnUnansweredCallStillAnswers) {
  std::vector<std::string> seen;
  {
    IpcCall call("status", nlohmann::json::object(), "panel",
                 [&](IpcAnswer a) { seen.push_back(a ? a.value().dump() : a.error()); });
    IpcCall copy = call;
    copy.answer(nlohmann::json(1));
    call.answer(nlohmann::json(2));
  }
  {
    IpcCall lost("status", nlohmann::json::object(), "panel",
                 [&](IpcAnswer a) { seen.push_back(a ? a.value().dump() : a.error()); });
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1", "The command \"status\" ended without an answer."}));
}

// Answers collected from any thread.
struct Answers {
  std::mutex mutex;
  std::map<std::string, std::string> by_command;
  // The returned Deliver records "ok " plus the JSON dump, or "error " plus the sentence, under
  // key. It captures this, so the Answers object must outlive every call that holds it.
  IpcCall::Deliver into(std::string key) {
    return [this, key](IpcAnswer a) {
      std::lock_guard lock(mutex);
      by_command[key] = a ? "ok " + a.value().dump() : "error " + a.error();
    };
  }
  // operator[] makes a key that was never answered read as an empty string, which the polling
  // loops below wait on.
  std::string get(const std::string& key) {
    std::lock_guard lock(mutex);
    return by_command[key];
  }
};

// The handler returns false for "quit". The permission set allows quit for the panel, yet the
// router then answers with the "has no command" sentence. A non-object argument, a missing grant
// and an unknown command are all answered inside submit, without reaching the handler.
TEST(IpcRouter, ChecksBeforeTheHandlerAndRunsItOnOneOtherThread) {
  std::mutex mutex;
  std::set<std::thread::id> handler_threads;
  std::vector<std::string> handled;
  auto router = std::make_shared<IpcRouter>(sample_permissions(), [&](const IpcCall& call) {
    {
      std::lock_guard lock(mutex);
      handler_threads.insert(std::this_thread::get_id());
      handled.push_back(call.command());
    }
    if (call.command() == "quit") return false;  // the application does not know it
    call.answer(nlohmann::json("done"));
    return true;
  });
  Answers answers;
  router->submit(IpcCall("status", nlohmann::json::parse("[]"), "panel", answers.into("array")));
  router->submit(IpcCall("toast_open", nlohmann::json::object(), "panel", answers.into("denied")));
  router->submit(IpcCall("nope", nlohmann::json::object(), "panel", answers.into("unknown")));
  // Refusals are answered before submit returns.
  EXPECT_EQ(answers.get("array"), "error The command \"status\" needs its arguments as an object.");
  EXPECT_EQ(answers.get("denied"),
            "error The panel window may not use the command \"toast_open\".");
  EXPECT_EQ(answers.get("unknown"), "error Harlowmere Local has no command \"nope\".");

  // Eight threads submit at once. Every one of their calls must still reach the same single
  // handler thread.
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      router->submit(IpcCall("status", nlohmann::json::object(), "panel",
                             answers.into("status" + std::to_string(i))));
    });
  }
  for (auto& t : callers) t.join();
  router->submit(IpcCall("quit", nlohmann::json::object(), "panel", answers.into("quit")));
  // Calls run in order: once the last is answered, all are.
  while (answers.get("quit").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Nothing is left queued once "quit" is answered, so stop() cancels nothing here.
  router->stop();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers.get("status" + std::to_string(i)), "ok \"done\"");
  EXPECT_EQ(answers.get("quit"), "error Harlowmere Local has no command \"quit\".");
  // Nine calls reach the handler: eight "status" plus "quit". The three refusals above never do.
  EXPECT_EQ(handled.size(), 9u);
  ASSERT_EQ(handler_threads.size(), 1u);
  // The handler thread is not the test's thread, so submit only queues the call and does not run
  // it inline.
  EXPECT_NE(*handler_threads.begin(), std::this_thread::get_id());
}

// Callers take turns: a caller with thousands of calls waiting delays
// another's call by the one call that runs, and each caller's own calls keep
// their order. Two callers may play the same window.
TEST(IpcRouter, CallersTakeTurnsAndKeepTheirOwnOrder) {
  // The handler blocks inside "burst 0" until release is set. Everything submitted meanwhile
  // therefore queues up before any of it runs.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> handled;
  IpcRouter router(sample_permissions(), [&](const IpcCall& call) {
    {
      std::lock_guard lock(mutex);
      if (handled.empty()) entered.set_value();
      handled.push_back(call.caller() + " " + call.args().value("n", ""));
    }
    released.wait();
    call.answer(nlohmann::json(nullptr));
    return true;
  });
  auto submit = [&](const std::string& caller, const std::string& n) {
    // The fifth argument names the caller whose turn the call waits for.
    router.submit(IpcCall(
        "status", {{"n", n}}, "panel", [](IpcAnswer) {}, caller));
  };
  // With 4000 burst calls, plain first-in-first-out order would put "other 0" at position 4000.
  // Taking turns puts it third.
  constexpr int kBurst = 4000;
  submit("burst", "0");
  entered.get_future().wait();
  for (int i = 1; i < kBurst; ++i) submit("burst", std::to_string(i));
  submit("other", "0");
  submit("other", "1");
  // A call without a caller of its own is its window's.
  router.submit(IpcCall("status", {{"n", "0"}}, "panel", [](IpcAnswer) {}));
  release.set_value();
  auto all_handled = [&] {
    std::lock_guard lock(mutex);
    // 4000 burst calls, two "other" calls and one "panel" call, for 4003 in all.
    return handled.size() == kBurst + 3;
  };
  while (!all_handled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  router.stop();
  // Traced order: burst 0 was already running. Then the turns rotate burst, other, panel in the
  // order the callers first queued: burst 1, other 0, panel 0, burst 2, other 1. The panel caller
  // is now empty, so it drops out. After burst 3, "other" is empty too, and burst 4 onward run
  // alone.
  const std::vector<std::string> start(handled.begin(), handled.begin() + 8);
  EXPECT_EQ(start, (std::vector<std::string>{"burst 0", "burst 1", "other 0", "panel 0", "burst 2",
                                             "other 1", "burst 3", "burst 4"}));
  std::vector<std::string> burst;
  // Whatever the interleaving, the burst caller's own calls must come out in submit order, 0
  // through 3999.
  for (const auto& h : handled) {
    if (h.starts_with("burst ")) burst.push_back(h);
  }
  ASSERT_EQ(burst.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(burst[i], "burst " + std::to_string(i));
}

// A caller that has gone waits for nothing: its queued calls are let go
// unrun when its turn comes, and a call it made after it went is not queued.
TEST(IpcRouter, TheCallsOfACallerThatLeftAreDroppedUnrun) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> ran;
  IpcRouter router(sample_permissions(), [&](const IpcCall& call) {
    {
      std::lock_guard lock(mutex);
      if (ran.empty()) entered.set_value();
      ran.push_back(call.caller() + " " + call.args().value("n", ""));
    }
    released.wait();
    call.answer(nlohmann::json(nullptr));
    return true;
  });
  std::atomic<bool> there{true};
  std::atomic<int> unanswered{0};
  // The sixth argument reports whether the caller is still there. For "gone" it reads the flag
  // there, while "other" is always present.
  auto submit = [&](const std::string& caller, const std::string& n, IpcCall::Deliver done) {
    router.submit(IpcCall("status", {{"n", n}}, "panel", std::move(done), caller,
                          [&there, caller] { return caller != "gone" || there.load(); }));
  };
  auto count_unanswered = [&](IpcAnswer a) {
    // Only the "ended without an answer" sentence counts, so a normal answer or any other error is
    // not counted.
    if (!a && a.error() == "The command \"status\" ended without an answer.") ++unanswered;
  };
  submit("gone", "0", count_unanswered);
  entered.get_future().wait();
  constexpr int kQueued = 1000;
  for (int i = 1; i <= kQueued; ++i) submit("gone", std::to_string(i), count_unanswered);
  // The flag flips while "gone 0" is held in the handler. The 1000 calls already queued are found
  // gone when the caller's turn comes, and "late" is refused at submit.
  there = false;
  submit("gone", "late", count_unanswered);
  std::promise<void> other_done;
  submit("other", "0", [&](IpcAnswer) { other_done.set_value(); });
  release.set_value();
  // The gone caller's turn comes before the other's call.
  other_done.get_future().wait();
  router.stop();
  std::lock_guard lock(mutex);
  // Only the call that was already running and the other caller's single call ran.
  EXPECT_EQ(ran, (std::vector<std::string>{"gone 0", "other 0"}));
  // Each call let go still answers, into a connection nobody reads.
  EXPECT_EQ(unanswered.load(), kQueued + 1);
}

// stop() waits for the running handler to return. It answers the queued call with the quitting
// sentence, and from then on submit answers new calls with that sentence at once.
TEST(IpcRouter, StopLetsTheRunningCallFinishAndCancelsTheQueue) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  IpcRouter router(sample_permissions(), [&](const IpcCall& call) {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
    call.answer(nlohmann::json(nullptr));
    return true;
  });
  Answers answers;
  router.submit(IpcCall("status", nlohmann::json::object(), "panel", answers.into("first")));
  entered.get_future().wait();
  router.submit(IpcCall("status", nlohmann::json::object(), "panel", answers.into("queued")));
  // stop() runs on its own thread because it blocks until the held handler returns, and only this
  // thread can set release.
  std::thread stopper([&] { router.stop(); });
  const std::string cancelled =
      "error The command \"status\" was cancelled because Harlowmere Local is quitting.";
  // A call refused at once shows that stop() has taken the queue.
  while (answers.get("late") != cancelled) {
    router.submit(IpcCall("status", nlohmann::json::object(), "panel", answers.into("late")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.set_value();
  stopper.join();
  EXPECT_EQ(answers.get("first"), "ok null");
  EXPECT_EQ(answers.get("queued"), cancelled);
  EXPECT_EQ(answers.get("late"), cancelled);
  // The handler ran once, so the queued call was cancelled without running.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace harlowmere::platform
