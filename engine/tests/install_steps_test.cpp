/*
 * Tests run_install_step, which runs an InstallCommand, reports each output line under the step's
 * label from a StepTable, and on failure builds one sentence from the exit code and a line chosen
 * by a LineHandlerKind. It also covers failed_package_in, which pulls a package name out of uv,
 * pip and npm lines; is_offline_line, which spots lines telling of an unreachable server; and
 * find_step, which places a step id in the table. Commands are shell scripts, so each case
 * controls stdout, stderr and the exit code.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "install/install_steps.h"

namespace harlowmere::engine {
namespace {

// Wraps a script as /bin/sh -c script with nothing in the third field, so each case sets its own
// output and exit code.
InstallCommand shell(const std::string& script) {
  return InstallCommand{"/bin/sh", {"-c", script}, {}};
}

// A step's position in this table gives its index: uv is 1, packages 2, done 3, and every step's
// of is 3.
const StepTable kTable = {{"uv", "Getting the installer (uv)"},
                          {"packages", "Installing the packages"},
                          {"done", "Finishing"}};

TEST(RunInstallStep, FailureSentencesOfTheThreeHandlers) {
  struct Case {
    const char* name;
    LineHandlerKind kind;
    const char* script;
    std::string sentence;  // empty: success
  };
  const std::string label = "Installing the packages";
  // The cases show the rules. plain quotes the last line. error_word quotes the last trimmed line
  // holding Error or error:, reading stderr too. npm quotes a line starting with Error or holding
  // Error:, and ignores lower-case error:. When nothing matches, both fall back to Last line. A
  // shell killed by a signal reports exit -1.
  const std::vector<Case> cases = {
      {"plain, one line", LineHandlerKind::plain, "echo 'no luck'; exit 1",
       label + " failed (exit 1). Last line: no luck"},
      {"plain, silent", LineHandlerKind::plain, "exit 2", label + " failed (exit 2). Last line: "},
      {"plain ignores errors", LineHandlerKind::plain, "echo 'Error: x'; echo after; exit 1",
       label + " failed (exit 1). Last line: after"},
      {"plain, killed", LineHandlerKind::plain, "echo bye; kill -9 $$",
       label + " failed (exit -1). Last line: bye"},
      {"plain, success", LineHandlerKind::plain, "echo fine", ""},
      {"error word, indented Error", LineHandlerKind::error_word,
       "echo '   RuntimeError: broke  '; echo ordinary; exit 1",
       label + " failed (exit 1). RuntimeError: broke"},
      {"error word, lower-case error:", LineHandlerKind::error_word,
       "echo 'error: no match' >&2; sleep 0.1; echo later; exit 1",
       label + " failed (exit 1). error: no match"},
      {"error word, last error wins", LineHandlerKind::error_word,
       "echo 'Error one'; echo 'Error two'; echo tail; exit 1",
       label + " failed (exit 1). Error two"},
      {"error word, none seen", LineHandlerKind::error_word,
       "echo 'an error without colon'; exit 1",
       label + " failed (exit 1). Last line: an error without colon"},
      {"npm, leading Error", LineHandlerKind::npm, "echo '  Error something'; echo x; exit 1",
       label + " failed (exit 1). Error something"},
      {"npm, Error: inside", LineHandlerKind::npm, "echo 'npm ERR! TypeError: bad'; echo x; exit 1",
       label + " failed (exit 1). npm ERR! TypeError: bad"},
      {"npm, Error without colon inside", LineHandlerKind::npm,
       "echo 'SomeError here'; echo x; exit 1", label + " failed (exit 1). Last line: x"},
      {"npm, lower-case error: is not picked", LineHandlerKind::npm, "echo 'error: nope'; exit 1",
       label + " failed (exit 1). Last line: error: nope"},
  };
  for (const auto& c : cases) {
    std::vector<ProgressReport> reports;
    base::Status status = run_install_step(kTable, "packages", shell(c.script), c.kind,
                                           [&](const ProgressReport& r) { reports.push_back(r); });
    if (c.sentence.empty()) {
      EXPECT_TRUE(status.ok()) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), c.sentence) << c.name;
    }
    // The first report comes before any output: step packages at index 2 of 3, with the bare
    // label.
    ASSERT_FALSE(reports.empty()) << c.name;
    EXPECT_EQ(reports[0], (ProgressReport{"packages", 2, 3, label})) << c.name;
  }
}

TEST(RunInstallStep, ReportsEachLineWithTheStepsLabel) {
  std::vector<ProgressReport> reports;
  ASSERT_TRUE(run_install_step(kTable, "uv", shell("echo one; echo two"), LineHandlerKind::plain,
                               [&](const ProgressReport& r) { reports.push_back(r); })
                  .ok());
  // One report with the bare label comes first; then each line is reported as the label, a colon
  // and the line. index and of stay those of the step.
  EXPECT_EQ(reports, (std::vector<ProgressReport>{
                         {"uv", 1, 3, "Getting the installer (uv)"},
                         {"uv", 1, 3, "Getting the installer (uv): one"},
                         {"uv", 1, 3, "Getting the installer (uv): two"},
                     }));
}

TEST(RunInstallStep, CommandThatCannotStart) {
  // A null callback is accepted. A command that cannot be started gives the label and the system's
  // error text instead of an exit code.
  base::Status status =
      run_install_step(kTable, "packages", InstallCommand{"/nonexistent/uv", {}, {}},
                       LineHandlerKind::plain, nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Installing the packages: could not start (No such file or directory)");
}

TEST(FailedPackageIn, NamesWhatUvPipAndNpmCouldNotInstall) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  × Failed to build `sentencepiece==0.2.0`", "sentencepiece==0.2.0"},
      {"  × Failed to download `torch==2.5.1`", "torch==2.5.1"},
      {"error: Failed to download `cpython-3.11.13-macos-aarch64-none`",
       "cpython-3.11.13-macos-aarch64-none"},
      {"error: Failed to fetch: `https://pypi.org/simple/parakeet-mlx/`", "parakeet-mlx"},
      {"  × Failed to download `https://files.pythonhosted.org/packages/ab/mlx-0.9.whl`",
       "mlx-0.9.whl"},
      {"  ╰─▶ Because nemo-toolkit was not found in the package registry and you require "
       "nemo-toolkit, we can conclude that your requirements are unsatisfiable.",
       "nemo-toolkit"},
      {"  ╰─▶ Because there is no version of numpy==9.9 and you require numpy==9.9, we can "
       "conclude that your requirements are unsatisfiable.",
       "numpy==9.9"},
      {"ERROR: No matching distribution found for mlx==0.0.1", "mlx==0.0.1"},
      {"npm error 404  '@desert-ant-labs/voz@4.2.0' is not in this registry.",
       "@desert-ant-labs/voz@4.2.0"},
      {"npm error 404 Not Found - GET https://registry.npmjs.org/@desert-ant-labs%2fduv - Not "
       "found",
       "@desert-ant-labs/duv"},
      {"npm error path /data/voz/app/node_modules/onnxruntime-node", "onnxruntime-node"},
      {"npm ERR! path /data/voz/app/node_modules/@scope/pkg/build", "@scope/pkg"},
      // Lines that name nothing.
      {"Resolved 42 packages in 1.2s", std::nullopt},
      {"error: Failed to install the packages", std::nullopt},
      {"path /data/voz/app/node_modules/x", std::nullopt},
      {"npm error code E404", std::nullopt},
  };
  // The cases show the rules. A URL yields its last path segment or file name, and %2f in an npm
  // URL becomes /. A node_modules path yields the package, keeping both parts of a scoped name and
  // dropping what follows it. Lines like the last four give nullopt.
  for (const auto& [line, package] : cases) {
    EXPECT_EQ(failed_package_in(line), package) << line;
  }
}

TEST(RunInstallStep, TheSentenceNamesThePackageOrWhatTheStepFetches) {
  const std::string label = "Installing the packages";
  struct Case {
    const char* script;
    const char* subject;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"echo '  × Failed to build `sentencepiece==0.2.0`' >&2; echo '  Caused by: no cc' >&2; "
       "exit 1",
       "", label + ": sentencepiece==0.2.0 failed (exit 1). Last line:   Caused by: no cc"},
      {"echo 'Repository Not Found'; exit 1", "nvidia/model",
       label + ": nvidia/model failed (exit 1). Last line: Repository Not Found"},
      {"echo '  × Failed to download `torch==2.5.1`'; exit 1", "nvidia/model",
       label + ": torch==2.5.1 failed (exit 1). Last line:   × Failed to download `torch==2.5.1`"},
  };
  for (const auto& c : cases) {
    // A package named in the output goes after the label and wins over the subject. The subject is
    // used only when no line names a package.
    base::Status status = run_install_step(kTable, "packages", shell(c.script),
                                           LineHandlerKind::plain, nullptr, c.subject);
    ASSERT_FALSE(status.ok()) << c.script;
    EXPECT_EQ(status.error(), c.sentence);
  }
}

// Offline, the package tools' own words are no instruction: the sentence
// says what to check, and quotes the line that told.
TEST(RunInstallStep, AnUnreachableServerSaysToCheckTheConnection) {
  const std::string label = "Installing the packages";
  const std::string check = "). Check that it is online, then press Try again.";
  struct Case {
    const char* name;
    LineHandlerKind kind;
    const char* script;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"uv, no name service", LineHandlerKind::plain,
       "echo 'error: Failed to fetch: `https://pypi.org/simple/numpy/`' >&2; "
       "echo '  Caused by: dns error: failed to lookup address information: Temporary failure in "
       "name resolution' >&2; echo '  Caused by: more' >&2; exit 2",
       label +
           ": numpy failed (exit 2). This computer could not reach the server it downloads "
           "from (Caused by: dns error: failed to lookup address information: Temporary "
           "failure in name resolution" +
           check},
      {"npm, ENOTFOUND", LineHandlerKind::npm,
       "echo 'npm error code ENOTFOUND'; echo 'npm error Error: getaddrinfo x'; exit 1",
       label +
           " failed (exit 1). This computer could not reach the server it downloads from (npm "
           "error code ENOTFOUND" +
           check},
      {"a model download, refused", LineHandlerKind::error_word,
       "echo 'ConnectionError: [Errno 111] Connection refused'; exit 1",
       label +
           " failed (exit 1). This computer could not reach the server it downloads from "
           "(ConnectionError: [Errno 111] Connection refused" +
           check},
  };
  for (const auto& c : cases) {
    // The uv case still names numpy from its fetch URL and quotes the dns line trimmed of its
    // indent, rather than the fetch line before it or the Caused by line after it. The exit code
    // appears whatever it is. The npm case quotes the ENOTFOUND line, not the getaddrinfo line
    // that follows.
    base::Status status = run_install_step(kTable, "packages", shell(c.script), c.kind, nullptr);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error(), c.sentence) << c.name;
  }
  for (const char* line :
       {"Resolved 12 packages in 3ms", "error: no matching version", "npm error code E404"}) {
    EXPECT_FALSE(is_offline_line(line)) << line;
  }
}

TEST(FindStep, UnknownIdsCountAsFirstWithTheirOwnLabel) {
  // An id missing from the table gets index 1, the table's size as of, and its own id as label, so
  // its reports still show something.
  Step known = find_step(kTable, "done");
  EXPECT_EQ(known.index, 3u);
  EXPECT_EQ(known.of, 3u);
  EXPECT_EQ(known.label, "Finishing");
  Step unknown = find_step(kTable, "mystery");
  EXPECT_EQ(unknown.index, 1u);
  EXPECT_EQ(unknown.of, 3u);
  EXPECT_EQ(unknown.label, "mystery");
}

}  // namespace
}  // namespace harlowmere::engine
