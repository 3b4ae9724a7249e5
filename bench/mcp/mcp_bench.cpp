// Per-call latency and peak memory of harlowmere-mcp's tools through the real
// stdin/stdout loop at 100, 1,000, 3,000 and 10,000 meetings, then the same
// search in the Python reference and SQLite FTS5, with the ratios and the
// goals. With MCP_BENCH_BEFORE=PATH it also times another harlowmere-mcp
// (an earlier build) on the same libraries in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kSeed = 7;
const std::vector<int> kSizes = {100, 1000, 3000, 10000};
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
  McpChild(const std::string& program, const std::string& folder) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {program, "--folder", folder};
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
  double file_mib = 0;  // the meeting files' size
};

// The program timed as "ours", and the one timed as "before" (may be empty).
const std::string& ours_path() {
  static const std::string path = HARLOWMERE_MCP_PATH;
  return path;
}
const std::string& before_path() {
  static const std::string path = [] {
    const char* value = std::getenv("MCP_BENCH_BEFORE");
    return std::string(value != nullptr ? value : "");
  }();
  return path;
}

struct Figures {
  double first_ms = 0, median_ms = 0, p95_ms = 0, peak_rss_mib = 0;
};

std::map<int, Library>& libraries() {
  static std::map<int, Library> libs;
  return libs;
}

std::map<std::string, Figures>& figures() {  // "[before:]tool/N"
  static std::map<std::string, Figures> m;
  return m;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Each benchmark starts its own server: the first call reads the whole
// folder and is reported apart; the iterations after it are the steady state.
void bench_tool(benchmark::State& state, std::string program, std::string label, std::string tool,
                int size) {
  const Library& lib = libraries().at(size);
  McpChild server(program, lib.folder.string());
  std::size_t i = 0;
  const auto timed_call = [&] {
    nlohmann::json args = nlohmann::json::object();
    if (tool == "search_meetings") args["query"] = kQueries[i++ % kQueries.size()];
    if (tool == "get_transcript" || tool == "get_summary") args["id"] = lib.first_id;
    const std::string request = tool_call(tool, args);
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = server.call(request);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(reply);
    return took.count();
  };
  const double first = timed_call();
  std::vector<double> seconds;
  for (auto _ : state) {
    const double took = timed_call();
    state.SetIterationTime(took);
    seconds.push_back(took);
  }
  Figures& f = figures()[label + tool + "/" + std::to_string(size)];
  f.first_ms = first * 1e3;
  f.median_ms = percentile(seconds, 0.5) * 1e3;
  f.p95_ms = percentile(seconds, 0.95) * 1e3;
  f.peak_rss_mib = server.peak_rss_mib();
  state.counters["first_ms"] = f.first_ms;
  state.counters["median_ms"] = f.median_ms;
  state.counters["p95_ms"] = f.p95_ms;
  state.counters["peak_rss_MiB"] = f.peak_rss_mib;
}

// The bytes of every file in the library folder.
double candidate_file_mib(const std::filesystem::path& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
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
    lib.file_mib = candidate_file_mib(lib.folder);
    McpChild server(ours_path(), lib.folder.string());
    const auto reply =
        nlohmann::json::parse(server.call(tool_call("list_meetings", {{"limit", 1}})));
    const std::string text = reply["result"]["content"][0]["text"];
    lib.first_id = text.substr(0, text.find(" | "));
    libraries()[size] = lib;
  }
}

void compare_with_references() {
  std::printf("\n%-8s %9s %11s %12s %11s %12s %10s %9s\n", "meetings", "files", "list first",
              "list median", "search first", "search median", "peak RSS", "RSS/files");
  for (int size : kSizes) {
    for (const std::string label : {"before:", ""}) {
      const auto list = figures().find(label + "list_meetings/" + std::to_string(size));
      const auto search = figures().find(label + "search_meetings/" + std::to_string(size));
      if (list == figures().end() || search == figures().end()) continue;
      const double rss = std::max(list->second.peak_rss_mib, search->second.peak_rss_mib);
      const double files = libraries().at(size).file_mib;
      std::printf("%-8s %6.1f MiB %8.1f ms %9.2f ms %8.1f ms %10.2f ms %6.1f MiB %8.2fx\n",
                  (std::to_string(size) + (label.empty() ? "" : " b")).c_str(), files,
                  list->second.first_ms, list->second.median_ms, search->second.first_ms,
                  search->second.median_ms, rss, rss / files);
    }
  }
  std::printf("(b: the program in MCP_BENCH_BEFORE)\n");

  std::printf("\n%-8s %14s %16s %10s %14s %16s\n", "meetings", "ours median", "python median",
              "ratio", "fts5 build", "fts5 query");
  double ratio_1000 = 0;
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
    const double ours = figures()["search_meetings/" + std::to_string(size)].median_ms / 1e3;
    const double python = ref["reference_median_s"];
    if (size == 1000) ratio_1000 = python / ours;
    std::printf("%-8d %11.2f ms %13.2f ms %9.1fx %11.2f ms %13.3f ms\n", size, ours * 1e3,
                python * 1e3, python / ours, ref["fts5_build_s"].get<double>() * 1e3,
                ref["fts5_query_median_s"].get<double>() * 1e3);
  }

  const auto median = [](const std::string& key) { return figures()[key].median_ms; };
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  // Memory per 1,000 meetings: the growth from 1,000 to 10,000 meetings
  // against the growth of the files, so the process's fixed part does not count.
  const auto rss = [](int size) {
    return std::max(figures()["list_meetings/" + std::to_string(size)].peak_rss_mib,
                    figures()["search_meetings/" + std::to_string(size)].peak_rss_mib);
  };
  const double rss_per_1000 = (rss(10000) - rss(1000)) / 9.0;
  const double files_per_1000 =
      (libraries().at(10000).file_mib - libraries().at(1000).file_mib) / 9.0;
  std::printf("\ngoals:\n");
  std::printf("  search_meetings at 1,000 under 10 ms: %.2f ms, %s\n",
              median("search_meetings/1000"), verdict(median("search_meetings/1000") < 10));
  std::printf("  list_meetings at 1,000 under 5 ms: %.2f ms, %s\n", median("list_meetings/1000"),
              verdict(median("list_meetings/1000") < 5));
  std::printf("  search_meetings at 10,000 under 100 ms: %.2f ms, %s\n",
              median("search_meetings/10000"), verdict(median("search_meetings/10000") < 100));
  std::printf("  at least 100 times the Python reference at 1,000: %.0fx, %s\n", ratio_1000,
              verdict(ratio_1000 >= 100));
  std::printf(
      "  peak RSS per 1,000 meetings under 2.5 times their files: %.1f MiB for %.1f MiB "
      "(%.2fx), %s\n",
      rss_per_1000, files_per_1000, rss_per_1000 / files_per_1000,
      verdict(rss_per_1000 < 2.5 * files_per_1000));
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
        const std::string name = std::string(tool) + "/" + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), bench_tool, ours_path(), std::string(),
                                     std::string(tool), size)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(size >= 3000 ? 20 : 40);
        const bool compared = std::string_view(tool) == "list_meetings" ||
                              std::string_view(tool) == "search_meetings";
        if (!before_path().empty() && compared) {
          benchmark::RegisterBenchmark(("before:" + name).c_str(), bench_tool, before_path(),
                                       std::string("before:"), std::string(tool), size)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond)
              ->Iterations(size >= 3000 ? 5 : 10);
        }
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
