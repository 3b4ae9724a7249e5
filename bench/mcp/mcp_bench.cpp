// Per-call latency and peak memory of harlowmere-mcp's tools through the real
// stdin/stdout loop at 100, 1,000 and 3,000 meetings, then the same search
// in the Python reference and SQLite FTS5, with the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kSeed = 7;
const std::vector<int> kSizes = {100, 1000, 3000};
const std::vector<std::string> kQueries = {"budget roadmap",
                                           "customer feedback on the release",
                                           "Straße café",
                                           "outage incident latency",
                                           "who owns the migration decision",
                                           "hiring plan quarter",
                                           "東京 会議",
                                           "security audit compliance"};

// Runs a command to its end; its output goes to `output` when given.
int run_command(std::vector<std::string> args, std::string* output = nullptr) {
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      output->append(buffer, n);
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// harlowmere-mcp as a child process, one request line in, one reply line out.
class McpChild {
 public:
  explicit McpChild(const std::string& folder) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {HARLOWMERE_MCP_PATH, "--folder", folder};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("could not start harlowmere-mcp");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~McpChild() {
    ::close(to_child_);
    ::close(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  std::string call(const std::string& line) {
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(to_child_, line.data() + written, line.size() - written);
      if (n <= 0) throw std::runtime_error("write");
      written += static_cast<std::size_t>(n);
    }
    while (true) {
      const auto end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string reply = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return reply;
      }
      char buffer[65536];
      const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("read");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Peak resident memory of the server so far, in MiB.
  double peak_rss_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

std::string tool_call(const std::string& name, nlohmann::json arguments) {
  return nlohmann::json{{"id", 1},
                        {"jsonrpc", "2.0"},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", std::move(arguments)}}}}
             .dump() +
         "\n";
}

struct Library {
  std::filesystem::path folder;
  std::string first_id;
};

std::map<int, Library>& libraries() {
  static std::map<int, Library> libs;
  return libs;
}

std::map<std::string, double>& medians() {  // "tool/N" -> seconds
  static std::map<std::string, double> m;
  return m;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void bench_tool(benchmark::State& state, std::string tool, int size) {
  const Library& lib = libraries().at(size);
  McpChild server(lib.folder.string());
  std::vector<double> seconds;
  std::size_t i = 0;
  for (auto _ : state) {
    nlohmann::json args = nlohmann::json::object();
    if (tool == "search_meetings") args["query"] = kQueries[i++ % kQueries.size()];
    if (tool == "get_transcript" || tool == "get_summary") args["id"] = lib.first_id;
    const std::string request = tool_call(tool, args);
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = server.call(request);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(reply);
    state.SetIterationTime(took.count());
    seconds.push_back(took.count());
  }
  const double median = percentile(seconds, 0.5);
  medians()[tool + "/" + std::to_string(size)] = median;
  state.counters["median_ms"] = median * 1e3;
  state.counters["p95_ms"] = percentile(seconds, 0.95) * 1e3;
  state.counters["peak_rss_MiB"] = server.peak_rss_mib();
}

void make_libraries(const std::filesystem::path& root) {
  for (int size : kSizes) {
    Library lib;
    lib.folder = root / ("library-" + std::to_string(size));
    if (run_command({"/usr/bin/python3",
                     std::string(HARLOWMERE_SOURCE_DIR) + "/tests/mcp/synthetic_library.py",
                     lib.folder.string(), std::to_string(size), std::to_string(kSeed)}) != 0) {
      throw std::runtime_error("could not generate the library");
    }
    McpChild server(lib.folder.string());
    const auto reply =
        nlohmann::json::parse(server.call(tool_call("list_meetings", {{"limit", 1}})));
    const std::string text = reply["result"]["content"][0]["text"];
    lib.first_id = text.substr(0, text.find(" | "));
    libraries()[size] = lib;
  }
}

void compare_with_references() {
  std::printf("\n%-8s %14s %16s %10s %14s %16s\n", "meetings", "ours median", "python median",
              "ratio", "fts5 build", "fts5 query");
  for (int size : {100, 1000}) {
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(HARLOWMERE_SOURCE_DIR) + "/bench/mcp/reference_timing.py",
        libraries().at(size).folder.string(), size <= 100 ? "8" : "4"};
    args.insert(args.end(), kQueries.begin(), kQueries.end());
    std::string output;
    if (run_command(args, &output) != 0) {
      std::printf("%-8d the reference timing failed\n", size);
      continue;
    }
    const auto ref = nlohmann::json::parse(output);
    const double ours = medians()["search_meetings/" + std::to_string(size)];
    const double python = ref["reference_median_s"];
    std::printf("%-8d %11.2f ms %13.2f ms %9.1fx %11.2f ms %13.3f ms\n", size, ours * 1e3,
                python * 1e3, python / ours, ref["fts5_build_s"].get<double>() * 1e3,
                ref["fts5_query_median_s"].get<double>() * 1e3);
  }
  const double at_1000 = medians()["search_meetings/1000"];
  std::printf("\nsearch_meetings growth: 100 -> 1000: %.1fx, 1000 -> 3000: %.1fx\n",
              at_1000 / medians()["search_meetings/100"],
              medians()["search_meetings/3000"] / at_1000);
  std::printf("target at 1000 meetings: under 1 s per call: %s\n",
              at_1000 < 1.0 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern =
      (std::filesystem::temp_directory_path() / "harlowmere-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  int status = 0;
  try {
    make_libraries(root);
    for (const char* tool : {"list_meetings", "search_meetings", "get_transcript", "get_summary"}) {
      for (int size : kSizes) {
        benchmark::RegisterBenchmark((std::string(tool) + "/" + std::to_string(size)).c_str(),
                                     bench_tool, std::string(tool), size)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(size >= 3000 ? 10 : 20);
      }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_with_references();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The benchmark stopped: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
