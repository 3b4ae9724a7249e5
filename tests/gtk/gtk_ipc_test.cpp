// The page bridge of the GTK shell with real WebKit: test pages in windows
// labelled panel, overlay and toast call every command under the
// application's real permissions and policy; a recording dispatcher answers.
// Runs on an X display (tests/gtk/run_gtk_test.sh gives it one).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "app/services.h"
#include "net/runtime.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/ipc.h"
#include "shell/ipc_args.h"
#include "startup/app_config.h"

namespace harlowmere::assets {
// The pages the shell serves in this test. The same span also feeds content_security_policy, so
// the policy is built over exactly these pages.
std::span<const platform::PackedAsset> bridge_test_pages();
}

namespace {

using namespace harlowmere;
using nlohmann::json;
using platform::IpcAnswer;
using platform::IpcCall;

// One call that got through to the dispatcher: the label of the window that sent it and the
// command name.
struct Received {
  std::string window;
  std::string command;
};

// Everything the pages did, as the dispatcher and the shell saw it.
struct PageRun {
  // Every non-report call, in the order the dispatcher received it.
  std::vector<Received> calls;
  // The phase-one report of each window, keyed by window label: its "results" field if present,
  // otherwise the whole report.
  std::map<std::string, json> phase_one;
  std::map<std::string, json> phase_two;
  // The last channel read from a call that carried a "channel" argument; phase two sends bytes to
  // it.
  std::optional<platform::ChannelRef> channel;
  // Stays at -1 until shell->run returns. A value of 2 means the watchdog stopped the run.
  int exit_code = -1;
};

// The three windows, in creation order. Each one is placed 60 px further right and down than the
// one before.
constexpr std::string_view kLabels[] = {"panel", "overlay", "toast"};

// A port nothing listens on now: bound to 0 and released.
uint16_t free_port() {
  // Binding port 0 on loopback lets the system choose a port, and getsockname reads back which
  // one. The function returns 0 if either call fails. Closing the socket frees the port for the
  // services.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Real local services on a free port, so the pages' requests meet the real
// request guard with the scheme's Origin.
struct LocalServices {
  // The environment is built from a map rather than the process environment, so the data folder
  // and port apply only to these services.
  explicit LocalServices(const std::filesystem::path& data) {
    env = std::make_unique<base::Environment>(
        base::Environment::from_map({{"HARLOWMERE_DATA_DIR", data.string()},
                                     {"HARLOWMERE_PORT", std::to_string(free_port())}}));
    options.runtime = &runtime;
    options.env = env.get();
    core::start_services(slots, options);
  }
  // The services are shut down and given up to 5 s in the body, which runs before runtime and env,
  // the objects they point to, are destroyed.
  ~LocalServices() {
    if (auto handle = slots.services.take()) {
      handle->shutdown();
      handle->wait(std::chrono::seconds(5));
    }
  }
  uint16_t port() {
    auto handle = slots.services.get();
    // Returns 0 when the services did not start, and the EXPECT_NE in run_pages catches that.
    return handle ? handle->state().config->port : 0;
  }

  core::Runtime runtime{2, 2};
  core::ServicesSlots slots;
  core::ServicesOptions options;
  std::unique_ptr<base::Environment> env;
};

// Opens the real GTK shell over the test pages with the app's permissions and policy, starts the
// local services, and installs a recording router. It then creates the three windows and blocks in
// the shell's loop until every page has reported both phases or the watchdog fires.
PageRun run_pages() {
  const app::AppContext context = app::generate_context();
  const auto pages = assets::bridge_test_pages();
  // The data folder sits under $HOME/data.
  const std::filesystem::path data = std::filesystem::path(std::getenv("HOME")) / "data";
  auto opened =
      platform::GtkShell::open({.assets = pages,
                                .content_security_policy = app::content_security_policy(pages),
                                .permissions = context.permissions,
                                .data_folder = data,
                                .window_icon_png = context.window_icon_png});
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return {};
  }
  auto shell = std::move(opened).value();
  LocalServices services(data / "services");
  EXPECT_NE(services.port(), 0) << services.slots.services_error.get();

  PageRun run;
  std::mutex mutex;
  std::vector<std::thread> late_answers;
  auto router =
      std::make_shared<platform::IpcRouter>(context.permissions, [&](const IpcCall& call) {
        const json& args = call.args();
        if (auto report = args.find("report"); report != args.end()) {
          // Only phase 1 counts as the first phase. A missing phase reads as 0 and is filed under
          // phase two.
          const bool first = report->value("phase", 0) == 1;
          std::lock_guard lock(mutex);
          (first ? run.phase_one : run.phase_two)[call.window()] =
              report->contains("results") ? (*report)["results"] : *report;
          call.answer(json(nullptr));
          if (first && run.phase_one.size() == 3) {
            // Channel bytes first, then the event that starts phase two: the
            // overlay must see all of them before it reports.
            if (run.channel) {
              for (int i = 0; i < 40; ++i) {
                // Each message is two bytes, i and 'x'. The overlay reports them back as pairs,
                // and ChannelBytesArriveInOrder compares them.
                shell->send_channel(*run.channel, std::string{static_cast<char>(i), 'x'});
              }
            }
            shell->emit("go", json(nullptr));
          }
          // Once all three windows have reported phase two, exit(0) makes shell->run return.
          if (!first && run.phase_two.size() == 3) shell->exit(0);
          return true;
        }
        {
          std::lock_guard lock(mutex);
          run.calls.push_back({call.window(), call.command()});
        }
        // read_channel can fail, and then the channel stays as it was.
        if (args.contains("channel")) {
          auto channel = platform::read_channel(call, "channel");
          std::lock_guard lock(mutex);
          if (channel) run.channel = channel.value();
        }
        if (auto delay = args.find("delay_ms"); delay != args.end()) {
          std::lock_guard lock(mutex);
          // The call is copied into the thread, which sleeps and then answers. The thread is kept
          // so it can be joined once the shell has stopped.
          late_answers.emplace_back([call, ms = delay->get<int>()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            call.answer(json{{"late", true}});
          });
          return true;
        }
        // Echoing the args and the command lets each page check that its arguments came back
        // unchanged.
        call.answer(json{{"args", args}, {"command", call.command()}});
        return true;
      });
  shell->set_ipc_router(router);

  const auto commands = context.permissions->commands();
  platform::RunHandlers handlers;
  // Creates the three 420×320 windows. Each page gets window.testConfig with its label, the full
  // command list and the services port. The first window that fails to open stops setup with its
  // status.
  handlers.setup = [&](platform::WindowShell& s) -> base::Status {
    int offset = 0;
    for (auto label : kLabels) {
      platform::WindowSpec spec;
      spec.label = std::string(label);
      spec.page = "ipc.html";
      spec.title = "bridge test " + spec.label;
      spec.width = 420;
      spec.height = 320;
      spec.x = offset;
      spec.y = offset;
      offset += 60;
      spec.init_script =
          "window.testConfig = " +
          json{{"label", label}, {"commands", commands}, {"services", services.port()}}.dump() +
          ";";
      if (auto created = s.create_window(spec); !created) return created;
    }
    return base::Status::success();
  };
  std::thread watchdog;
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_wake;
  bool finished = false;
  // If finished is not set within 150 s, exit(2) ends the run. The exit code test then reports
  // that the pages did not finish in time.
  watchdog = std::thread([&] {
    std::unique_lock lock(watchdog_mutex);
    if (!watchdog_wake.wait_for(lock, std::chrono::seconds(150), [&] { return finished; })) {
      shell->exit(2);
    }
  });
  run.exit_code = shell->run(std::move(handlers));
  {
    std::lock_guard lock(watchdog_mutex);
    finished = true;
  }
  watchdog_wake.notify_all();
  watchdog.join();
  // The router is stopped, and every late-answer thread must be joined before the vector is
  // destroyed, because destroying a joinable std::thread calls std::terminate.
  router->stop();
  for (auto& thread : late_answers) thread.join();
  return run;
}

class GtkBridge : public testing::Test {
 protected:
  // The pages run once for the whole suite, and every test reads the same stored run.
  static void SetUpTestSuite() { run_ = new PageRun(run_pages()); }
  static void TearDownTestSuite() { delete run_; }
  // at() throws if that window never sent its phase-one report.
  static const json& one(const std::string& label) { return run_->phase_one.at(label); }
  static const json& two(const std::string& label) { return run_->phase_two.at(label); }
  static PageRun* run_;
};
PageRun* GtkBridge::run_ = nullptr;

TEST_F(GtkBridge, EveryPageReportsBothPhases) {
  EXPECT_EQ(run_->exit_code, 0) << "2 means the pages did not finish in time";
  for (auto label : kLabels) {
    ASSERT_TRUE(run_->phase_one.contains(std::string(label))) << label;
    ASSERT_TRUE(run_->phase_two.contains(std::string(label))) << label;
    EXPECT_FALSE(one(std::string(label)).contains("crash")) << one(std::string(label)).dump();
  }
}

// For each window, the set of commands that reached the dispatcher must equal the commands granted
// to that label. Every one of the 50 answers must be either an echo of a granted command or the
// exact not-permitted text. Unknown commands and non-object arguments come back as errors.
TEST_F(GtkBridge, ExactlyTheGrantedCommandsReachTheDispatcher) {
  ASSERT_EQ(run_->phase_one.size(), 3u);
  const auto permissions = app::generate_context().permissions;
  for (auto label_view : kLabels) {
    const std::string label(label_view);
    const auto granted = permissions->commands_of(label);
    std::set<std::string> reached;
    for (const auto& call : run_->calls) {
      if (call.window == label) reached.insert(call.command);
    }
    EXPECT_EQ(reached, granted) << label;
    const json& answers = one(label)["commands"];
    ASSERT_EQ(answers.size(), 50u) << label;
    for (const auto& [command, answer] : answers.items()) {
      if (granted.contains(command)) {
        EXPECT_EQ(answer["ok"]["command"], command) << label << " " << answer.dump();
      } else {
        EXPECT_EQ(answer, json({{"error", platform::not_permitted_text(label, command)}})) << label;
      }
    }
    EXPECT_EQ(one(label)["unknown"],
              json({{"error", platform::no_command_text("no_such_command")}}));
    EXPECT_TRUE(one(label)["notObject"].contains("error")) << one(label)["notObject"].dump();
  }
}

TEST_F(GtkBridge, ArgumentsArriveIntact) {
  for (auto label : kLabels) {
    const json& page = one(std::string(label));
    // The echoed args must equal what the page said it sent, so nothing is lost between the page
    // and the dispatcher.
    EXPECT_EQ(page["args"]["ok"]["args"], page["argsSent"]) << label;
  }
}

TEST_F(GtkBridge, PagesRunUnderThePolicy) {
  for (auto label_view : kLabels) {
    // These values are the pages' own findings under the built policy. Stylesheets, style
    // attributes and data images work, but an unknown asset fails, eval is refused and injected
    // inline script does not run.
    const json& page = one(std::string(label_view));
    EXPECT_EQ(page["bridge"], "object");
    EXPECT_EQ(page["secure"], true);
    EXPECT_EQ(page["subtle"], "object");
    EXPECT_EQ(page["styleSheet"], "13px");
    EXPECT_EQ(page["styleAttribute"], "7px");
    EXPECT_EQ(page["dataImage"], "loaded");
    EXPECT_EQ(page["unknownAsset"], "failed");
    EXPECT_EQ(page["eval"], "EvalError");
    EXPECT_EQ(page["injectedInline"], false);
  }
}

TEST_F(GtkBridge, LocalServicesLetThePagesOriginThrough) {
  // The panel reaches the real local services from its own origin, and the request guard lets it
  // through.
  const json& services = one("panel")["services"];
  EXPECT_EQ(services["health"], 200) << services.dump();
  EXPECT_EQ(services["healthOk"], true) << services.dump();
  EXPECT_EQ(services["viewer"], "open") << services.dump();
}

TEST_F(GtkBridge, WindowOperationsFollowTheLabel) {
  // Window operations depend on the label. The toast may not hide, resize or read its scale. The
  // overlay may resize, move and read its scale but not hide. The panel may not resize, and its
  // inner size matches the 420×320 it was created with.
  const json& toast = one("toast")["ops"];
  EXPECT_EQ(toast["hide"], json({{"error", "The toast window may not use \"window.hide\"."}}));
  EXPECT_TRUE(toast["setSize"].contains("error"));
  EXPECT_TRUE(toast["scaleFactor"].contains("error"));
  const json& overlay = one("overlay")["ops"];
  EXPECT_TRUE(overlay["hide"].contains("error"));
  EXPECT_EQ(overlay["setSize"], json({{"ok", nullptr}}));
  EXPECT_EQ(overlay["setPosition"], json({{"ok", nullptr}}));
  EXPECT_EQ(overlay["scaleFactor"], json({{"ok", 1}}));
  const json& panel = one("panel")["ops"];
  EXPECT_TRUE(panel["setSize"].contains("error"));
  EXPECT_EQ(panel["innerSize"]["ok"], json({{"height", 320}, {"width", 420}}));
}

TEST_F(GtkBridge, ALateAnswerFromAnotherThreadArrives) {
  const json& panel = one("panel");
  // The answer came from a thread in late_answers, after the shell thread had already returned
  // from the call.
  EXPECT_EQ(panel["late"], json({{"ok", {{"late", true}}}}));
  EXPECT_GE(panel["lateMs"].get<double>(), 900);
}

TEST_F(GtkBridge, ScriptDialogsReturnAtOnce) {
  EXPECT_LT(one("panel")["alertMs"].get<double>(), 500);
}

TEST_F(GtkBridge, TheMicrophoneIsTheOverlaysOnly) {
  // Only the overlay gets past the media permission check. Its result must be neither a refusal
  // nor a missing mediaDevices.
  EXPECT_EQ(one("panel")["media"], "NotAllowedError");
  EXPECT_EQ(one("toast")["media"], "NotAllowedError");
  EXPECT_NE(one("overlay")["media"], "NotAllowedError");
  EXPECT_NE(one("overlay")["media"], "no mediaDevices");
}

TEST_F(GtkBridge, EmitToReachesOnlyItsWindow) {
  ASSERT_EQ(run_->phase_two.size(), 3u);
  // The panel's emitTo succeeds, and the greeting reaches only the overlay; the panel and the
  // toast receive nothing.
  EXPECT_EQ(two("panel")["emitTo"], json({{"ok", nullptr}}));
  EXPECT_EQ(two("overlay")["greetings"], json::parse(R"([{"from":"panel","text":"ça va"}])"));
  EXPECT_EQ(two("panel")["greetings"], json::array());
  EXPECT_EQ(two("toast")["greetings"], json::array());
}

TEST_F(GtkBridge, ChannelBytesArriveInOrder) {
  ASSERT_TRUE(run_->channel.has_value());
  // The channel was opened by the overlay, and all 40 messages arrive there in the order they were
  // sent.
  EXPECT_EQ(run_->channel->window, "overlay");
  json expected = json::array();
  for (int i = 0; i < 40; ++i) expected.push_back({i, 'x'});
  EXPECT_EQ(two("overlay")["channelMessages"], expected);
}

TEST_F(GtkBridge, ANavigationAwayStaysPut) { EXPECT_EQ(two("panel")["stayed"], true); }

}  // namespace
