/*
 * Checks how the tray turns a snapshot of engine states into its status line and two menu items,
 * and how that snapshot is gathered. The table test feeds tray_status_of hand-built TraySnapshot
 * values. The snapshot test replaces each EngineChecks probe with a lambda that records its calls,
 * so the order and number of probes can be asserted. The last test builds real checks over an
 * empty temporary data folder and an empty environment.
 */
#include "tray/tray_status.h"

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "tray/tray_icon.h"

namespace harlowmere::app {
namespace {

using engine::EngineRun;
// Short aliases so the case table reads as engine states.
constexpr auto stopped = EngineRun::stopped;
constexpr auto starting = EngineRun::starting;
constexpr auto ready = EngineRun::ready;

// One row of the table; name is streamed into every failed expectation so the failing row can be
// found.
struct RefreshCase {
  const char* name;
  TraySnapshot snapshot;
  TrayStatus expected;
};

// Takes voz_engines fourth, right after voz, so Voz rows can list engine names without spelling
// out VibeVoice and Phonon states. The braces still put it last, so changing either order silently
// shifts fields.
TraySnapshot on_port(std::uint16_t port, EngineSeen speech, EngineSeen voz = {},
                     std::vector<std::string> voz_engines = {}, EngineSeen vibevoice = {},
                     EngineSeen phonon = {}) {
  return {port, speech, voz, vibevoice, phonon, std::move(voz_engines)};
}

TEST(TrayStatus, TextsAndFlagsFollowTheSnapshot) {
  // Expected engine item for every row where speech is installed, stopped and its port silent.
  const TrayItemLook start_engine{"Start the speech engine", true};
  // Expected Voz item whenever a row leaves Voz at its default state.
  const TrayItemLook voz_missing{"Vaz + Iru not installed (Setup and checks)", false};
  // Together the rows show several rules. A port that answers while its engine is stopped reads as
  // started elsewhere and disables the item. An engine not installed keeps its item disabled even
  // when services are up. The status line names VibeVoice before Phonon.
  const RefreshCase cases[] = {
      {"no services, nothing installed",
       {std::nullopt, {}, {}, {}, {}, {}},
       {"Services are not running",
        {"Speech engine not installed (Setup and checks)", false},
        voz_missing}},
      {"speech engine installed and off",
       on_port(8780, {stopped, false, true}),
       {"Services on port 8780 - speech engine off", start_engine, voz_missing}},
      {"speech engine starting",
       on_port(8781, {starting}),
       {"Services on port 8781 - speech engine starting...",
        {"Stop the speech engine (starting...)", true},
        voz_missing}},
      {"speech engine ready",
       on_port(8780, {ready}),
       {"Services on port 8780 - speech engine running",
        {"Stop the speech engine", true},
        voz_missing}},
      {"speech engine started elsewhere",
       on_port(8780, {stopped, true, true}),
       {"Services on port 8780 - speech engine running (started elsewhere)",
        {"Speech engine started elsewhere", false},
        voz_missing}},
      {"voz and granite running",
       on_port(8780, {stopped, false, true}, {ready}, {"voz", "granite"}),
       {"Services on port 8780 - speech engine off, Vaz + Iru and Granite on",
        start_engine,
        {"Stop Vaz + Iru and Granite", true}}},
      {"voz starting with no engine list",
       on_port(8780, {stopped, false, true}, {starting}, {}),
       {"Services on port 8780 - speech engine off, Vaz + Iru on",
        start_engine,
        {"Stop Vaz + Iru (starting...)", true}}},
      {"only granite installed, stopped",
       on_port(8780, {stopped, false, true}, {stopped, false, true}, {"granite"}),
       {"Services on port 8780 - speech engine off", start_engine, {"Start Granite", true}}},
      {"voz answering elsewhere",
       on_port(8780, {stopped, false, true}, {stopped, true, false}, {"granite"}),
       {"Services on port 8780 - speech engine off, Granite on",
        start_engine,
        {"Granite started elsewhere", false}}},
      {"phonon and vibevoice answering elsewhere",
       on_port(8790, {stopped, false, false}, {}, {}, {stopped, true}, {stopped, true}),
       {"Services on port 8790 - speech engine off, VibeVoice on, Phonon on",
        {"Speech engine not installed (Setup and checks)", false},
        voz_missing}},
      {"phonon run by us",
       on_port(8780, {stopped, false, true}, {}, {}, {}, {ready}),
       {"Services on port 8780 - speech engine off, Phonon on", start_engine, voz_missing}},
  };
  // Fields are compared one by one, so a failure names both the row and the field that differs.
  for (const auto& c : cases) {
    const TrayStatus got = tray_status_of(c.snapshot);
    EXPECT_EQ(got.status_line, c.expected.status_line) << c.name;
    EXPECT_EQ(got.engine.text, c.expected.engine.text) << c.name;
    EXPECT_EQ(got.engine.enabled, c.expected.engine.enabled) << c.name;
    EXPECT_EQ(got.voz.text, c.expected.voz.text) << c.name;
    EXPECT_EQ(got.voz.enabled, c.expected.voz.enabled) << c.name;
  }
}

// Names follow list order. An empty list, or a name it does not know such as something, gives the
// Vaz + Iru default.
TEST(TrayStatus, VozNamesJoinInListOrder) {
  EXPECT_EQ(voz_display_name({}), "Vaz + Iru");
  EXPECT_EQ(voz_display_name({"voz", "granite"}), "Vaz + Iru and Granite");
  EXPECT_EQ(voz_display_name({"granite", "voz"}), "Granite and Vaz + Iru");
  EXPECT_EQ(voz_display_name({"granite"}), "Granite");
  EXPECT_EQ(voz_display_name({"something"}), "Vaz + Iru");
}

// The snapshot probes a port only while its engine is stopped, and asks for
// the install only when the port is silent.
TEST(TrayStatus, SnapshotProbesOnlyStoppedEngines) {
  Backend backend;
  std::vector<std::uint16_t> probed;
  std::vector<engine::EngineKind> asked;
  EngineChecks checks;
  // Speech is made ready and every other kind stopped, so only the stopped engines should be
  // probed.
  checks.state = [](engine::EngineKind kind) {
    return kind == engine::EngineKind::speech ? ready : stopped;
  };
  // Records each probed port; only 8768, the Voz port per engine_port in the next test, answers.
  checks.port_in_use = [&](std::uint16_t port) {
    probed.push_back(port);
    return port == 8768;
  };
  // Records every install question; the expectations below require none.
  checks.installed = [&](engine::EngineKind kind) {
    asked.push_back(kind);
    return true;
  };
  checks.voz_engines = [] { return std::vector<std::string>{"granite"}; };
  const TraySnapshot snapshot = take_tray_snapshot(backend, checks);
  // With a default Backend no services port is found, so services_port stays empty.
  EXPECT_FALSE(snapshot.services_port);
  // Exactly these three ports are probed, each once and in this order.
  EXPECT_EQ(probed, (std::vector<std::uint16_t>{8768, 8769, 8770}));
  EXPECT_TRUE(asked.empty()) << "the voz port answers, so its install is not asked";
  EXPECT_TRUE(snapshot.voz.port_answers);
  // The engine list is passed through unchanged from checks.voz_engines.
  EXPECT_EQ(snapshot.voz_engines, std::vector<std::string>{"granite"});
}

// On a fresh data folder no engine is installed or running and the Voz
// service lists no engines; a start of one not installed fails with a sentence.
TEST(EngineChecks, AFreshDataFolderHasNoEngine) {
  // A new empty data folder and an empty environment map keep installs and variables of the
  // machine running the test out of the result.
  harlowmere::testing::TempFolder data;
  auto backend = make_backend(data.path(), base::Environment::from_map({}));
  const EngineChecks checks = default_engine_checks(backend);
  for (auto kind : {engine::EngineKind::speech, engine::EngineKind::voz,
                    engine::EngineKind::vibevoice, engine::EngineKind::phonon}) {
    EXPECT_FALSE(checks.installed(kind));
    EXPECT_EQ(checks.state(kind), stopped);
  }
  EXPECT_TRUE(checks.voz_engines().empty());
  // start returns a result whose error() is the whole sentence, not a code.
  EXPECT_EQ(checks.start(engine::EngineKind::phonon).error(),
            "Phonon is not installed yet, or this version of the app needs it installed again.");
  // 8768 is the port the snapshot test treats as the Voz port.
  EXPECT_EQ(engine_port(engine::EngineKind::voz), 8768);
  EXPECT_EQ(engine_log_prefix(engine::EngineKind::vibevoice), "vibevoice service");
}

}  // namespace
}  // namespace harlowmere::app
