/*
 * Tests the speech engine's installer and starter against fakes. FakeUvHost serves an archive
 * holding the fake uv. install() runs install_speech_engine with FAKE_UV_MODULES set and keeps
 * every progress report. The tests then compare what the install leaves behind with each
 * platform's expectations: the installed.json marker, the scripts, the pins, the environments, the
 * fake uv's calls.jsonl and huggingface/downloads.txt. Failure cases set a FAKE_* variable or
 * break the folder before a second install, and cancel_at drives the panel's row-and-worker path.
 * SpeechStart installs once per suite, starts the engine on a port pair, streams coded audio over
 * a WebSocket and queries both HTTP services.
 */
#include <sys/stat.h>
#include <cctype>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fake_download_server.h"
#include "install/download.h"
#include "install/install_worker.h"
#include "net/port_probe.h"
#include "policy/services_access.h"
#include "process/engine_rows.h"
#include "service_test_support.h"
#include "speech/speech_engine.h"
#include "test_support.h"

namespace harlowmere::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using nlohmann::json;
using testing::FakeDownloadServer;
using testing::FakeResponse;
using testing::FakeUvHost;
using testing::http_get;
using testing::read_all;
using testing::read_lines;
using testing::ready;
using testing::ScopedEnv;
using testing::shell_output;
using testing::TempDir;
using testing::wait_until;

// The scripts as the build writes them, the shared Python joined in.
const fs::path kScripts = fs::path(HARLOWMERE_JOINED_SCRIPTS) / "speech";
// The folder handed to the fakes through FAKE_UV_MODULES during every install; install() and
// cancel_at set it only for the length of their call.
const fs::path kFakeModules = testing::kSourceDir / "engine/scripts/tests/fakes";

// The result of one install together with every progress report its callback received, in the
// order they arrived.
struct Installed {
  base::Status status;
  std::vector<ProgressReport> reports;
  // The ids of the reports that opened a step, in order.
  std::vector<std::string> steps() const {
    // A report opens a step only when its message equals that step's label from
    // speech_install_steps(). Later reports of the same step carry "label: line" messages and are
    // skipped, so each step counts once.
    std::vector<std::string> out;
    for (const auto& r : reports) {
      if (r.message == find_step(speech_install_steps(), r.step).label) out.push_back(r.step);
    }
    return out;
  }
};

// ScopedEnv unsets FAKE_UV_MODULES on return, so the variable is seen by this install alone. Any
// other entry point into the installer, such as cancel_at, must set it again.
Installed install(const EngineDirs& dirs, const UvSource& source,
                  SpeechPlatform platform = SpeechPlatform::gnu_linux) {
  ScopedEnv modules("FAKE_UV_MODULES", kFakeModules.string());
  // Starts as success only so the struct can be built; install_speech_engine's status then
  // replaces it. The callback's reports are appended while that call runs.
  Installed out{base::Status::success(), {}};
  out.status = install_speech_engine(
      dirs, source, [&](const ProgressReport& r) { out.reports.push_back(r); }, platform);
  return out;
}

// The nine step ids in the order a successful install opens them: the speaker model is fetched
// before the words model. The size of this list matches the "of" total that each report carries.
const std::vector<std::string> kAllSteps = {"uv",
                                            "files",
                                            "python-words",
                                            "packages-words",
                                            "python-speakers",
                                            "packages-speakers",
                                            "model-speakers",
                                            "model-words",
                                            "done"};

// What the installer chooses for each platform.
struct PlatformRow {
  // Shown in test listings through PrintTo, and turned into the instance name by the generator
  // passed to INSTANTIATE_TEST_SUITE_P.
  const char* name;
  SpeechPlatform platform;
  // The file name of the words pins, both under kScripts and under the install's requirements
  // folder.
  std::string words_pins;
  std::string speaker_pins;
  // The exact bytes expected in installed.json: compact JSON, keys in alphabetical order, no
  // spacing. The test compares bytes, so any change of key order or format fails it.
  std::string marker;
  std::string words_repository;  // what the words model's download fetched
};

// One row per platform. INSTANTIATE_TEST_SUITE_P runs the parameterized install test once for each
// row.
const PlatformRow kPlatforms[] = {
    {"linux", SpeechPlatform::gnu_linux, "parakeet-linux.txt", "diar-linux.txt",
     R"({"complete":true,"python":"3.11","runtime":"onnxruntime",)"
     R"("speakers":"nvidia/diar_streaming_sortformer_4spk-v2","uv":"0.11.5",)"
     R"("words":"istupakov/parakeet-tdt-0.6b-v3-onnx"})",
     "istupakov/parakeet-tdt-0.6b-v3-onnx"},
    {"apple silicon", SpeechPlatform::apple_silicon, "parakeet-macos.txt", "diar-macos.txt",
     R"({"complete":true,"python":"3.11","runtime":"mlx",)"
     R"("speakers":"nvidia/diar_streaming_sortformer_4spk-v2","uv":"0.11.5",)"
     R"("words":"mlx-community/parakeet-tdt-0.6b-v3"})",
     "mlx-community/parakeet-tdt-0.6b-v3"},
};

class SpeechInstall : public ::testing::TestWithParam<PlatformRow> {};

// Shows the row by its name in test listings.
void PrintTo(const PlatformRow& row, std::ostream* os) { *os << row.name; }

TEST_P(SpeechInstall, RunsNineStepsWithThePlatformsPinsAndLeavesAnInstalledEngine) {
  // The platform row of this test instance. The install runs for that platform whatever machine
  // runs the test.
  const PlatformRow& row = GetParam();
  TempDir work;
  FakeUvHost host;
  // With no development folder, the install writes an ordinary copy under work/engine.
  EngineDirs dirs{work.path() / "engine", std::nullopt};
  Installed result = install(dirs, host.source(), row.platform);
  ASSERT_TRUE(result.status.ok()) << result.status.error();

  // Checks that every step opens exactly once and in order, as steps() counts only the opening
  // report of each step.
  EXPECT_EQ(result.steps(), kAllSteps);
  for (const auto& r : result.reports) {
    // Every report, whether it opens a step or not, carries the total of 9 and its own step's
    // index.
    EXPECT_EQ(r.of, 9u);
    EXPECT_EQ(r.index, find_step(speech_install_steps(), r.step).index);
  }
  // The count is the number of lines in the platform's words pins file. read_lines keeps blank and
  // comment lines too, so those count as well; for example, a 40-line file gives "...: Installed
  // 40 packages".
  const std::string installed_line = "Installing the packages for the words: Installed " +
                                     std::to_string(read_lines(kScripts / row.words_pins).size()) +
                                     " packages";
  bool saw_line = false;
  // Any one matching report is enough. The loop stops comparing once saw_line is true.
  for (const auto& r : result.reports) saw_line = saw_line || r.message == installed_line;
  EXPECT_TRUE(saw_line) << "output lines are reported as label: line, one per carriage return";

  // A byte-for-byte comparison with the row's marker, as written by a complete install.
  EXPECT_EQ(read_all(dirs.folder / "installed.json"), row.marker);
  // Each of the five scripts must land in src unchanged from the built copy under kScripts.
  for (const char* name : {"parakeet_server.py", "diar_worker.py", "file_api.py",
                           "glossary_service.py", "speech_model.py"}) {
    EXPECT_EQ(read_all(dirs.folder / "src" / name), read_all(kScripts / name)) << name;
  }
  std::vector<std::string> pins;
  // Every file in requirements must equal its source. The names are sorted afterwards because
  // directory_iterator gives no fixed order; "diar-..." sorts before "parakeet-...", which matches
  // the order of the expected vector.
  for (const auto& entry : fs::directory_iterator(dirs.folder / "requirements")) {
    pins.push_back(entry.path().filename().string());
    EXPECT_EQ(read_all(entry.path()), read_all(kScripts / pins.back())) << pins.back();
  }
  std::sort(pins.begin(), pins.end());
  EXPECT_EQ(pins, (std::vector<std::string>{row.speaker_pins, row.words_pins}))
      << "only the platform's own pins are written";
  // The start test relies on this link to find the speaker Python, as its failure message says.
  EXPECT_EQ(fs::read_symlink(dirs.folder / "src/.venv"), dirs.folder / "venv-diar");
  EXPECT_TRUE(engine_installed(dirs, row.platform));

  const std::string f = dirs.folder.string();
  std::vector<std::vector<std::string>> argv;
  // calls.jsonl holds one JSON object per uv call, with its argv and env. The env check compares
  // whole objects, so every call must carry these five entries and no others.
  for (const auto& line : read_lines(dirs.folder / "cache/calls.jsonl")) {
    json call = json::parse(line);
    argv.push_back(call["argv"].get<std::vector<std::string>>());
    EXPECT_EQ(call["env"], (json{{"UV_PYTHON_INSTALL_DIR", f + "/python"},
                                 {"UV_CACHE_DIR", f + "/cache"},
                                 {"UV_PYTHON_PREFERENCE", "only-managed"},
                                 {"HF_HOME", f + "/huggingface"},
                                 {"PYTHONUNBUFFERED", "1"}}));
  }
  // NeMo unpacks its models with tarfile filters: 3.11.4 or later.
  const std::string python = ">=3.11.4,<3.12";
  // Exactly four uv calls: for the words, a venv and then a pip install against its pins, and the
  // same for the speakers. The model downloads do not appear in this log. A first install passes
  // "--clear"; an install over a working copy passes "--allow-existing" instead.
  EXPECT_EQ(argv,
            (std::vector<std::vector<std::string>>{
                {"venv", "--clear", "--python", python, f + "/venv-parakeet"},
                {"pip", "install", "--compile-bytecode", "--python",
                 f + "/venv-parakeet/bin/python", "-r", f + "/requirements/" + row.words_pins},
                {"venv", "--clear", "--python", python, f + "/venv-diar"},
                {"pip", "install", "--compile-bytecode", "--python", f + "/venv-diar/bin/python",
                 "-r", f + "/requirements/" + row.speaker_pins},
            }));
  // The models are listed in download order: the speaker model, then the platform's words
  // repository.
  EXPECT_EQ(
      read_lines(dirs.folder / "huggingface/downloads.txt"),
      (std::vector<std::string>{"nvidia/diar_streaming_sortformer_4spk-v2", row.words_repository}));
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "apple silicon" gives "apple_silicon". The cast to unsigned char keeps isalnum defined for bytes
// above 127.
INSTANTIATE_TEST_SUITE_P(EachPlatform, SpeechInstall, ::testing::ValuesIn(kPlatforms),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(SpeechPins, LinuxNamesNoPackageThatOnlyAppleSiliconHas) {
  // Reads the Linux runtime's pins file names from the code itself, so this test follows whatever
  // files that runtime names.
  const SpeechRuntime& linux_runtime = speech_runtime(SpeechPlatform::gnu_linux);
  for (std::string_view file : {linux_runtime.words_pins, linux_runtime.speaker_pins}) {
    ASSERT_TRUE(fs::exists(kScripts / file)) << file;
    for (const std::string& line : read_lines(kScripts / file)) {
      // Blank lines and comment lines name no package.
      if (line.empty() || line.front() == '#') continue;
      // The package name is the text up to the first of = < > ; [ or a space. For example,
      // "mlx-whisper==0.4" gives "mlx-whisper" and "onnxruntime[gpu]>=1" gives "onnxruntime". A
      // line holding none of these is taken whole.
      std::string name = line.substr(0, line.find_first_of("=<>;[ "));
      for (const char* apple_only :
           {"mlx", "mlx-metal", "mlx-whisper", "mlx-audio", "parakeet-mlx"}) {
        EXPECT_NE(name, apple_only) << file << ": " << line;
      }
    }
  }
  // Also requires the machine running the tests to report GNU/Linux as its platform.
  EXPECT_EQ(this_speech_platform(), SpeechPlatform::gnu_linux);
}

TEST(SpeechInstall, SecondInstallReusesUvAndStillReportsItsStep) {
  TempDir work;
  FakeUvHost host;
  EngineDirs dirs{work.path() / "engine", std::nullopt};
  // The first install leaves bin/uv in the folder for the second one to find.
  ASSERT_TRUE(install(dirs, host.source()).status.ok());
  Installed again = install(dirs, host.source());
  ASSERT_TRUE(again.status.ok()) << again.status.error();
  // Only one archive fetch across both installs: the second finds uv in place, yet still opens the
  // "uv" step as checked below.
  EXPECT_EQ(host.requests(), 1);
  EXPECT_EQ(again.steps(), kAllSteps);
}

// A copy made for the other runtime is replaced by an install, not refused
// over environments already there, and nothing of it stays behind: its
// models and Python builds are no use here.
TEST(SpeechInstall, ReplacesACopyMadeForTheOtherRuntimeModelsAndPythonsIncluded) {
  TempDir work;
  FakeUvHost host;
  EngineDirs dirs{work.path() / "engine", std::nullopt};
  // Makes a complete MLX copy in the folder first, to be replaced by a Linux install.
  ASSERT_TRUE(install(dirs, host.source(), SpeechPlatform::apple_silicon).status.ok());
  // Files that only an MLX copy would hold: one in its words environment, one in its model cache
  // and one in its Python build. Each is created empty.
  const std::vector<fs::path> mlx_only = {
      dirs.folder / "venv-parakeet/mlx-only",
      dirs.folder / "huggingface/hub/models--mlx-community--parakeet-tdt-0.6b-v3/blob",
      dirs.folder / "python/cpython-3.11.9-macos-aarch64-none/bin/python3.11",
  };
  for (const auto& file : mlx_only) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "";
  }
  // Precondition: before the Linux install, the folder is taken for a copy of the "mlx" runtime.
  ASSERT_EQ(other_runtime_copy(dirs, SpeechPlatform::gnu_linux), "mlx");

  Installed again = install(dirs, host.source(), SpeechPlatform::gnu_linux);
  ASSERT_TRUE(again.status.ok()) << again.status.error();
  EXPECT_EQ(again.steps(), kAllSteps);
  EXPECT_TRUE(engine_installed(dirs, SpeechPlatform::gnu_linux));
  // After the install the copy belongs to this platform, so no other runtime is reported.
  EXPECT_EQ(other_runtime_copy(dirs, SpeechPlatform::gnu_linux), std::nullopt);
  // The install must have removed all three MLX-only files, not merely installed beside them.
  for (const auto& file : mlx_only) EXPECT_FALSE(fs::exists(file)) << file;
}

// An install over a working copy keeps its environments (and so its
// packages) and brings them up to date in place.
TEST(SpeechInstall, OverAWorkingCopyKeepsItsEnvironments) {
  TempDir work;
  FakeUvHost host;
  EngineDirs dirs{work.path() / "engine", std::nullopt};
  ASSERT_TRUE(install(dirs, host.source()).status.ok());
  // Removes the first install's call log, so only the second install's uv calls are read below.
  fs::remove(dirs.folder / "cache/calls.jsonl");
  // An empty file inside the words environment. It survives only if that environment is kept
  // rather than recreated.
  std::ofstream(dirs.folder / "venv-parakeet/installed-package") << "";

  ASSERT_TRUE(install(dirs, host.source()).status.ok());
  EXPECT_TRUE(fs::exists(dirs.folder / "venv-parakeet/installed-package"));
  std::vector<std::string> venv_options;
  for (const auto& line : read_lines(dirs.folder / "cache/calls.jsonl")) {
    auto argv = json::parse(line)["argv"].get<std::vector<std::string>>();
    // argv[1] is the option that follows "venv": "--clear" on a fresh install, "--allow-existing"
    // over a working copy.
    if (argv.front() == "venv") venv_options.push_back(argv[1]);
  }
  // Both environments were made again with "--allow-existing", and neither was cleared.
  EXPECT_EQ(venv_options, (std::vector<std::string>{"--allow-existing", "--allow-existing"}));
}

// The install as the panel starts it (the engine's own row and worker), with
// a Cancel pressed once `step` has begun. Gives the worker's final state.
json cancel_at(const EngineDirs& dirs, const UvSource& source, const std::string& step) {
  // Set here as well, because this path does not go through install().
  ScopedEnv modules("FAKE_UV_MODULES", kFakeModules.string());
  EngineHandle handle;
  handle.kind = EngineKind::speech;
  handle.process = new_engine_process(0);
  handle.dirs = dirs;
  EngineInputs inputs;
  inputs.archive_url = source.url;
  inputs.archive_sha256 = source.sha256;
  // The worker reports from its own thread. events is guarded by mutex both when the hook appends
  // and when seen() scans it.
  std::mutex mutex;
  std::vector<json> events;
  WorkerHooks hooks = default_worker_hooks([&](const std::string&, const json& payload) {
    std::lock_guard lock(mutex);
    events.push_back(payload);
  });
  auto seen = [&](auto&& match) {
    std::lock_guard lock(mutex);
    return std::any_of(events.begin(), events.end(), match);
  };
  // Starts the install through the same row and hooks the panel uses. The worker runs in the
  // background while this thread waits below.
  EXPECT_TRUE(start_install(install_row(handle, inputs), hooks).ok());
  // Wherever it lands (in the step, or after the last command), what is
  // checked of the folder below holds.
  EXPECT_TRUE(wait_until([&] { return seen([&](const json& e) { return e["step"] == step; }); }));
  // The Cancel is pressed only after a report named `step` has been seen, so at least that step
  // has begun.
  cancel_install(handle.slot, "engine-install", [](const std::string&, const json&) {});
  // Waits for the report that says the worker stopped running.
  EXPECT_TRUE(wait_until([&] { return seen([](const json& e) { return !e["running"]; }); }));
  // Waits up to 60 s for every install worker to end, so nothing is still writing to the folder
  // when the caller checks it.
  EXPECT_TRUE(join_install_workers(std::chrono::seconds(60)));
  // The slot's final state as JSON. The caller reads its "done" flag to learn whether the install
  // finished before the Cancel took effect.
  return to_json(handle.slot->get());
}

// A Cancel never deletes a model already downloaded: a first install keeps
// its models (and nothing else); one over a working copy leaves it working.
TEST(SpeechInstall, ACancelKeepsTheModelsAndAWorkingCopyWorking) {
  TempDir work;
  FakeUvHost host;
  EngineDirs dirs{work.path() / "engine", std::nullopt};
  const fs::path downloads = dirs.folder / "huggingface/downloads.txt";

  // Cancels once the words model download has begun. By then the speaker model was already fetched
  // and must still be listed.
  const json first = cancel_at(dirs, host.source(), "model-words");
  ASSERT_TRUE(fs::exists(downloads));
  EXPECT_EQ(read_lines(downloads).front(), "nvidia/diar_streaming_sortformer_4spk-v2");
  // The worker may finish before the Cancel lands. The checks of an unfinished install apply only
  // when "done" is false.
  if (!first["done"].get<bool>()) {
    EXPECT_FALSE(fs::exists(dirs.folder / "venv-parakeet")) << "what the install began stays";
    EXPECT_FALSE(engine_installed(dirs));
  }

  // A complete install, so the second Cancel falls on a working copy.
  ASSERT_TRUE(install(dirs, host.source()).status.ok());
  const auto models = read_lines(downloads);
  // A marker inside the speaker environment, to show that the cancelled install leaves it in
  // place.
  std::ofstream(dirs.folder / "venv-diar/installed-package") << "";
  // This Cancel falls during the words packages, after the models and environments already exist.
  cancel_at(dirs, host.source(), "packages-words");
  EXPECT_TRUE(engine_installed(dirs));
  EXPECT_TRUE(fs::exists(dirs.folder / "venv-diar/installed-package"));
  EXPECT_TRUE(fs::exists(dirs.folder / "src/parakeet_server.py"));
  auto after = read_lines(downloads);
  // Compares only the prefix: every download listed before the Cancel must still be listed, in
  // order. Lines appended afterwards are allowed; with 2 models and 3 lines after, the first 2 are
  // compared.
  after.resize(std::min(after.size(), models.size()));
  EXPECT_EQ(after, models);
}

// Each case writes only a marker and asks which other runtime, if any, the copy was made for.
TEST(SpeechInstalled, AnotherRuntimesCopyIsToldApart) {
  constexpr auto kLinux = SpeechPlatform::gnu_linux;
  constexpr auto kApple = SpeechPlatform::apple_silicon;
  struct Case {
    const char* name;
    SpeechPlatform platform;
    const char* marker;  // null: no installed.json
    bool dev;
    // The runtime expected to be reported, or nullopt when the copy is this platform's own, is
    // incomplete or cannot be read. A marker with no runtime counts as "mlx": it is reported on
    // Linux and accepted on Apple silicon. A development copy is never reported.
    std::optional<std::string> other;
  } cases[] = {
      {"an MLX copy on linux", kLinux, R"({"complete":true,"runtime":"mlx"})", false, "mlx"},
      {"an MLX copy of before runtimes were recorded", kLinux, R"({"complete":true})", false,
       "mlx"},
      {"a linux copy on apple silicon", kApple, R"({"complete":true,"runtime":"onnxruntime"})",
       false, "onnxruntime"},
      {"a runtime of no platform we know", kLinux, R"({"complete":true,"runtime":"cuda"})", false,
       "cuda"},
      {"this platform's copy", kLinux, R"({"complete":true,"runtime":"onnxruntime"})", false,
       std::nullopt},
      {"an old MLX copy on apple silicon", kApple, R"({"complete":true})", false, std::nullopt},
      {"an incomplete MLX marker", kLinux, R"({"complete":false,"runtime":"mlx"})", false,
       std::nullopt},
      {"runtime not text", kLinux, R"({"complete":true,"runtime":1})", false, std::nullopt},
      {"no marker", kLinux, nullptr, false, std::nullopt},
      {"a development copy", kLinux, R"({"complete":true,"runtime":"mlx"})", true, std::nullopt},
  };
  // Each case gets a fresh folder, so no case sees another's marker.
  for (const Case& c : cases) {
    TempDir work;
    EngineDirs dirs{work.path() / "engine", std::nullopt};
    // Only the path is set and the folder is never created; its presence in dirs is enough for the
    // result to be nullopt.
    if (c.dev) dirs.dev_dir = work.path() / "dev";
    fs::create_directories(dirs.folder);
    if (c.marker) std::ofstream(dirs.folder / "installed.json") << c.marker;
    EXPECT_EQ(other_runtime_copy(dirs, c.platform), c.other) << c.name;
  }
}

// One step made to fail during an install over a complete earlier install.
struct FailureCase {
  const char* name;
  const char* variable;  // set to `value` for the install, or null
  const char* value;
  // The id of the last step opened before the install gave up.
  std::string last_step;
  std::string sentence;  // the whole sentence, or its start when it ends in "*"
};

// The failure cases run through this fixture, one instance per case.
class SpeechInstallFailure : public ::testing::TestWithParam<FailureCase> {};

// Shows the case by its name in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

TEST_P(SpeechInstallFailure, EndsAtItsStepWithItsSentenceAndLeavesAWorkingCopyWorking) {
  const FailureCase& c = GetParam();
  TempDir work;
  FakeUvHost host;
  EngineDirs dirs{work.path() / "engine", std::nullopt};
  // A complete earlier install: whatever step fails, it still works.
  ASSERT_TRUE(install(dirs, host.source()).status.ok());
  // Kept to show that a failed install leaves the earlier marker byte for byte.
  const std::string marker = read_all(dirs.folder / "installed.json");
  // A marker in the speaker environment, which must survive the failure.
  std::ofstream(dirs.folder / "venv-diar/installed-package") << "";
  std::optional<ScopedEnv> env;
  // std::optional holds the variable only when the case names one, and ScopedEnv clears it when
  // the test ends.
  if (c.variable) env.emplace(c.variable, c.value);
  UvSource source = host.source();
  std::string step = c.last_step;
  // Without bin/uv the install must download uv again. The "-missing" suffix points it at a path
  // the fake server does not serve, so the download is refused.
  if (step == "uv") {
    fs::remove(dirs.folder / "bin/uv");
    source.url += "-missing";
  } else if (step == "files") {
    fs::remove_all(dirs.folder / "requirements");
    std::ofstream(dirs.folder / "requirements") << "a file in the way";
  } else if (std::string(c.name) == "uv cannot start") {
    fs::permissions(dirs.folder / "bin/uv", fs::perms::owner_read | fs::perms::owner_write);
  }

  Installed result = install(dirs, source);
  ASSERT_FALSE(result.status.ok());
  std::string expected = c.sentence;
  // A trailing '*' marks a prefix match. For example, "Not a directory*" compares the first 15
  // characters of the error.
  if (!expected.empty() && expected.back() == '*') {
    expected.pop_back();
    EXPECT_EQ(result.status.error().substr(0, expected.size()), expected);
  } else {
    EXPECT_EQ(result.status.error(), expected);
  }
  ASSERT_FALSE(result.steps().empty());
  // The failing step is the last one opened, so no step runs after a failure.
  EXPECT_EQ(result.steps().back(), step);
  EXPECT_EQ(read_all(dirs.folder / "installed.json"), marker);
  // Whatever step fails, the earlier install still counts as installed.
  EXPECT_TRUE(engine_installed(dirs));
  EXPECT_TRUE(fs::exists(dirs.folder / "venv-diar/installed-package"));
}

// A first install that fails leaves nothing that counts as installed.
TEST(SpeechInstall, AFailedFirstInstallLeavesNoMarker) {
  TempDir work;
  FakeUvHost host;
  EngineDirs dirs{work.path() / "engine", std::nullopt};
  // Makes the last step, the words model download, fail. Everything before it has run by then.
  ScopedEnv fail("FAKE_MODEL_FAIL", "1");
  ASSERT_FALSE(install(dirs, host.source()).status.ok());
  // No marker is written at all, so nothing is left that counts as installed.
  EXPECT_FALSE(fs::exists(dirs.folder / "installed.json"));
  EXPECT_FALSE(engine_installed(dirs));
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, SpeechInstallFailure,
    ::testing::Values(
        FailureCase{"uv download", nullptr, nullptr, "uv",
                    "127.0.0.1 refused the download of uv (*"},
        FailureCase{"files", nullptr, nullptr, "files", "Not a directory*"},
        FailureCase{
            "python for the words", "FAKE_UV_FAIL", "venv-parakeet", "python-words",
            "Making the Python for the words (this downloads Python): Python 3.11 failed (exit 3). "
            "Last line: error: fake failure for venv-parakeet"},
        FailureCase{"packages for the words", "FAKE_UV_FAIL", "parakeet-linux.txt",
                    "packages-words",
                    "Installing the packages for the words failed (exit 3). Last line: error: fake "
                    "failure for parakeet-linux.txt"},
        FailureCase{"python for the speakers", "FAKE_UV_FAIL", "/venv-diar", "python-speakers",
                    "Making the Python for the speaker labels: Python 3.11 failed (exit 3). Last "
                    "line: error: "
                    "fake failure for /venv-diar"},
        FailureCase{
            "packages for the speakers", "FAKE_UV_FAIL", "diar-linux.txt", "packages-speakers",
            "Installing the packages for the speaker labels (about 3.5 GB) failed (exit 3). "
            "Last line: error: fake failure for diar-linux.txt"},
        FailureCase{"speaker model", "FAKE_HF_FAIL", "1", "model-speakers",
                    "Downloading the speaker model (about 500 MB): "
                    "nvidia/diar_streaming_sortformer_4spk-v2 failed (exit 1). Last line: "
                    "RuntimeError: fake download refused"},
        FailureCase{"speech model", "FAKE_MODEL_FAIL", "1", "model-words",
                    "Downloading the speech model (about 700 MB): "
                    "istupakov/parakeet-tdt-0.6b-v3-onnx failed (exit 1). Last line: "
                    "RuntimeError: fake model refused to load"},
        FailureCase{"uv cannot start", nullptr, nullptr, "python-words",
                    "Making the Python for the words (this downloads Python): could not start "
                    "(Permission denied)"}),
    [](const auto& info) {
      // The same naming as for the platforms: "python for the words" gives "python_for_the_words".
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(SpeechInstall, RefusesADevelopmentCopyAndWritesNothingThere) {
  TempDir work;
  FakeUvHost host;
  fs::create_directories(work.path() / "dev");
  // The development folder exists and is empty, so any file written there would show.
  EngineDirs dirs{work.path() / "engine", work.path() / "dev"};
  Installed result = install(dirs, host.source());
  ASSERT_FALSE(result.status.ok());
  // Refused with the installer's fixed sentence for a development copy.
  EXPECT_EQ(result.status.error(), kSpeechDevelopmentCopy);
  EXPECT_TRUE(fs::is_empty(work.path() / "dev"));
  // No archive is fetched, so the refusal comes before the uv step.
  EXPECT_EQ(host.requests(), 0);
}

TEST(SpeechInstalled, NeedsItsPlatformsMarkerPythonAndScriptOrForADevelopmentCopyOnlyPython) {
  constexpr auto kLinux = SpeechPlatform::gnu_linux;
  constexpr auto kApple = SpeechPlatform::apple_silicon;
  struct Case {
    const char* name;
    SpeechPlatform platform;
    const char* marker;  // null: no installed.json
    bool python;
    bool script;
    bool dev;
    bool expected;
  };
  // A copy needs a complete object marker whose runtime is this platform's, a words Python and the
  // server script. A marker with no runtime is accepted only on Apple silicon. A development copy
  // ignores the marker and the script and needs only its words Python, as the last two cases show.
  const Case cases[] = {
      {"complete", kLinux, R"({"complete":true,"runtime":"onnxruntime"})", true, true, false, true},
      {"complete on apple silicon", kApple, R"({"complete":true,"runtime":"mlx"})", true, true,
       false, true},
      {"another platform's marker", kLinux, R"({"complete":true,"runtime":"mlx"})", true, true,
       false, false},
      {"the other way round", kApple, R"({"complete":true,"runtime":"onnxruntime"})", true, true,
       false, false},
      {"no runtime: an MLX install of before", kApple, R"({"complete":true})", true, true, false,
       true},
      {"no runtime on linux", kLinux, R"({"complete":true})", true, true, false, false},
      {"runtime not text", kLinux, R"({"complete":true,"runtime":1})", true, true, false, false},
      {"no marker", kLinux, nullptr, true, true, false, false},
      {"marker not complete", kLinux, R"({"complete":false,"runtime":"onnxruntime"})", true, true,
       false, false},
      {"complete as text", kLinux, R"({"complete":"true","runtime":"onnxruntime"})", true, true,
       false, false},
      {"marker not an object", kLinux, "[true]", true, true, false, false},
      {"no words python", kLinux, R"({"complete":true,"runtime":"onnxruntime"})", false, true,
       false, false},
      {"no server script", kLinux, R"({"complete":true,"runtime":"onnxruntime"})", true, false,
       false, false},
      {"development copy with python", kLinux, nullptr, true, false, true, true},
      {"development copy without python", kLinux, R"({"complete":true,"runtime":"onnxruntime"})",
       false, true, true, false},
  };
  for (const Case& c : cases) {
    TempDir work;
    EngineDirs dirs{work.path() / "engine", std::nullopt};
    if (c.dev) dirs.dev_dir = work.path() / "dev";
    // The paths follow the copy: for a development copy they point into the dev folder, so the
    // files below are made there.
    SpeechPaths paths = speech_paths(dirs);
    fs::create_directories(dirs.folder);
    // Made in every case. Whether parakeet_server.py exists is what the script flag decides.
    fs::create_directories(paths.speech_src_dir);
    if (c.marker) std::ofstream(dirs.folder / "installed.json") << c.marker;
    if (c.python) {
      fs::create_directories(paths.words_python.parent_path());
      std::ofstream(paths.words_python) << "";
    }
    if (c.script) std::ofstream(paths.speech_src_dir / "parakeet_server.py") << "";
    // Each case is named in the failure message, since all cases run in one test.
    EXPECT_EQ(engine_installed(dirs, c.platform), c.expected) << c.name;
  }
}

TEST(SpeechPaths, FollowTheLayoutOfEachCopy) {
  // The paths are only computed, so folders that do not exist are fine here.
  SpeechPaths normal = speech_paths(EngineDirs{"/d/engine", std::nullopt});
  EXPECT_EQ(normal.speech_src_dir, "/d/engine/src");
  EXPECT_EQ(normal.words_python, "/d/engine/venv-parakeet/bin/python");
  EXPECT_EQ(normal.speaker_python, "/d/engine/venv-diar/bin/python");
  // A development copy runs its scripts from the dev folder itself, with hidden environments:
  // .venv-parakeet for the words and .venv for the speakers.
  SpeechPaths dev = speech_paths(EngineDirs{"/d/engine", fs::path("/work/dev")});
  EXPECT_EQ(dev.speech_src_dir, "/work/dev");
  EXPECT_EQ(dev.words_python, "/work/dev/.venv-parakeet/bin/python");
  EXPECT_EQ(dev.speaker_python, "/work/dev/.venv/bin/python");
}

TEST(SpeechScripts, AreCarriedByteForByteInTheirOrder) {
  // The scripts built into the engine, which the install writes into src.
  auto files = engine_script_files();
  // Exactly five scripts in this fixed order, each equal byte for byte to the built file.
  ASSERT_EQ(files.size(), 5u);
  const char* names[] = {"parakeet_server.py", "diar_worker.py", "file_api.py",
                         "glossary_service.py", "speech_model.py"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(files[i].path, names[i]);
    EXPECT_EQ(files[i].bytes, read_all(kScripts / names[i]));
  }
}

// ---------------------------------------------------------------------------
// Starting the installed engine

// A port p with p + 1 free too: the file service takes the next port.
uint16_t free_port_pair() {
  // Up to 200 tries. The function returns 0 when no pair is found, and only one of its callers
  // asserts against that.
  for (int attempt = 0; attempt < 200; ++attempt) {
    asio::io_context io;
    // Binding to port 0 lets the system pick a free port.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = acceptor.local_endpoint().port();
    // Closed before probing; otherwise can_listen would find the port taken by this acceptor.
    acceptor.close();
    // The bound of 65535 keeps port + 1 within uint16_t. Both ports may still be taken by others
    // between this check and the engine's start.
    if (port < 65535 && core::can_listen("127.0.0.1", port) &&
        core::can_listen("127.0.0.1", port + 1)) {
      return port;
    }
  }
  return 0;
}

// 16 kHz samples in the fake models' code: each word a run of one value.
std::string coded_audio(const std::vector<std::pair<int, bool>>& words) {
  // Little-endian 16-bit samples at 16000 per second.
  std::string pcm;
  // Appends seconds × 16000 samples of one value, low byte first. For example, 0.3 s is 4800
  // samples, or 9600 bytes.
  auto put = [&](int16_t value, double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
      pcm.push_back(static_cast<char>(value & 0xff));
      pcm.push_back(static_cast<char>((value >> 8) & 0xff));
    }
  };
  for (const auto& [index, ends] : words) {
    // A word is coded as 1024 + 8 × index, plus 4 when it ends a sentence. For example, {3, true}
    // gives 1052 and {10, false} gives 1104.
    put(static_cast<int16_t>(1024 + 8 * index + (ends ? 4 : 0)), 0.3);
    // 0.1 s of silence separates the words.
    put(0, 0.1);
  }
  // The trailing silence makes six words 6 × 0.4 + 0.5 = 2.9 s long, or 92800 bytes.
  put(0, 0.5);
  return pcm;
}

std::vector<json> stream_to_engine(uint16_t port, const std::string& pcm) {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/asr");
  std::vector<json> messages;
  beast::flat_buffer buffer;
  // The engine speaks first. That first message is read before any audio is sent.
  ws.read(buffer);
  messages.push_back(json::parse(beast::buffers_to_string(buffer.data())));
  buffer.clear();
  ws.binary(true);
  // 16000 bytes are 8000 samples, or half a second of audio. The 92800 bytes above go out as five
  // full chunks and one of 12800.
  const std::size_t chunk = 16000;  // half a second
  for (std::size_t at = 0; at < pcm.size(); at += chunk) {
    ws.write(asio::buffer(pcm.data() + at, std::min(chunk, pcm.size() - at)));
    // Sends faster than real time: half a second of audio every 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Sent as a text frame, while the audio went as binary frames.
  ws.text(true);
  ws.write(asio::buffer(std::string("stop")));
  // Collects every message up to and including the first one of type "done".
  while (true) {
    ws.read(buffer);
    messages.push_back(json::parse(beast::buffers_to_string(buffer.data())));
    buffer.clear();
    if (messages.back()["type"] == "done") break;
  }
  ws.close(beast::websocket::close_code::normal);
  return messages;
}

// One installed engine shared by the start tests: installing makes two
// virtual environments and is the slow part.
class SpeechStart : public ::testing::Test {
 protected:
  // One install serves every test of the suite. work_ lives on the heap until TearDownTestSuite,
  // while the fake host is needed only for the install.
  static void SetUpTestSuite() {
    work_ = new TempDir();
    FakeUvHost host;
    Installed result = install(EngineDirs{work_->path() / "engine", std::nullopt}, host.source());
    ASSERT_TRUE(result.status.ok()) << result.status.error();
    // A glossary with one term, used by the /abbr/ checks.
    std::ofstream(work_->path() / "glossary.json")
        << R"({"API": "Application programming interface."})";
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  // Rebuilds the same normal-copy dirs on each call, pointing at the suite's install.
  EngineDirs dirs() const { return EngineDirs{work_->path() / "engine", std::nullopt}; }
  fs::path glossary() const { return work_->path() / "glossary.json"; }

  static TempDir* work_;
};
TempDir* SpeechStart::work_ = nullptr;

TEST_F(SpeechStart, RefusesAnEngineThatIsNotInstalled) {
  TempDir empty;
  // The port is not checked, since the start is refused before it is used.
  EngineProcess process(free_port_pair());
  base::Status started =
      start_speech_engine(process, EngineDirs{empty.path() / "engine", std::nullopt}, glossary(),
                          core::default_allowed_origins());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "The speech engine is not installed yet.");
  // The refusal leaves the process stopped.
  EXPECT_EQ(engine_state(process), EngineRun::stopped);
}

TEST_F(SpeechStart, ServesLiveTranscriptsFilesAndTheGlossaryToAllowedPagesOnly) {
  uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  EngineProcess process(port);
  base::Status started =
      start_speech_engine(process, dirs(), glossary(), {"https://allowed.example"});
  ASSERT_TRUE(started.ok()) << started.error();
  // Waits up to 60 s for the ready line. On failure the recent log lines are printed.
  ASSERT_TRUE(ready(process)) << ::testing::PrintToString(recent_log_lines(process));

  std::vector<json> messages = stream_to_engine(
      port, coded_audio({{1, false}, {2, false}, {3, true}, {10, false}, {11, false}, {12, true}}));
  std::vector<std::string> kinds;
  std::string finals;
  for (const auto& m : messages) {
    kinds.push_back(m["type"]);
    // The final texts are joined with single spaces, in the order they arrived.
    if (m["type"] == "final") finals += (finals.empty() ? "" : " ") + m["text"].get<std::string>();
  }
  // At least a ready, an interim, a final and a done message.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "ready");
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "interim"), kinds.end());
  // The expectation reads each coded index as w<index> and each ending flag as a period after that
  // word.
  EXPECT_EQ(finals, "w1 w2 w3. w10 w11 w12.");
  // Waits for the log line from the speaker labels' start, which shows the speaker Python was
  // found.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& line : recent_log_lines(process)) {
      if (line.find("recording started (speaker labels on)") != std::string::npos) return true;
    }
    return false;
  })) << "the speaker Python is found through the .venv link";

  // The file service listens on the next port.
  EXPECT_EQ(http_get(port + 1, "/health").status, 200);
  // The allowed page gets the glossary's terms, with "API" given in lower case.
  EXPECT_EQ(http_get(port + 1, "/abbr/", "https://allowed.example").body,
            R"({"terms": ["api"], "error": null})");
  // Another page's Origin is refused with 403 on the file service and, on the next line, on the
  // engine's own port.
  EXPECT_EQ(http_get(port + 1, "/abbr/", "https://elsewhere.example").status, 403);
  EXPECT_EQ(http_get(port, "/abbr/APIs", "https://elsewhere.example").status, 403);
  // A request with no Origin header is answered.
  EXPECT_EQ(http_get(port, "/abbr/APIs").status, 200);
  stop_process(process);
}

TEST_F(SpeechStart, RefreshesEditedScriptsOnlyWhenNotRunning) {
  fs::path server = dirs().folder / "src/parakeet_server.py";
  std::string embedded = read_all(kScripts / "parakeet_server.py");
  // Appends a hand edit to the installed server script before any start.
  std::ofstream(server, std::ios::app) << "\n# edited by hand\n";

  EngineProcess process(free_port_pair());
  ASSERT_TRUE(start_speech_engine(process, dirs(), glossary(), {}).ok());
  // A start while stopped rewrites the script back to its built bytes before the process runs.
  EXPECT_EQ(read_all(server), embedded);
  ASSERT_TRUE(ready(process));

  std::ofstream(server, std::ios::app) << "\n# edited while running\n";
  // A second start while running still succeeds, but leaves the edited file as it is.
  ASSERT_TRUE(start_speech_engine(process, dirs(), glossary(), {}).ok());
  EXPECT_NE(read_all(server), embedded) << "a start while running touches nothing";
  stop_process(process);
  // Once stopped, the next start refreshes the script again.
  ASSERT_TRUE(start_speech_engine(process, dirs(), glossary(), {}).ok());
  EXPECT_EQ(read_all(server), embedded);
  stop_process(process);
}

TEST_F(SpeechStart, RunsADevelopmentCopyUnchanged) {
  TempDir dev;
  for (const char* name : {"parakeet_server.py", "diar_worker.py", "file_api.py",
                           "glossary_service.py", "speech_model.py"}) {
    // A development folder with the five built scripts, one of them then changed by hand.
    fs::copy_file(kScripts / name, dev.path() / name);
  }
  std::ofstream(dev.path() / "parakeet_server.py", std::ios::app) << "\n# a developer's change\n";
  std::string changed = read_all(dev.path() / "parakeet_server.py");
  // The dev copy finds its words Python through this link into the installed environment. No .venv
  // link for the speakers is made.
  fs::create_directory_symlink(dirs().folder / "venv-parakeet", dev.path() / ".venv-parakeet");
  // The install folder paired with the development folder, which the starter runs from.
  EngineDirs dev_dirs{dirs().folder, dev.path()};

  EngineProcess process(free_port_pair());
  base::Status started = start_speech_engine(process, dev_dirs, glossary(), {});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(ready(process)) << ::testing::PrintToString(recent_log_lines(process));
  // A development copy's scripts are never rewritten on start.
  EXPECT_EQ(read_all(dev.path() / "parakeet_server.py"), changed);
  stop_process(process);
}

}  // namespace
}  // namespace harlowmere::engine
