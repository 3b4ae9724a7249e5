#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/install_steps.h"

namespace harlowmere::engine {
namespace {

InstallCommand shell(const std::string& script) {
  return InstallCommand{"/bin/sh", {"-c", script}, {}};
}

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
    ASSERT_FALSE(reports.empty()) << c.name;
    EXPECT_EQ(reports[0], (ProgressReport{"packages", 2, 3, label})) << c.name;
  }
}

TEST(RunInstallStep, ReportsEachLineWithTheStepsLabel) {
  std::vector<ProgressReport> reports;
  ASSERT_TRUE(run_install_step(kTable, "uv", shell("echo one; echo two"), LineHandlerKind::plain,
                               [&](const ProgressReport& r) { reports.push_back(r); })
                  .ok());
  EXPECT_EQ(reports, (std::vector<ProgressReport>{
                         {"uv", 1, 3, "Getting the installer (uv)"},
                         {"uv", 1, 3, "Getting the installer (uv): one"},
                         {"uv", 1, 3, "Getting the installer (uv): two"},
                     }));
}

TEST(RunInstallStep, CommandThatCannotStart) {
  base::Status status =
      run_install_step(kTable, "packages", InstallCommand{"/nonexistent/uv", {}, {}},
                       LineHandlerKind::plain, nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Installing the packages: could not start (No such file or directory)");
}

TEST(FindStep, UnknownIdsCountAsFirstWithTheirOwnLabel) {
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
