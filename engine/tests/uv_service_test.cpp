/*
 * Tests installing, checking and starting the two uv-managed speech services against fake uv, fake
 * model tools and a local uv download host, with every test run once per service through a
 * parameter Row. A Row spells out, by hand, what the service must produce: its labels, marker
 * text, environment and error sentences. The tests compare these against what the code under test
 * actually does. FakeEnvironment points the fakes at log and script files in the test's own
 * folder. Start tests first make an installed copy with install(), then open a fresh
 * FakeEnvironment for the running service, because the one inside install() ends when install()
 * returns.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "phonon/phonon_service.h"
#include "service_test_support.h"
#include "test_support.h"
#include "vibevoice/vibevoice_service.h"

namespace harlowmere::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::FakeUvHost;
using testing::free_port;
using testing::http;
using testing::read_all;
using testing::read_lines;
using testing::ready;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;
using testing::write;

// The scripts as the build writes them, the shared Python joined in.
const fs::path kScripts = HARLOWMERE_JOINED_SCRIPTS;
const fs::path kFakeModules = testing::kSourceDir / "engine/scripts/tests/fakes";
const fs::path kFakeTools = testing::kSourceDir / "engine/scripts/tests/fake_tools";

// One service as the tests know it, written out from what it must be rather
// than read from the code under test.
struct Row {
  std::string name;
  // Function pointers to the code under test, so one test body can run against either service.
  bool (*installed)(const EngineDirs&);
  Status (*install)(const EngineDirs&, const UvSource&, const ProgressFn&);
  Status (*start)(EngineProcess&, const EngineDirs&, const std::vector<std::string>&);
  // Name of the service's folder under the test folder, and of its subfolder among the joined
  // scripts.
  std::string folder_id;
  std::string script;
  // Pins file name; the installed check compares this file byte for byte with the joined scripts'
  // copy.
  std::string pins;
  // Environment folder, inside the development folder, that a development copy runs from.
  std::string dev_venv;
  std::string model;
  // The six labels, "uv" to "done".
  std::vector<std::string> labels;
  // Exact installed.json text after a good install. The keys are in alphabetical order with no
  // spaces, so the comparison with read_all is byte for byte.
  std::string marker;
  // Variable that points the model library at its cache, set to cache_folder under the service
  // folder both during install and at start.
  std::string cache_variable;
  std::string cache_folder;
  // Variables a start adds beyond the model cache, PYTHONUNBUFFERED, PATH and
  // ALLOWED_ORIGINS.
  std::map<std::string, std::string> start_extra;
  // Exact error of a start on a copy that is not installed.
  std::string not_installed;
  // Exact error of an install when EngineDirs has a development folder.
  std::string development_copy;
  // What /health calls the service, and the log line once it listens.
  std::string health_name;
  std::string listening;  // followed by the port
  // Makes the next --warm fail (writes the fake's script in `work`), and the
  // error line it prints.
  std::function<void(const fs::path& work)> fail_model;
  std::string model_error_line;
  // The models the install's --warm runs fetched, in order.
  std::function<std::vector<std::string>(const fs::path& work)> models_fetched;
  // Makes the model answer "Hello there." for one second of sound.
  std::function<void(const fs::path& work)> script_answer;
};

// Lets googletest print a Row parameter by its name in failure messages.
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// Order of the install steps; step i's opening report carries labels[i] and index i + 1.
const std::vector<std::string> kStepIds = {"uv", "files", "python", "packages", "model", "done"};

Row phonon_row() {
  Row row;
  row.name = "Phonon";
  row.installed = phonon_installed;
  row.install = install_phonon_service;
  row.start = start_phonon_service;
  row.folder_id = "phonon";
  row.script = "phonon_server.py";
  row.pins = "phonon-macos.txt";
  row.dev_venv = ".venv-phonon";
  row.model = "phonon-2";
  row.labels = {"Getting the installer (uv)",
                "Putting the service's files in place",
                "Making its Python (this downloads Python)",
                "Installing the packages (about 1.1 GB, PyTorch among them)",
                "Downloading the model (about 330 MB)",
                "Finishing"};
  // Must equal installed.json exactly after the install test.
  row.marker = R"({"complete":true,"fermion-research":"0.2.15","model":"phonon-2","python":"3.12",)"
               R"("uv":"0.11.5"})";
  row.cache_variable = "FERMION_CACHE_DIR";
  row.cache_folder = "models";
  row.not_installed =
      "Phonon is not installed yet, or this version of the app needs it installed again.";
  row.development_copy =
      "This is a development copy of Phonon: make its .venv-phonon by hand instead.";
  row.health_name = "phonon";
  row.listening = "Phonon (phonon-2): listening on http://127.0.0.1:";
  row.fail_model = [](const fs::path& work) {
    // Tells the fake fermion to exit with 4 and print two stderr lines. model_error_line below
    // expects that exit code.
    write(work / "fermion.json", R"({"exit": 4, "stderr": ["network down", "giving up"]})");
  };
  row.model_error_line = "Error: the model could not be downloaded (fermion exit 4).";
  row.models_fetched = [](const fs::path& work) {
    std::vector<std::string> models;
    // Each line of fermion.log is one call's argument array as JSON. Only "transcribe <model>
    // --download-only" counts as a fetch, so transcriptions made later are not counted.
    for (const auto& line : read_lines(work / "fermion.log")) {
      auto args = json::parse(line).get<std::vector<std::string>>();
      if (args.size() == 3 && args[0] == "transcribe" && args[2] == "--download-only") {
        models.push_back(args[1]);
      }
    }
    return models;
  };
  row.script_answer = [](const fs::path&) {};  // the fake fermion says "Hello there." anyway
  return row;
}

Row vibevoice_row() {
  Row row;
  row.name = "VibeVoice";
  row.installed = vibevoice_installed;
  row.install = install_vibevoice_service;
  row.start = start_vibevoice_service;
  row.folder_id = "vibevoice";
  row.script = "vibevoice_server.py";
  row.pins = "vibevoice-macos.txt";
  row.dev_venv = ".venv-vibevoice";
  row.model = "mlx-community/VibeVoice-ASR-4bit";
  row.labels = {"Getting the installer (uv)",
                "Putting the service's files in place",
                "Making its Python (this downloads Python)",
                "Installing the packages (about 500 MB)",
                "Downloading the model (about 5.3 GB)",
                "Finishing"};
  row.marker = R"({"complete":true,"mlx-audio":"0.6.5","model":"mlx-community/VibeVoice-ASR-4bit",)"
               R"("python":"3.12","uv":"0.11.5"})";
  row.cache_variable = "HF_HOME";
  row.cache_folder = "huggingface";
  row.start_extra = {{"HF_HUB_OFFLINE", "1"}};
  row.not_installed =
      "VibeVoice is not installed yet, or this version of the app needs it installed again.";
  row.development_copy =
      "This is a development copy of VibeVoice: make its .venv-vibevoice by hand instead.";
  row.health_name = "vibevoice";
  row.listening = "VibeVoice (mlx-community/VibeVoice-ASR-4bit): listening on http://127.0.0.1:";
  row.fail_model = [](const fs::path& work) {
    // Tells the fake model library to fail its load with this text, which becomes the whole error
    // line.
    write(work / "mlx.json", R"({"fail_load": "not enough disk space"})");
  };
  row.model_error_line = "Error: not enough disk space";
  row.models_fetched = [](const fs::path& work) {
    std::vector<std::string> models;
    // Each line of mlx.log is one JSON call record. A "load" call names the model that was
    // fetched.
    for (const auto& line : read_lines(work / "mlx.log")) {
      json call = json::parse(line);
      if (call["call"] == "load") models.push_back(call["name"]);
    }
    return models;
  };
  row.script_answer = [](const fs::path& work) {
    // Scripts one answer for the fake model: a single segment from 0 to 1 second, which the
    // service should return as one line of text.
    write(work / "mlx.json",
          json{{"answers",
                {R"([{"Start": 0.0, "End": 1.0, "Speaker": 0, "Content": "Hello there."}])"}}}
              .dump());
  };
  return row;
}

// What the fakes need for an install or a start, scoped to one test's folder.
class FakeEnvironment {
 public:
  // Each ScopedEnv sets one variable for the object's life. The object must therefore outlive the
  // install or start whose fake processes read these variables.
  explicit FakeEnvironment(const fs::path& work)
      : modules_("FAKE_UV_MODULES", kFakeModules.string()),
        tools_("FAKE_UV_TOOLS", kFakeTools.string()),
        fermion_log_("FAKE_FERMION_LOG", (work / "fermion.log").string()),
        fermion_script_("FAKE_FERMION_SCRIPT", (work / "fermion.json").string()),
        mlx_log_("FAKE_MLX_LOG", (work / "mlx.log").string()),
        mlx_script_("FAKE_MLX_SCRIPT", (work / "mlx.json").string()) {}

 private:
  ScopedEnv modules_, tools_, fermion_log_, fermion_script_, mlx_log_, mlx_script_;
};

// Result of one install: its final status and every progress report, in order.
struct Installed {
  Status status = Status::success();
  std::vector<ProgressReport> reports;
  // The ids of the reports that opened a step, in order.
  std::vector<std::string> steps(const Row& row) const {
    std::vector<std::string> out;
    for (const auto& r : reports) {
      for (std::size_t i = 0; i < kStepIds.size(); ++i) {
        // Only a report whose message is exactly the step's label counts as opening the step.
        // Output lines reported as "label: line" do not match, so each step is counted once.
        if (r.step == kStepIds[i] && r.message == row.labels[i]) out.push_back(r.step);
      }
    }
    return out;
  }
  // True if any report's message equals `message` exactly.
  bool saw(const std::string& message) const {
    for (const auto& r : reports) {
      if (r.message == message) return true;
    }
    return false;
  }
};

// Runs the row's install with the fakes' variables set, collects every report and passes each one
// on to `also` when it is given.
Installed install(const Row& row, const EngineDirs& dirs, const UvSource& source,
                  const fs::path& work, const ProgressFn& also = {}) {
  FakeEnvironment fakes(work);
  Installed out;
  out.status = row.install(dirs, source, [&](const ProgressReport& r) {
    out.reports.push_back(r);
    if (also) also(r);
  });
  return out;
}

// Folder named after the service in `work`, with no development folder.
EngineDirs normal_dirs(const Row& row, const fs::path& work) {
  return EngineDirs{work / row.folder_id, std::nullopt};
}

class UvServiceInstall : public ::testing::TestWithParam<Row> {};

TEST_P(UvServiceInstall, RunsSixStepsWithTheInstallEnvironmentAndMarksTheServiceInstalled) {
  const Row& row = GetParam();
  TempDir work;
  FakeUvHost host;
  EngineDirs dirs = normal_dirs(row, work.path());
  Installed result = install(row, dirs, host.source(), work.path());
  ASSERT_TRUE(result.status.ok()) << result.status.error();

  // The six steps open once each, in order, with no step repeated or skipped.
  EXPECT_EQ(result.steps(row), kStepIds);
  for (const auto& r : result.reports) {
    // Each report gives its step's 1-based position out of 6. For example "packages" is at
    // position 3 of kStepIds, so its index must be 4.
    EXPECT_EQ(r.of, 6u);
    auto at = std::find(kStepIds.begin(), kStepIds.end(), r.step);
    ASSERT_NE(at, kStepIds.end()) << r.step;
    EXPECT_EQ(r.index, static_cast<unsigned>(at - kStepIds.begin() + 1)) << r.step;
  }
  // One package is expected per line of the pins file. The packages step must pass on uv's
  // "Installed N packages" line prefixed with its label.
  std::size_t pinned = read_lines(kScripts / row.folder_id / row.pins).size();
  EXPECT_TRUE(result.saw(row.labels[3] + ": Installed " + std::to_string(pinned) + " packages"))
      << "output lines are reported as label: line";
  EXPECT_TRUE(result.saw(row.labels[4] + ": speech model ready"));

  // The marker, script and pins match what was joined into the build, and the service then counts
  // as installed.
  EXPECT_EQ(read_all(dirs.folder / "installed.json"), row.marker);
  EXPECT_EQ(read_all(dirs.folder / "src" / row.script),
            read_all(kScripts / row.folder_id / row.script));
  EXPECT_EQ(read_all(dirs.folder / "requirements" / row.pins),
            read_all(kScripts / row.folder_id / row.pins));
  EXPECT_TRUE(row.installed(dirs));

  const std::string f = dirs.folder.string();
  std::vector<std::vector<std::string>> argv;
  // The fake uv writes one JSON record per call to calls.jsonl in the uv cache folder. Every call
  // must get exactly the five install variables: the cache variable pointing under the service
  // folder and no others. Objects compare regardless of key order.
  for (const auto& line : read_lines(dirs.folder / "cache/calls.jsonl")) {
    json call = json::parse(line);
    argv.push_back(call["argv"].get<std::vector<std::string>>());
    EXPECT_EQ(call["env"], (json{{"UV_PYTHON_INSTALL_DIR", f + "/python"},
                                 {"UV_CACHE_DIR", f + "/cache"},
                                 {"UV_PYTHON_PREFERENCE", "only-managed"},
                                 {row.cache_variable, f + "/" + row.cache_folder},
                                 {"PYTHONUNBUFFERED", "1"}}));
  }
  // Exactly two uv commands run: a fresh venv with Python 3.12, then a pip install of the pins
  // into that venv's python.
  EXPECT_EQ(argv, (std::vector<std::vector<std::string>>{
                      {"venv", "--clear", "--python", "3.12", f + "/venv"},
                      {"pip", "install", "--compile-bytecode", "--python", f + "/venv/bin/python",
                       "-r", f + "/requirements/" + row.pins},
                  }));
  // The model step fetches the row's model exactly once.
  EXPECT_EQ(row.models_fetched(work.path()), std::vector<std::string>{row.model});
}

TEST(PhononInstall, FetchesTheModelIntoItsOwnCache) {
  TempDir work;
  FakeUvHost host;
  Row row = phonon_row();
  EngineDirs dirs = normal_dirs(row, work.path());
  ASSERT_TRUE(install(row, dirs, host.source(), work.path()).status.ok());
  // FERMION_CACHE_DIR points at the service's models folder, so the fake fermion's download lands
  // there.
  EXPECT_TRUE(fs::exists(dirs.folder / "models/phonon-2/weights.safetensors"));
}

// Over a working copy: it keeps counting as installed, its environment with
// what is in it, until the install has ended; uv is used again.
TEST_P(UvServiceInstall, ASecondInstallKeepsTheWorkingCopyAndUvAndRunsEveryCommandAgain) {
  // The first install gives the working copy that the second runs over.
  const Row& row = GetParam();
  TempDir work;
  FakeUvHost host;
  EngineDirs dirs = normal_dirs(row, work.path());
  ASSERT_TRUE(install(row, dirs, host.source(), work.path()).status.ok());
  fs::path script = dirs.folder / "src" / row.script;
  // A hand edit to the script and a stray file in the venv. After the reinstall the script is back
  // to the joined copy, while the venv keeps what was in it.
  std::ofstream(script, std::ios::app) << "\n# edited by hand\n";
  write(dirs.folder / "venv/installed-package", "");

  std::optional<bool> installed_at_first_report;
  Installed again = install(row, dirs, host.source(), work.path(), [&](const ProgressReport&) {
    // The installed check is taken at the first report only, while the reinstall has only just
    // begun.
    if (!installed_at_first_report) installed_at_first_report = row.installed(dirs);
  });
  ASSERT_TRUE(again.status.ok()) << again.status.error();
  EXPECT_EQ(installed_at_first_report, true);
  EXPECT_TRUE(fs::exists(dirs.folder / "venv/installed-package"));
  // calls.jsonl holds both installs' calls, two each. Index 2 is the second install's venv call,
  // which keeps the existing environment instead of clearing it.
  EXPECT_EQ(json::parse(read_lines(dirs.folder / "cache/calls.jsonl")[2])["argv"][1],
            "--allow-existing");
  EXPECT_EQ(host.requests(), 1) << "the uv already there is used again";
  EXPECT_EQ(again.steps(row), kStepIds);
  EXPECT_EQ(read_lines(dirs.folder / "cache/calls.jsonl").size(), 4u);
  EXPECT_EQ(row.models_fetched(work.path()), (std::vector<std::string>{row.model, row.model}));
  EXPECT_EQ(read_all(script), read_all(kScripts / row.folder_id / row.script));
  EXPECT_TRUE(row.installed(dirs));
}

// Each case breaks one step. Its error must match, the last step opened must be that step, and a
// marker left by an earlier install must be gone.
TEST_P(UvServiceInstall, EachFailureEndsAtItsStepWithItsSentenceAndLeavesNoMarker) {
  const Row& row = GetParam();
  struct Case {
    std::string name;
    std::string last_step;
    // Prepares the failure in `work` and `dirs`; may change the uv source.
    std::function<void(const fs::path& work, const EngineDirs& dirs, UvSource& source)> prepare;
    std::string sentence;  // the whole sentence, or its start when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"uv download", "uv",
       [](const fs::path&, const EngineDirs&, UvSource& source) { source.url += "-missing"; },
       "127.0.0.1 refused the download of uv (*"},
      {"files", "files",
       [](const fs::path&, const EngineDirs& dirs, UvSource&) {
         // A file where the requirements folder should be, so the files step cannot make that
         // folder.
         write(dirs.folder / "requirements", "a file in the way");
       },
       "Not a directory*"},
      {"python, with an error line before the last line", "python",
       [](const fs::path&, const EngineDirs&, UvSource&) {
         // Asks the fake uv to fail its call that matches "/venv" (the venv command) with this
         // output. The expected sentence shows how the error is picked. The line containing
         // "error:" is chosen over the last line and trimmed, giving "error: no Python 3.12 to be
         // had".
         setenv("FAKE_UV_FAIL", "/venv", 1);
         setenv("FAKE_UV_FAIL_OUTPUT",
                R"(["resolving", "  error: no Python 3.12 to be had  ", "see the log"])", 1);
       },
       row.labels[2] + ": Python 3.12 failed (exit 3). error: no Python 3.12 to be had"},
      {"packages, with no error line", "packages",
       [&](const fs::path&, const EngineDirs&, UvSource&) {
         // Fails the pip call, whose arguments name the pins file. No line here contains "error:",
         // so the sentence falls back to "Last line: network is down".
         setenv("FAKE_UV_FAIL", row.pins.c_str(), 1);
         setenv("FAKE_UV_FAIL_OUTPUT", R"(["resolving", "network is down"])", 1);
       },
       row.labels[3] + " failed (exit 3). Last line: network is down"},
      {"model", "model",
       [&](const fs::path& work, const EngineDirs&, UvSource&) { row.fail_model(work); },
       row.labels[4] + ": " + row.model + " failed (exit 1). " + row.model_error_line},
      {"uv cannot start", "python",
       [](const fs::path&, const EngineDirs& dirs, UvSource&) {
         // A uv with no execute permission already in the folder. The uv step passes, and the
         // first command, in the python step, cannot be started.
         write(dirs.folder / "bin/uv", "#!/bin/sh\n");
         fs::permissions(dirs.folder / "bin/uv", fs::perms::owner_read | fs::perms::owner_write);
       },
       row.labels[2] + ": could not start (Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    FakeUvHost host;
    EngineDirs dirs = normal_dirs(row, work.path());
    // A complete earlier install: the failed one must not count as installed.
    write(dirs.folder / "installed.json", R"({"complete":true})");
    UvSource source = host.source();
    c.prepare(work.path(), dirs, source);
    Installed result = install(row, dirs, source, work.path());
    // The failure variables are set by prepare and not by FakeEnvironment, so they are cleared
    // here to keep them out of the next case.
    unsetenv("FAKE_UV_FAIL");
    unsetenv("FAKE_UV_FAIL_OUTPUT");

    ASSERT_FALSE(result.status.ok());
    std::string expected = c.sentence;
    // A trailing "*" means the expected text is only the start of the error. The rest depends on
    // the system, such as the refused connection's reason.
    if (!expected.empty() && expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(result.status.error().substr(0, expected.size()), expected)
          << result.status.error();
    } else {
      EXPECT_EQ(result.status.error(), expected);
    }
    ASSERT_FALSE(result.steps(row).empty());
    EXPECT_EQ(result.steps(row).back(), c.last_step);
    EXPECT_FALSE(fs::exists(dirs.folder / "installed.json"));
    EXPECT_FALSE(row.installed(dirs));
  }
}

TEST_P(UvServiceInstall, RefusesADevelopmentCopyAndTouchesNothing) {
  const Row& row = GetParam();
  TempDir work;
  FakeUvHost host;
  fs::create_directories(work.path() / "dev");
  // A development folder is given, so the install must refuse before any report.
  EngineDirs dirs{work.path() / row.folder_id, work.path() / "dev"};
  Installed result = install(row, dirs, host.source(), work.path());
  ASSERT_FALSE(result.status.ok());
  EXPECT_EQ(result.status.error(), row.development_copy);
  // Nothing is reported, nothing is written to either folder, and uv is never downloaded.
  EXPECT_TRUE(result.reports.empty());
  EXPECT_TRUE(fs::is_empty(work.path() / "dev"));
  EXPECT_FALSE(fs::exists(dirs.folder));
  EXPECT_EQ(host.requests(), 0);
}

// Runs each test of the suite once per service, named after the row.
INSTANTIATE_TEST_SUITE_P(EachService, UvServiceInstall,
                         ::testing::Values(phonon_row(), vibevoice_row()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The installed check

class UvServiceInstalled : public ::testing::TestWithParam<Row> {};

// Each case builds a folder from scratch and checks the installed test. A normal copy needs pins
// identical to the joined ones, an installed.json object whose "complete" is boolean true,
// venv/bin/python and src/<script>. A development copy needs only its own python and script.
TEST_P(UvServiceInstalled, NeedsOurPinsTheMarkerThePythonAndTheScript) {
  const Row& row = GetParam();
  const std::string pins = read_all(kScripts / row.folder_id / row.pins);
  struct Case {
    const char* name;
    bool dev;
    std::optional<std::string> pins;    // none: no pins file
    std::optional<std::string> marker;  // none: no installed.json
    bool python;
    bool script;
    bool expected;
  };
  const std::string complete = R"({"complete":true})";
  const Case cases[] = {
      {"complete", false, pins, complete, true, true, true},
      {"pins of another version", false, pins + "extra==1.0\n", complete, true, true, false},
      {"pins cut short", false, pins.substr(0, pins.size() - 1), complete, true, true, false},
      {"no pins", false, std::nullopt, complete, true, true, false},
      {"no marker", false, pins, std::nullopt, true, true, false},
      {"marker not complete", false, pins, R"({"complete":false})", true, true, false},
      {"complete as text", false, pins, R"({"complete":"true"})", true, true, false},
      {"marker not an object", false, pins, "[true]", true, true, false},
      {"no python", false, pins, complete, false, true, false},
      {"no script", false, pins, complete, true, false, false},
      {"development copy with python and script", true, std::nullopt, std::nullopt, true, true,
       true},
      {"development copy without its script", true, pins, complete, true, false, false},
      {"development copy without its python", true, pins, complete, false, true, false},
  };
  for (const Case& c : cases) {
    TempDir work;
    EngineDirs dirs = normal_dirs(row, work.path());
    fs::path code = dirs.folder / "src";
    fs::path venv = dirs.folder / "venv";
    // A development copy keeps its code in the development folder and its python in dev_venv
    // there.
    if (c.dev) {
      dirs.dev_dir = work.path() / "dev";
      code = *dirs.dev_dir;
      venv = *dirs.dev_dir / row.dev_venv;
    }
    fs::create_directories(dirs.folder);
    fs::create_directories(code);
    if (c.pins) write(dirs.folder / "requirements" / row.pins, *c.pins);
    if (c.marker) write(dirs.folder / "installed.json", *c.marker);
    if (c.python) write(venv / "bin/python", "");
    if (c.script) write(code / row.script, "");
    EXPECT_EQ(row.installed(dirs), c.expected) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(EachService, UvServiceInstalled,
                         ::testing::Values(phonon_row(), vibevoice_row()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Starting an installed service

// One second of a 440 Hz tone as a 16 kHz mono 16-bit WAV file.
std::string tone_wav() {
  const int rate = 16000;
  std::string samples;
  for (int i = 0; i < rate; ++i) {
    // Amplitude 0.3 of full scale. At i = 0 the value is 0, and 440 Hz at a 16000 Hz rate gives
    // 440 cycles over the 16000 samples.
    auto v = static_cast<int16_t>(0.3 * 32767 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    // Little-endian bytes: low byte, then high byte. Masking with 0xff keeps negative samples
    // right.
    samples.push_back(static_cast<char>(v & 0xff));
    samples.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                       static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
  };
  auto u16 = [](uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
  };
  auto size = static_cast<uint32_t>(samples.size());
  // Standard PCM WAV header. The RIFF size is 36 header bytes after it plus the data, and the
  // format is 1 (PCM) with 1 channel. The byte rate is rate × 2 = 32000 for 2-byte mono samples,
  // with a block of 2 bytes and 16 bits per sample.
  return "RIFF" + u32(36 + size) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
         u32(rate * 2) + u16(2) + u16(16) + "data" + u32(size) + samples;
}

// Each test gets its own folder in work_, shared between installed_copy and the test body.
class UvServiceStart : public ::testing::TestWithParam<Row> {
 protected:
  // An installed copy in this test's folder.
  EngineDirs installed_copy() {
    const Row& row = GetParam();
    FakeUvHost host;
    EngineDirs dirs = normal_dirs(row, work_.path());
    Installed result = install(row, dirs, host.source(), work_.path());
    EXPECT_TRUE(result.status.ok()) << result.status.error();
    return dirs;
  }

  TempDir work_;
};

TEST_P(UvServiceStart, RefusesAServiceThatIsNotInstalled) {
  const Row& row = GetParam();
  EngineProcess process(free_port());
  // Nothing was installed in work_, so the start must refuse and leave the process stopped.
  Status started = row.start(process, normal_dirs(row, work_.path()), {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), row.not_installed);
  EXPECT_EQ(engine_state(process), EngineRun::stopped);
}

TEST_P(UvServiceStart, TranscribesFilesOnItsPortForAllowedPagesOnly) {
  const Row& row = GetParam();
  EngineDirs dirs = installed_copy();
  ASSERT_FALSE(HasFailure());
  FakeEnvironment fakes(work_.path());
  // Scripts the model's answer before the start, so the service process picks it up.
  row.script_answer(work_.path());
  uint16_t port = free_port();
  EngineProcess process(port);
  Status started = row.start(process, dirs, {"https://allowed.example"});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(ready(process)) << ::testing::PrintToString(recent_log_lines(process));
  bool listening = false;
  for (const auto& line : recent_log_lines(process)) {
    // Some recent log line must contain the listening text followed by this port.
    listening = listening || line.find(row.listening + std::to_string(port)) != std::string::npos;
  }
  EXPECT_TRUE(listening) << ::testing::PrintToString(recent_log_lines(process));

  using boost::beast::http::verb;
  Answer health = http(port, verb::get, "/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(json::parse(health.body)["service"], row.health_name);
  // A request with no Origin header is accepted. With an Origin, only origins passed to start are
  // allowed; any other gets 403.
  EXPECT_EQ(http(port, verb::get, "/health", "https://allowed.example").status, 200);
  EXPECT_EQ(http(port, verb::get, "/health", "https://elsewhere.example").status, 403);

  // The WAV is posted as the body of a new job. The service answers 202 with the job's id, and the
  // job is then polled for up to a minute until it ends.
  Answer created = http(port, verb::post, "/jobs?name=tone.wav", std::nullopt, tone_wav());
  ASSERT_EQ(created.status, 202) << created.body;
  std::string id = json::parse(created.body)["id"];
  json job;
  ASSERT_TRUE(wait_until(
      [&] {
        job = json::parse(http(port, verb::get, "/jobs/" + id).body);
        return job["status"] == "done" || job["status"] == "error";
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(job["status"], "done") << job.dump();
  ASSERT_EQ(job["result"]["lines"].size(), 1u) << job.dump();
  EXPECT_EQ(job["result"]["lines"][0]["text"], "Hello there.");
  stop_process(process);
}

TEST_P(UvServiceStart, BringsItsScriptUpToDateBeforeStartingAndNotWhileRunning) {
  const Row& row = GetParam();
  EngineDirs dirs = installed_copy();
  ASSERT_FALSE(HasFailure());
  FakeEnvironment fakes(work_.path());
  fs::path script = dirs.folder / "src" / row.script;
  const std::string embedded = read_all(kScripts / row.folder_id / row.script);
  std::ofstream(script, std::ios::app) << "\n# edited by hand\n";

  EngineProcess process(free_port());
  ASSERT_TRUE(row.start(process, dirs, {}).ok());
  // Start writes the joined script back over the hand edit before launching.
  EXPECT_EQ(read_all(script), embedded);
  ASSERT_TRUE(ready(process)) << ::testing::PrintToString(recent_log_lines(process));
  std::ofstream(script, std::ios::app) << "\n# edited while running\n";
  // Started again while running, it succeeds but leaves the running copy's script alone.
  ASSERT_TRUE(row.start(process, dirs, {}).ok());
  EXPECT_NE(read_all(script), embedded) << "a start while running touches nothing";
  stop_process(process);

  // A script that cannot be written ends the start.
  fs::remove(script);
  // A directory in the script's place makes the rewrite fail. That failure becomes the start's
  // error, and nothing is launched.
  fs::create_directory(script);
  Status started = row.start(process, dirs, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Is a directory");
  EXPECT_EQ(engine_state(process), EngineRun::stopped);
}

TEST_P(UvServiceStart, RunsADevelopmentCopyFromItsOwnEnvironmentUnchanged) {
  const Row& row = GetParam();
  EngineDirs installed = installed_copy();
  ASSERT_FALSE(HasFailure());
  FakeEnvironment fakes(work_.path());
  fs::path dev = work_.path() / "dev";
  write(dev / row.script, read_all(kScripts / row.folder_id / row.script) + "\n# a change\n");
  const std::string changed = read_all(dev / row.script);
  // The development environment's python records how it was started, then
  // runs the installed environment's.
  fs::path seen = work_.path() / "seen";
  // The fake python records its arguments one per line, its working folder and its environment
  // into `seen`, then hands over to the installed venv's python so the service really starts.
  write(dev / row.dev_venv / "bin/python",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > '" +
            (seen / "argv").string() + "'\npwd > '" + (seen / "cwd").string() + "'\nenv > '" +
            (seen / "env").string() + "'\nexec '" +
            (installed.folder / "venv/bin/python").string() + "' \"$@\"\n");
  fs::permissions(dev / row.dev_venv / "bin/python", fs::perms::owner_all);
  fs::create_directories(seen);
  EngineDirs dirs{installed.folder, dev};
  // A development copy needs no marker and no pins.
  fs::remove(installed.folder / "installed.json");

  uint16_t port = free_port();
  EngineProcess process(port);
  Status started = row.start(process, dirs, {"https://a.example", "https://b.example"});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(ready(process)) << ::testing::PrintToString(recent_log_lines(process));
  stop_process(process);
  // A development copy's script is run as it is, never rewritten.
  EXPECT_EQ(read_all(dev / row.script), changed);

  // The script runs from the development folder, given its port and the row's model.
  EXPECT_EQ(read_lines(seen / "argv"),
            (std::vector<std::string>{(dev / row.script).string(), "--port", std::to_string(port),
                                      "--model", row.model}));
  EXPECT_EQ(read_lines(seen / "cwd"), std::vector<std::string>{dev.string()});
  std::map<std::string, std::string> env;
  for (const auto& line : read_lines(seen / "env")) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::map<std::string, std::string> expected = row.start_extra;
  // The model cache still points into the installed folder, even for a development copy.
  expected[row.cache_variable] = (installed.folder / row.cache_folder).string();
  expected["PYTHONUNBUFFERED"] = "1";
  expected["PATH"] = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  expected["ALLOWED_ORIGINS"] = "https://a.example,https://b.example";
  // Only these variables are checked. Others from the parent environment may be present too.
  for (const auto& [name, value] : expected) EXPECT_EQ(env[name], value) << name;
}

INSTANTIATE_TEST_SUITE_P(EachService, UvServiceStart,
                         ::testing::Values(phonon_row(), vibevoice_row()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace harlowmere::engine
