// Per-call latency and peak memory of harlowmere-mcp's tools through the real
// stdin/stdout loop at 1,000, 10,000 and 50,000 meetings, and of the search
// that follows a change of one file (added, edited, renamed, removed), then the same
// searches in SQLite FTS5 (and at 1,000 the Python reference), side by side
// with the goals; then churn (a burst of 40 changed files, one meeting
// rewritten 500 times, a library copied just before the first call), one
// 60 MiB meeting and one 200 MB input line. With
// MCP_BENCH_BEFORE=PATH it also times another harlowmere-mcp (an earlier
// build) on the same libraries in the same run; with
// MCP_BENCH_LIBRARIES=FOLDER the generated libraries are kept there and
// used again by the next run; with MCP_BENCH_CHURN_ONLY=1 only the churn
// cases run.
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
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The seed passed to the library generator along with each size.
constexpr int kSeed = 7;
// Meeting counts of the generated libraries. search_goal and several iteration counts below are
// written for exactly these three values, and search_goal.at throws for any other.
const std::vector<int> kSizes = {1000, 10000, 50000};
// Searches cycle through these in order, so steady figures mix short, long, accented and non-Latin
// queries. The same list goes to the reference script.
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
  // Returns the command's exit code, or -1 when the pipe or spawn fails or the command doesn't
  // exit normally. posix_spawn searches no PATH, so args[0] must be a full path such as
  // /usr/bin/python3.
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    // dup2 onto descriptor 1 clears close-on-exec there, so the pipe's write end reaches the child
    // only as its stdout.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end first, so read returns 0 once the child exits. All
  // output is read before waitpid, so a child that fills the pipe isn't left blocked.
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
  // Wires the server's stdin to `in` and its stdout to `out`, then closes the child's ends here.
  // That way each side sees end of stream when the other closes.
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
  // Closing to_child_ gives the server end of input, and waitpid then reaps it. Destruction blocks
  // until the server exits.
  ~McpChild() {
    ::close(to_child_);
    ::close(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  // Sends one request, which must already end in a newline, and returns the next reply line
  // without its newline. Bytes read past that newline stay in pending_ for the next call. End of
  // stream or a read error throws.
  std::string call(const std::string& line) {
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(to_child_, line.data() + written, line.size() - written);
      // main ignores SIGPIPE, so writing to a server that has exited fails here instead of killing
      // the benchmark.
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
  double peak_rss_mib() const { return status_mib("VmHWM:"); }
  // Resident memory of the server now, in MiB.
  double rss_mib() const { return status_mib("VmRSS:"); }

 private:
  // Reads the /proc status line for `key`, whose value is in kB: "VmHWM:   20480 kB" gives 20.0,
  // with stod skipping the spaces and stopping before the unit. Returns 0 if the file or the key
  // isn't found.
  double status_mib(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  // Output already received past the last returned line.
  std::string pending_;
};

// Builds a JSON-RPC tools/call request ending in a newline, since the server reads one request per
// line. The id is always 1, and calls never overlap, because each waits for its reply.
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
  // The first id list_meetings gives. It is used both as a file name in folder and as the id
  // argument of transcript and summary calls.
  std::string first_id;
  double file_mib = 0;  // the meeting files' size
};

// The changes made between two searches, one file each, in this order, so
// that the library is as it was after every fourth.
const std::vector<std::string> kChanges = {"added", "edited", "renamed", "removed"};
constexpr const char* kChangedName = "bench-changed.json";
constexpr const char* kRenamedName = "bench-renamed.json";

// The program timed as "ours", and the one timed as "before" (may be empty).
const std::string& ours_path() {
  // A path fixed when the benchmark is built.
  static const std::string path = HARLOWMERE_MCP_PATH;
  return path;
}
const std::string& before_path() {
  // Read once. It is empty when MCP_BENCH_BEFORE isn't set, which registers no before: benchmark.
  static const std::string path = [] {
    const char* value = std::getenv("MCP_BENCH_BEFORE");
    return std::string(value != nullptr ? value : "");
  }();
  return path;
}

struct Figures {
  // Times are in ms: first_ms is the call that reads the whole folder, and median and p95 come
  // from the timed iterations. Peak memory comes from VmHWM, in MiB.
  double first_ms = 0, median_ms = 0, p95_ms = 0, peak_rss_mib = 0;
};

// Filled by make_libraries and keyed by meeting count. Benchmarks look sizes up with at(), which
// throws for a size not made.
std::map<int, Library>& libraries() {
  static std::map<int, Library> libs;
  return libs;
}

std::map<std::string, Figures>& figures() {  // "[before:]tool/N"
  // Written by the benchmarks and read afterwards. Lookups with [] create a zeroed entry, so a
  // figure never measured prints as 0.
  static std::map<std::string, Figures> m;
  return m;
}

// Nearest rank on the sorted copy. For 20 values at p 0.95, the index is 0.95 × 19 + 0.5 = 18.55,
// which truncates to 18, the 19th smallest. For 40 values at 0.5, the index is 20.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Each benchmark starts its own server: the first call reads the whole
// folder and is reported apart; the iterations after it are the steady state.
void bench_tool(benchmark::State& state, std::string program, std::string label, std::string tool,
                int size) {
  // at() throws if make_libraries didn't make this size.
  const Library& lib = libraries().at(size);
  McpChild server(program, lib.folder.string());
  std::size_t i = 0;
  // The request is built outside the timed span, so only the round trip through the pipes is
  // measured.
  const auto timed_call = [&] {
    nlohmann::json args = nlohmann::json::object();
    // A search rotates the queries, transcript and summary ask for first_id, and any other tool
    // sends an empty object.
    if (tool == "search_meetings") args["query"] = kQueries[i++ % kQueries.size()];
    if (tool == "get_transcript" || tool == "get_summary") args["id"] = lib.first_id;
    const std::string request = tool_call(tool, args);
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = server.call(request);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(reply);
    return took.count();
  };
  // The first call is timed apart, outside the state loop, because it reads the whole folder.
  const double first = timed_call();
  std::vector<double> seconds;
  for (auto _ : state) {
    const double took = timed_call();
    // With UseManualTime, the benchmark library reports this round trip rather than the time of
    // the loop around it.
    state.SetIterationTime(took);
    seconds.push_back(took);
  }
  // The key is label plus tool and size, e.g. "before:search_meetings/10000".
  Figures& f = figures()[label + tool + "/" + std::to_string(size)];
  f.first_ms = first * 1e3;
  f.median_ms = percentile(seconds, 0.5) * 1e3;
  f.p95_ms = percentile(seconds, 0.95) * 1e3;
  // Peak over the server's whole life, including the first call.
  f.peak_rss_mib = server.peak_rss_mib();
  state.counters["first_ms"] = f.first_ms;
  state.counters["median_ms"] = f.median_ms;
  state.counters["p95_ms"] = f.p95_ms;
  state.counters["peak_rss_MiB"] = f.peak_rss_mib;
}

// Makes change `kind` to the library: a copy of its newest meeting added,
// that copy written again with one bubble more, renamed, then removed.
void change_one_file(const Library& lib, const std::string& kind, int round) {
  const std::filesystem::path changed = lib.folder / kChangedName;
  const std::filesystem::path renamed = lib.folder / kRenamedName;
  // Each kind needs what the one before left: edited reads the changed file, renamed moves it, and
  // removed deletes the renamed one. Called out of order, the parse, rename or read fails with an
  // exception.
  if (kind == "added") {
    std::filesystem::copy_file(lib.folder / lib.first_id, changed,
                               std::filesystem::copy_options::overwrite_existing);
  } else if (kind == "edited") {
    std::ifstream in(changed);
    nlohmann::json doc = nlohmann::json::parse(in);
    in.close();
    // One more entry, carrying the round in its text, so each edit changes the content.
    doc["entries"].push_back({{"name", "Ann"}, {"text", "edited " + std::to_string(round)}});
    std::ofstream(changed, std::ios::trunc) << doc.dump();
  } else if (kind == "renamed") {
    std::filesystem::rename(changed, renamed);
  } else {
    std::filesystem::remove(renamed);
  }
}

// One server: the first call reads the whole folder; then each iteration
// changes one file and times the search after it, to be set beside the
// steady search of the same run. The changed file is younger than the 3 s
// in which a file is read again on every call, so the call after it reads
// that one file, as a change's first call does. The copy is the newest
// meeting's, so it goes at the front of the library: the most to move.
void bench_after_change(benchmark::State& state, std::string program, std::string label, int size) {
  const Library& lib = libraries().at(size);
  // Leftovers of an interrupted run are removed, so the first change is an add to the plain
  // library.
  std::filesystem::remove(lib.folder / kChangedName);
  std::filesystem::remove(lib.folder / kRenamedName);
  McpChild server(program, lib.folder.string());
  std::size_t query = 0;
  const auto timed_search = [&] {
    const std::string request =
        tool_call("search_meetings", {{"query", kQueries[query++ % kQueries.size()]}});
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = server.call(request);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(reply);
    return took.count();
  };
  const double first = timed_search();
  std::map<std::string, std::vector<double>> seconds;  // by change
  std::vector<double> all;
  int round = 0;
  for (auto _ : state) {
    // The kinds go added, edited, renamed, removed, then added again; round 5, for example, is
    // edited.
    const std::string& kind = kChanges[static_cast<std::size_t>(round) % kChanges.size()];
    change_one_file(lib, kind, round++);
    const double took = timed_search();
    state.SetIterationTime(took);
    seconds[kind].push_back(took);
    all.push_back(took);
  }
  // Left as found, whatever number of iterations ran.
  std::filesystem::remove(lib.folder / kChangedName);
  std::filesystem::remove(lib.folder / kRenamedName);
  // Per-kind figures go under after_change_<kind>, beside this overall key.
  const std::string key = label + "after_change/" + std::to_string(size);
  Figures& f = figures()[key];
  f.first_ms = first * 1e3;
  f.median_ms = percentile(all, 0.5) * 1e3;
  f.p95_ms = percentile(all, 0.95) * 1e3;
  f.peak_rss_mib = server.peak_rss_mib();
  state.counters["median_ms"] = f.median_ms;
  state.counters["p95_ms"] = f.p95_ms;
  // Per kind, only the median and p95 are kept, and first_ms stays 0 there.
  for (const auto& [kind, values] : seconds) {
    Figures& k = figures()[label + "after_change_" + kind + "/" + std::to_string(size)];
    k.median_ms = percentile(values, 0.5) * 1e3;
    k.p95_ms = percentile(values, 0.95) * 1e3;
    state.counters[kind + "_ms"] = k.median_ms;
  }
}

// The bytes of every file in the library folder.
double candidate_file_mib(const std::filesystem::path& folder) {
  // Counts every regular file under folder, the done marker and noise files included, not only
  // meetings.
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Makes or reuses each library, records its file size, then asks the server for each library's
// first id.
void make_libraries(const std::filesystem::path& root) {
  const char* kept = std::getenv("MCP_BENCH_LIBRARIES");
  // With MCP_BENCH_LIBRARIES set, the libraries live outside root, so the cleanup at the end of
  // main leaves them for the next run.
  const std::filesystem::path where = kept != nullptr ? std::filesystem::path(kept) : root;
  bool generated = false;
  for (int size : kSizes) {
    Library lib;
    lib.folder = where / ("library-" + std::to_string(size));
    // A library without its done marker is removed and generated again.
    if (!std::filesystem::exists(lib.folder / "done")) {
      std::filesystem::remove_all(lib.folder);
      if (run_command({"/usr/bin/python3",
                       std::string(HARLOWMERE_SOURCE_DIR) + "/tests/mcp/synthetic_library.py",
                       lib.folder.string(), std::to_string(size), std::to_string(kSeed)}) != 0) {
        throw std::runtime_error("could not generate the library");
      }
      // The marker is written only after the generator succeeds, so a half-made library is thrown
      // away next time.
      std::ofstream(lib.folder / "done") << "";
      generated = true;
    }
    lib.file_mib = candidate_file_mib(lib.folder);
    libraries()[size] = lib;
  }
  // Files changed within the last seconds are read again on every call.
  if (generated) std::this_thread::sleep_for(std::chrono::seconds(4));
  for (int size : kSizes) {
    Library& lib = libraries()[size];
    // Asks our server for one meeting to learn its id: the text up to the first " | ", or the
    // whole text if there is none.
    McpChild server(ours_path(), lib.folder.string());
    const auto reply =
        nlohmann::json::parse(server.call(tool_call("list_meetings", {{"limit", 1}})));
    const std::string text = reply["result"]["content"][0]["text"];
    lib.first_id = text.substr(0, text.find(" | "));
  }
}

struct Reference {
  double python_ms = 0, fts_build_s = 0, fts_median_ms = 0, fts_p95_ms = 0;
};

// Returns all zeros when the script fails. Its fourth argument is 4 up to 1,000 meetings and 0
// beyond; the Python figure is printed only at 1,000.
Reference time_references(int size) {
  std::vector<std::string> args = {
      "/usr/bin/python3", std::string(HARLOWMERE_SOURCE_DIR) + "/bench/mcp/reference_timing.py",
      libraries().at(size).folder.string(), size <= 1000 ? "4" : "0", "40"};
  args.insert(args.end(), kQueries.begin(), kQueries.end());
  std::string output;
  Reference ref;
  if (run_command(args, &output) != 0) return ref;
  // Output that isn't JSON throws, and main's catch ends the run.
  const auto json = nlohmann::json::parse(output);
  ref.python_ms = json["reference_median_s"].get<double>() * 1e3;
  ref.fts_build_s = json["fts5_build_s"];
  ref.fts_median_ms = json["fts5_query_median_s"].get<double>() * 1e3;
  ref.fts_p95_ms = json["fts5_query_p95_s"].get<double>() * 1e3;
  return ref;
}

std::map<int, Reference>& references() {
  static std::map<int, Reference> refs;
  return refs;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// Times the references for every size, prints the three tables, then a met or NOT met verdict for
// each goal.
void compare_with_references() {
  const auto key = [](const std::string& tool, int size) {
    return tool + "/" + std::to_string(size);
  };
  // A size's peak memory is the larger of the list and search servers' peaks.
  const auto peak = [&](const std::string& label, int size) {
    return std::max(figures()[label + key("list_meetings", size)].peak_rss_mib,
                    figures()[label + key("search_meetings", size)].peak_rss_mib);
  };
  std::map<int, Reference>& refs = references();
  // Each size's references are timed here, and fts_ms reuses them during churn.
  for (int size : kSizes) refs[size] = time_references(size);

  std::printf("\nSearch, ours beside FTS5 over the same passages and queries (median / p95):\n");
  std::printf("%-8s %18s %18s %10s %9s\n", "meetings", "ours", "FTS5 (warm)", "FTS5/ours", "goal");
  // Search goals in ms: 1 at 1,000 meetings, 10 at 10,000 and 50 at 50,000.
  const std::map<int, double> search_goal = {{1000, 1}, {10000, 10}, {50000, 50}};
  for (int size : kSizes) {
    const Figures& ours = figures()[key("search_meetings", size)];
    const Reference& ref = refs[size];
    // FTS5/ours above 1 means ours is faster: 4.00 ms against 1.00 ms prints 4.0x.
    std::printf("%-8d %8.2f / %5.2f ms %8.2f / %5.2f ms %9.1fx %6.0f ms\n", size, ours.median_ms,
                ours.p95_ms, ref.fts_median_ms, ref.fts_p95_ms, ref.fts_median_ms / ours.median_ms,
                search_goal.at(size));
  }

  std::printf(
      "\nThe search after one file changed, beside the steady search (median / p95; per change "
      "the median):\n");
  std::printf("%-10s %16s %16s %7s %8s %8s %8s %8s\n", "meetings", "steady", "after a change",
              "ratio", "added", "edited", "renamed", "removed");
  for (int size : kSizes) {
    // Ours first, then the before program marked " b". Rows without both figures are skipped, for
    // example with no MCP_BENCH_BEFORE or when a benchmark filter left them out.
    for (const std::string label : {"", "before:"}) {
      const auto after = figures().find(label + key("after_change", size));
      const auto steady = figures().find(label + key("search_meetings", size));
      if (after == figures().end() || steady == figures().end()) continue;
      std::printf("%-10s %6.2f / %5.2f ms %6.2f / %5.2f ms %6.2fx",
                  (std::to_string(size) + (label.empty() ? "" : " b")).c_str(),
                  steady->second.median_ms, steady->second.p95_ms, after->second.median_ms,
                  after->second.p95_ms, after->second.median_ms / steady->second.median_ms);
      for (const std::string& kind : kChanges) {
        std::printf(" %5.2f ms", figures()[label + key("after_change_" + kind, size)].median_ms);
      }
      std::printf("\n");
    }
  }

  std::printf("\n%-8s %9s %12s %11s %12s %13s %10s %9s\n", "meetings", "files", "list first",
              "list median", "search first", "search median", "peak RSS", "RSS/files");
  for (int size : kSizes) {
    // In this table the before row comes first, then ours.
    for (const std::string label : {"before:", ""}) {
      const auto list = figures().find(label + key("list_meetings", size));
      const auto search = figures().find(label + key("search_meetings", size));
      if (list == figures().end() || search == figures().end()) continue;
      const double files = libraries().at(size).file_mib;
      std::printf("%-8s %6.1f MiB %9.1f ms %8.2f ms %9.1f ms %10.2f ms %6.1f MiB %8.2fx\n",
                  (std::to_string(size) + (label.empty() ? "" : " b")).c_str(), files,
                  list->second.first_ms, list->second.median_ms, search->second.first_ms,
                  search->second.median_ms, peak(label, size), peak(label, size) / files);
    }
  }
  std::printf("(b: the program in MCP_BENCH_BEFORE)\n");
  std::printf("FTS5 index build (Python, once): ");
  for (int size : kSizes) std::printf("%d: %.1f s  ", size, refs[size].fts_build_s);
  // The Python call time divided by our median search at 1,000.
  std::printf("\nPython reference at 1,000 meetings: %.0f ms a call, %.0f times ours\n",
              refs[1000].python_ms,
              refs[1000].python_ms / figures()[key("search_meetings", 1000)].median_ms);

  const auto median = [&](const std::string& tool, int size) {
    return figures()[key(tool, size)].median_ms;
  };
  std::printf("\ngoals:\n");
  // The FTS5 goal asks for FTS5's median at least twice ours: 3 ms against 1.2 ms is met.
  for (int size : kSizes) {
    const double ours = median("search_meetings", size);
    const double fts = refs[size].fts_median_ms;
    std::printf(
        "  search at %d: %.2f ms, at most %.0f ms: %s; %.1f times faster than FTS5 "
        "(%.2f ms), at least 2: %s\n",
        size, ours, search_goal.at(size), verdict(ours <= search_goal.at(size)), fts / ours, fts,
        verdict(fts >= 2 * ours));
  }
  // Only at 10,000 and 50,000 does the search after a change carry a goal.
  for (int size : {10000, 50000}) {
    const double after = median("after_change", size);
    const double steady = median("search_meetings", size);
    std::printf(
        "  search after one file changed at %d: %.2f ms, at most twice the steady %.2f ms: %s\n",
        size, after, steady, verdict(after <= 2 * steady));
  }
  std::printf("  list at 1000: %.2f ms, at most 1 ms: %s\n", median("list_meetings", 1000),
              verdict(median("list_meetings", 1000) <= 1));
  // The first list call at 50,000 is the whole-folder read.
  const double first = figures()[key("list_meetings", 50000)].first_ms;
  std::printf("  first call at 50000: %.0f ms, at most 3000 ms: %s\n", first,
              verdict(first <= 3000));
  for (int size : kSizes) {
    // Our peak over the meeting bytes: 200 MiB for 100 MiB of files is 2.00x, which is met.
    const double ratio = peak("", size) / libraries().at(size).file_mib;
    std::printf("  peak RSS at %d: %.1f MiB for %.1f MiB of files, %.2fx, at most 2.5x: %s\n", size,
                peak("", size), libraries().at(size).file_mib, ratio, verdict(ratio <= 2.5));
  }
}

// Searches back to back on `server`, `count` of them or for `seconds`,
// whichever ends first; the time of each in ms.
std::vector<double> searches(McpChild& server, std::size_t count, double seconds) {
  // Stops after count calls, or when a call would start more than `seconds` after the first. The
  // last call may therefore end past the bound.
  std::vector<double> took;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(start - begin).count() > seconds) break;
    server.call(tool_call("search_meetings", {{"query", kQueries[i % kQueries.size()]}}));
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return took;
}

// Read in binary, so the bytes can be written back exactly.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Resident memory of a server that read `folder` once its files were old,
// after a few searches: what a settled library holds.
double settled_rss_mib(const std::filesystem::path& folder) {
  // Starts a fresh server; callers wait first so the files are old when it reads them.
  McpChild server(ours_path(), folder.string());
  searches(server, 10, 60);
  return server.rss_mib();
}

// Memory after churn: within 2.5 times the files, or, in a small library
// where the program's own few MiB weigh, within 10 % of a settled read.
constexpr const char* memory_goal = "goal within 2.5x the files or 10 % of settled";
// For example, 40 MiB of files allows 100 MiB. Failing that, rss 22 against settled 20 passes,
// since 22 ≤ 1.1 × 20.
bool memory_met(double rss, double settled, double files) {
  return rss <= 2.5 * files || rss <= 1.1 * settled;
}

// 40 files of the library written at once, each with one bubble more, then
// searches back to back for the next 3.5 s, in which each is still read
// again on every call.
void burst_of_changes(int size, double fts_ms) {
  const Library& lib = libraries().at(size);
  McpChild server(ours_path(), lib.folder.string());
  // The first search absorbs the whole-folder read, so the next 20 give the steady median and
  // worst.
  searches(server, 1, 60);
  const std::vector<double> steady_calls = searches(server, 20, 60);
  const double steady = percentile(steady_calls, 0.5);
  const double steady_worst = *std::max_element(steady_calls.begin(), steady_calls.end());
  // 40 meetings (the library holds noise files too), each with one bubble more.
  std::vector<std::pair<std::filesystem::path, std::string>> kept;
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(lib.folder)) {
    // Only .json files that parse as objects with an entries array count. Parsing with exceptions
    // off returns a discarded value instead of throwing.
    if (entry.path().extension() != ".json") continue;
    std::string bytes = read_bytes(entry.path());
    nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("entries") ||
        !doc["entries"].is_array()) {
      continue;
    }
    doc["entries"].push_back({{"name", "Ann"}, {"text", "a burst of changes"}});
    written.push_back(doc.dump());
    kept.emplace_back(entry.path(), std::move(bytes));
    // Stops at 40; a library with fewer such files gets fewer writes.
    if (kept.size() == 40) break;
  }
  // Every text is built first and written in one loop afterwards, so the 40 writes land together.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::ofstream(kept[i].first, std::ios::trunc) << written[i];
  }
  // 100000 is far more calls than fit, so the 3.5 s bound ends the loop.
  const std::vector<double> after = searches(server, 100000, 3.5);
  const double worst = *std::max_element(after.begin(), after.end());
  // For example, a steady median of 10 ms gives a goal of 20 ms, and 30 ms is capped at 50.
  const double goal = std::min(2 * steady, 50.0);
  std::printf(
      "  a burst of 40 files at %d: %zu calls in the next 3.5 s, the first %.2f ms, then median "
      "%.2f / p90 %.2f / worst %.2f ms; steady median %.2f / worst %.2f ms (FTS5 %.2f ms); goal "
      "every call within twice the steady median and 50 ms (%.1f ms): %s\n",
      size, after.size(), after.front(), percentile(after, 0.5), percentile(after, 0.9), worst,
      steady, steady_worst, fts_ms, goal, verdict(worst <= goal));
  // The original bytes go back, so later cases see the same meetings.
  for (const auto& [path, bytes] : kept) std::ofstream(path, std::ios::trunc) << bytes;
}

// One meeting written again and again, a bubble added each time, with a
// search after each: a recording saved as it goes.
void one_meeting_rewritten(int size, double fts_ms) {
  const Library& lib = libraries().at(size);
  const std::filesystem::path file = lib.folder / kChangedName;
  std::filesystem::remove(file);
  McpChild server(ours_path(), lib.folder.string());
  searches(server, 1, 60);
  // The first meeting's content, written under kChangedName, grows by one entry each round.
  nlohmann::json doc = nlohmann::json::parse(read_bytes(lib.folder / lib.first_id));
  std::vector<double> took;
  for (int round = 0; round < 500; ++round) {
    doc["entries"].push_back({{"name", "Ann"}, {"text", "saved " + std::to_string(round)}});
    std::ofstream(file, std::ios::trunc) << doc.dump();
    const std::vector<double> one = searches(server, 1, 60);
    took.push_back(one.front());
  }
  // Resident memory after the churn, taken while this server still runs.
  const double rss = server.rss_mib();
  // Waits so the rewritten file ages before the fresh server reads the library.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double settled = settled_rss_mib(lib.folder);
  // Measured before the changed file is removed, since both servers read it.
  const double files = candidate_file_mib(lib.folder);
  std::filesystem::remove(file);
  std::printf(
      "  one meeting rewritten 500 times at %d: search median %.2f / p95 %.2f ms (FTS5 %.2f ms); "
      "resident %.1f MiB, settled %.1f MiB (%+.1f %%), %.2fx the files; %s: %s\n",
      size, percentile(took, 0.5), percentile(took, 0.95), fts_ms, rss, settled,
      100 * (rss / settled - 1), rss / files, memory_goal,
      verdict(memory_met(rss, settled, files)));
}

// The library copied just before the first call: every file is then read
// while it may still change unseen, and again once old.
void copied_before_first_call(const std::filesystem::path& root, int size) {
  const Library& lib = libraries().at(size);
  const std::filesystem::path copy = root / ("copy-" + std::to_string(size));
  // A copy left by an earlier run is removed. Freshly copied files are all young when the first
  // call reads them.
  std::filesystem::remove_all(copy);
  std::filesystem::copy(lib.folder, copy, std::filesystem::copy_options::recursive);
  double rss = 0;
  double first = 0;
  {
    // This block ends the server before the settled one starts, so the two never run at once.
    McpChild server(ours_path(), copy.string());
    first = searches(server, 1, 60).front();
    searches(server, 3, 60);
    // After the wait the copied files are old, and the next searches read them again.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    searches(server, 10, 60);
    rss = server.rss_mib();
  }
  const double settled = settled_rss_mib(copy);
  const double files = candidate_file_mib(copy);
  std::filesystem::remove_all(copy);
  std::printf(
      "  a copy read at its first call at %d: first call %.0f ms; resident %.1f MiB, settled %.1f "
      "MiB (%+.1f %%), %.2fx the files; %s: %s\n",
      size, first, rss, settled, 100 * (rss / settled - 1), rss / files, memory_goal,
      verdict(memory_met(rss, settled, files)));
}

// FTS5's steady search at `size`, timed now unless this run already did.
double fts_ms(int size) {
  // A churn-only run times the reference here; a full run reuses compare_with_references' figures.
  if (!references().contains(size)) references()[size] = time_references(size);
  return references().at(size).fts_median_ms;
}

void churn(const std::filesystem::path& root) {
  std::printf("\nChurn (FTS5: its steady search over the same library):\n");
  burst_of_changes(50000, fts_ms(50000));
  burst_of_changes(10000, fts_ms(10000));
  one_meeting_rewritten(1000, fts_ms(1000));
  copied_before_first_call(root, 1000);
  copied_before_first_call(root, 10000);
}

// One meeting file of many one-word bubbles, under the file limit.
void large_meeting(const std::filesystem::path& root) {
  std::printf("\nOne large meeting (first list call, a search, peak and resident memory):\n");
  // Two folders, one of 1-letter and one of 2-letter words, each passed to the script.
  for (int letters : {1, 2}) {
    const std::filesystem::path folder = root / ("large-" + std::to_string(letters));
    if (run_command({"/usr/bin/python3",
                     std::string(HARLOWMERE_SOURCE_DIR) + "/bench/mcp/large_meeting.py",
                     folder.string(), std::to_string(letters)}) != 0) {
      throw std::runtime_error("could not write the large meeting");
    }
    // Waits so the new file is old by the server's first call.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double file_mib = candidate_file_mib(folder);
    McpChild server(ours_path(), folder.string());
    const auto timed = [&](const std::string& request) {
      const auto start = std::chrono::steady_clock::now();
      server.call(request);
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
          .count();
    };
    const double list_ms = timed(tool_call("list_meetings", nlohmann::json::object()));
    const double search_ms = timed(tool_call("search_meetings", {{"query", "large ab"}}));
    const double peak = server.peak_rss_mib();
    const double rss = server.rss_mib();
    // 160e6 bytes is about 152.6 MiB. The peak in MiB is turned back into bytes for the check.
    std::printf(
        "  %d-letter words, %.1f MiB: list %.0f ms, search %.0f ms, peak %.1f MiB "
        "(%.2fx), resident %.1f MiB (%.2fx); goal peak under 160 MB (%.1f MiB): %s\n",
        letters, file_mib, list_ms, search_ms, peak, peak / file_mib, rss, rss / file_mib,
        160e6 / 1048576.0, verdict(peak * 1048576.0 < 160e6));
  }
}

// A line far over the message bound, then a ping.
void oversized_line(const std::filesystem::path& root) {
  const std::filesystem::path folder = root / "empty";
  std::filesystem::create_directories(folder);
  McpChild server(ours_path(), folder.string());
  // A JSON string of 200,000,000 letters, 200,000,003 bytes with its quotes and newline.
  std::string line = "\"" + std::string(200'000'000, 'a') + "\"\n";
  // A refusal is recognised by the JSON-RPC code -32600 in the reply.
  const std::string refused = server.call(line);
  // Releases the 200 MB buffer in this process before going on.
  line.clear();
  line.shrink_to_fit();
  // The ping checks that the server still answers after the refusal.
  const std::string pong = server.call("{\"id\":7,\"method\":\"ping\"}\n");
  // The peak includes any memory the server used while taking the long line.
  const double peak = server.peak_rss_mib();
  std::printf("\nA 200 MB line: %s; then %s; server peak %.1f MiB, goal under 50 MB: %s\n",
              refused.find("-32600") != std::string::npos ? "refused" : "NOT refused",
              pong.find("\"result\"") != std::string::npos ? "answered" : "NOT answered", peak,
              verdict(peak * 1048576.0 < 50e6));
}

}  // namespace

// Makes the libraries, registers and runs the benchmarks, then prints the comparisons, churn,
// large-meeting and long-line cases. Returns 1 if anything throws.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern =
      (std::filesystem::temp_directory_path() / "harlowmere-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so root is a new folder unique to this run.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  int status = 0;
  try {
    // The libraries and their first ids must exist before any benchmark or churn case runs.
    make_libraries(root);
    // MCP_BENCH_CHURN_ONLY=1: the churn cases alone, a short run.
    if (const char* only = std::getenv("MCP_BENCH_CHURN_ONLY"); only != nullptr && *only == '1') {
      churn(root);
      std::filesystem::remove_all(root);
      return 0;
    }
    // list and search run at every size and are compared with the references; transcript and
    // summary run only at 1,000.
    for (const char* tool : {"list_meetings", "search_meetings", "get_transcript", "get_summary"}) {
      const bool compared =
          std::string_view(tool) == "list_meetings" || std::string_view(tool) == "search_meetings";
      for (int size : kSizes) {
        if (!compared && size != 1000) continue;
        const std::string name = std::string(tool) + "/" + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), bench_tool, ours_path(), std::string(),
                                     std::string(tool), size)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(size >= 50000 ? 20 : 40);
        // The before program gets fewer iterations: 5 from 10,000 meetings up, 10 below.
        if (!before_path().empty() && compared) {
          benchmark::RegisterBenchmark(("before:" + name).c_str(), bench_tool, before_path(),
                                       std::string("before:"), std::string(tool), size)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond)
              ->Iterations(size >= 10000 ? 5 : 10);
        }
        // Only search gets the after-change benchmarks.
        if (std::string_view(tool) != "search_meetings") continue;
        const std::string after = "search_after_change/" + std::to_string(size);
        benchmark::RegisterBenchmark(after.c_str(), bench_after_change, ours_path(), std::string(),
                                     size)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(40);
        if (!before_path().empty()) {
          benchmark::RegisterBenchmark(("before:" + after).c_str(), bench_after_change,
                                       before_path(), std::string("before:"), size)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond)
              ->Iterations(8);
        }
      }
    }
    // Initialize reads the benchmark flags after registration. A filter that leaves some
    // benchmarks out only leaves their figures empty.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_with_references();
    churn(root);
    large_meeting(root);
    oversized_line(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The benchmark stopped: %s\n", e.what());
    status = 1;
  }
  // The error_code form, so a failed cleanup doesn't throw after the run has ended.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
