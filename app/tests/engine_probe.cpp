// engine-probe: a test driver of the engines' install workers and self-tests.
// Prints one JSON object per line. Only for tests and scripts (tests/README.md).
//
//   engine-probe selftest KIND --data DIR --port N [--engine NAME] [--ready-wait S]
//   engine-probe ollama --port N
//   engine-probe sources
//   engine-probe install KIND --data DIR --archive-url URL --archive-sha256 HEX
//                [--engines a,b] [--port N] [--twice] [--hold S]
//
// sources prints the tool archives this build installs from, as the
// application takes them: {"node":{"sha256","url"},"uv":{"sha256","url"}}.
// --hold S keeps a service the install started for S seconds, or until
// standard input closes.
// --ready-wait S lets a self-test wait up to S seconds for an engine it
// started to become ready, where the application waits its engine's own count
// of checks: a machine busy with other work may load the engine more slowly.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services_config.h"
#include "install/install_worker.h"
#include "install/uv_download.h"
#include "process/engine_rows.h"
#include "selftest/selftest_commands.h"
#include "voz/voz_service.h"

namespace {

using namespace harlowmere;
using nlohmann::json;

int usage() {
  std::fprintf(stderr,
               "usage: engine-probe selftest KIND --data DIR --port N [--engine NAME] "
               "[--ready-wait S]\n"
               "       engine-probe ollama --port N\n"
               "       engine-probe sources\n"
               "       engine-probe install KIND --data DIR --archive-url URL "
               "--archive-sha256 HEX [--engines a,b] [--port N] [--twice] [--hold S]\n");
  return 2;
}

std::mutex out_mutex;

void print(const json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

struct Options {
  std::map<std::string, std::string> values;
  bool twice = false;

  std::optional<std::string> get(const std::string& key) const {
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
};

std::optional<Options> parse(int argc, char** argv, int from) {
  Options options;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--twice") {
      options.twice = true;
    } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
      options.values[arg.substr(2)] = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size() && !text.empty()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

engine::EngineInputs inputs_for(const std::string& data) {
  engine::EngineInputs inputs;
  inputs.glossary_file = std::filesystem::path(data) / "glossary.json";
  inputs.allowed_origins = core::default_services_config().allowed_origins;
  return inputs;
}

int selftest(engine::EngineKind kind, const Options& options) {
  auto data = options.get("data");
  auto port = options.get("port");
  if (!data || !port) return usage();
  engine::EngineHandle handle =
      engine::make_engine_handle(kind, *data, static_cast<std::uint16_t>(std::atoi(port->c_str())),
                                 base::Environment::process());
  engine::SelftestOptions selftest_options;
  if (auto wait = options.get("ready-wait")) {
    const auto pause = std::chrono::duration<double>(selftest_options.ready_pause).count();
    selftest_options.ready_checks =
        static_cast<unsigned>(std::ceil(std::atof(wait->c_str()) / pause));
  }
  auto result = engine::run_selftest_command(handle, inputs_for(*data),
                                             options.get("engine").value_or(""), selftest_options);
  if (!result) {
    print(json{{"failed", result.error()}});
  } else {
    print(engine::to_json(result.value()));
  }
  return 0;
}

int install(engine::EngineKind kind, const Options& options) {
  auto data = options.get("data");
  auto url = options.get("archive-url");
  auto sha = options.get("archive-sha256");
  if (!data || !url || !sha) return usage();
  const auto& row_info = engine::engine_row(kind);
  const auto port = static_cast<std::uint16_t>(
      options.get("port") ? std::atoi(options.get("port")->c_str()) : row_info.port);
  engine::EngineHandle handle =
      engine::make_engine_handle(kind, *data, port, base::Environment::process());
  engine::EngineInputs inputs = inputs_for(*data);
  inputs.archive_url = *url;
  inputs.archive_sha256 = *sha;
  inputs.engines = split_commas(options.get("engines").value_or(""));

  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  auto hooks = engine::default_worker_hooks([&](const std::string& event, const json& payload) {
    print(json{{"event", event}, {"payload", payload}});
    if (!payload.value("running", true)) {
      std::lock_guard lock(mutex);
      ended = true;
      ended_cv.notify_all();
    }
  });
  // Every worker's thread is joined before the probe returns, as quitting
  // does in the program: a worker still ending while the process exits frees
  // its TLS library state after the library's own exit handler has.
  struct JoinWorkers {
    ~JoinWorkers() { engine::join_install_workers(std::chrono::minutes(10)); }
  } join_workers;
  auto start = [&]() -> base::Status {
    return engine::start_install(engine::install_row(handle, inputs), hooks);
  };
  if (auto started = start(); !started) {
    print(json{{"failed", started.error()}});
    return 0;
  }
  if (options.twice) {
    auto again = start();
    print(again ? json{{"started", true}} : json{{"refused", again.error()}});
  }
  {
    std::unique_lock lock(mutex);
    ended_cv.wait(lock, [&] { return ended; });
  }
  if (auto hold = options.get("hold")) {
    // A test that has seen what it needs closes our standard input to end
    // the hold early, so the service is stopped by us and not orphaned.
    auto input_closed = std::make_shared<std::atomic<bool>>(false);
    std::thread([input_closed, &mutex, &ended_cv] {
      char buffer[256];
      while (::read(0, buffer, sizeof buffer) > 0) {
      }
      std::lock_guard lock(mutex);
      input_closed->store(true);
      ended_cv.notify_all();
    }).detach();
    std::unique_lock lock(mutex);
    ended_cv.wait_for(lock, std::chrono::duration<double>(std::atof(hold->c_str())),
                      [&] { return input_closed->load(); });
  }
  // The handle's process goes with it: a service it started is stopped.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "sources" && argc == 2) {
    const engine::UvSource uv = engine::default_uv_source();
    const engine::NodeSource node = engine::default_node_source();
    print(json{{"uv", {{"url", uv.url}, {"sha256", uv.sha256}}},
               {"node", {{"url", node.url}, {"sha256", node.sha256}}}});
    return 0;
  }
  if (command == "ollama") {
    auto options = parse(argc, argv, 2);
    if (!options || !options->get("port")) return usage();
    print(engine::ollama_check("http://127.0.0.1:" + *options->get("port")));
    return 0;
  }
  if (argc < 3) return usage();
  auto kind = engine::engine_kind(argv[2]);
  auto options = parse(argc, argv, 3);
  if (!kind || !options) return usage();
  if (command == "selftest") return selftest(*kind, *options);
  if (command == "install") return install(*kind, *options);
  return usage();
}
