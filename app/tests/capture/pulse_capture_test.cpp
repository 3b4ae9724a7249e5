// The shell's capture against a real PulseAudio server. Run under
// platform/tests/capture/with_pulse.sh, which starts a private server and
// points PULSE_SERVER at it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "capture/linux_capture_backend.h"
#include "capture/shell_capture.h"
#include "capture_provider_contract.h"
#include "capture_test_support.h"
#include "child_process.h"

namespace harlowmere::app {
namespace {

using namespace std::chrono_literals;
using core::testing::CaptureProviderContract;
using testing::ChildProcess;
using testing::decibels;
using testing::new_probe;
using testing::tone_power;

// The id of the contract fixture's keeper stream, which listed() leaves out so that counts cover
// only this file's players.
constexpr const char* kKeeper = "org.harlowmere.test.keeper";

class NeedsPulseServer : public ::testing::Environment {
 public:
  // Reports a failure at setup when PULSE_SERVER is unset or empty, so the tests are not run
  // against whatever server the user has.
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(server != nullptr && *server != '\0')
        << "PULSE_SERVER is not set: run these tests through "
           "platform/tests/capture/with_pulse.sh (ctest does), which starts a private server.";
  }
};
// Registered during static initialisation; gtest takes ownership and runs it before the tests.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NeedsPulseServer);

std::shared_ptr<ShellCapture> new_capture() {
  return std::make_shared<ShellCapture>(std::make_shared<platform::LinuxCaptureBackend>());
}

// Runs the shared capture-provider contract against this backend, with an id that no app plays and
// the keeper's id.
INSTANTIATE_TEST_SUITE_P(ShellCaptureOverPulseAudio, CaptureProviderContract,
                         ::testing::Values(core::testing::CaptureProviderContractCase{
                             "PulseAudio", [] { return new_capture(); }, "com.example.NoSuchApp",
                             kKeeper}),
                         core::testing::contract_case_name);

// Prepends the tone program, so callers pass only its options; the child is killed when the
// returned pointer is destroyed.
std::unique_ptr<ChildProcess> play(std::vector<std::string> args) {
  args.insert(args.begin(), CAPTURE_TONE_PROGRAM);
  auto child = std::make_unique<ChildProcess>(std::move(args));
  EXPECT_TRUE(child->started()) << "could not start " << CAPTURE_TONE_PROGRAM;
  return child;
}

// The listed applications other than the fixture's keeper stream.
std::vector<core::AudioApp> listed(ShellCapture& capture) {
  auto apps = capture.list_running_apps();
  EXPECT_TRUE(apps.ok()) << apps.error();
  std::vector<core::AudioApp> out;
  if (!apps.ok()) return out;
  for (const core::AudioApp& app : apps.value()) {
    if (app.bundle != kKeeper) out.push_back(app);
  }
  return out;
}

// Waits until `count` applications besides the keeper are listed.
bool wait_listed(ShellCapture& capture, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // At least count, so an extra stream does not fail the wait; polls every 20 ms for up to 10 s.
    if (listed(capture).size() >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The last `count` samples once that many more than `after` have arrived.
std::vector<float> samples_after(testing::SinkProbe& chunks, std::size_t after, std::size_t count) {
  // Waits for after plus count, so the first after samples, the start-up, are skipped; if fewer
  // arrive within 10 s, whatever is there is used.
  EXPECT_TRUE(chunks.wait_for_samples(after + count, 10s)) << "too few samples arrived";
  auto all = chunks.samples();
  if (all.size() < count) return all;
  // Takes the tail: with after 3200 and count 16000 at 16 kHz, that is one second of sound
  // following at least 0.2 s of start-up.
  return std::vector<float>(all.end() - static_cast<long>(count), all.end());
}

TEST(PulseCapture, ListsPlayingAppsWithIdsNamesAndPidsSortedByName) {
  auto capture = new_capture();
  auto beta = play({"--id", "org.test.beta", "--name", "beta", "--freq", "1000"});
  auto alpha = play({"--id", "org.test.alpha", "--name", "Alpha", "--freq", "440"});
  // alpha starts second but is listed first, because "ALPHA" sorts before "BETA".
  ASSERT_TRUE(wait_listed(*capture, 2));
  auto apps = listed(*capture);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].bundle, "org.test.alpha");
  EXPECT_EQ(apps[0].name, "Alpha");
  EXPECT_EQ(apps[0].pid, alpha->pid());
  EXPECT_EQ(apps[1].bundle, "org.test.beta");
  EXPECT_EQ(apps[1].name, "beta");
  EXPECT_EQ(apps[1].pid, beta->pid());
}

TEST(PulseCapture, KnowsTheIdOfEachPlayingProcess) {
  auto alpha = play({"--id", "org.test.alpha", "--name", "Alpha", "--freq", "440"});
  auto capture = new_capture();
  ASSERT_TRUE(wait_listed(*capture, 1));
  // A separate PulseAudio connection maps each playing pid to its id.
  platform::PulseAudioCapture pulse;
  auto ids = pulse.app_ids_by_pid();
  ASSERT_TRUE(ids.contains(alpha->pid()));
  EXPECT_EQ(ids[alpha->pid()], "org.test.alpha");
}

TEST(PulseCapture, OneAppsCaptureHearsOnlyItsTone) {
  auto capture = new_capture();
  auto low = play({"--id", "org.test.low", "--name", "Low", "--freq", "440"});
  auto high = play({"--id", "org.test.high", "--name", "High", "--freq", "1000"});
  ASSERT_TRUE(wait_listed(*capture, 2));
  auto chunks = new_probe();
  // The first capture gets handle 1, which stop_capture then takes.
  ASSERT_EQ(capture->start_capture("org.test.low", chunks->sink()).value(), 1u);
  auto samples = samples_after(*chunks, 3200, 16000);
  capture->stop_capture(1);
  // 440 Hz must stand 40 dB above both the other app's 1000 Hz and 700 Hz, where nothing plays.
  EXPECT_GT(decibels(tone_power(samples, 440), tone_power(samples, 1000)), 40);
  EXPECT_GT(decibels(tone_power(samples, 440), tone_power(samples, 700)), 40);
}

TEST(PulseCapture, CapturingAllSoundsHearsEveryApp) {
  auto capture = new_capture();
  auto low = play({"--id", "org.test.low", "--name", "Low", "--freq", "440"});
  auto high = play({"--id", "org.test.high", "--name", "High", "--freq", "1000"});
  ASSERT_TRUE(wait_listed(*capture, 2));
  auto chunks = new_probe();
  // nullopt captures every app's sound; 8000 samples, half a second, are skipped first.
  ASSERT_EQ(capture->start_capture(std::nullopt, chunks->sink()).value(), 1u);
  auto samples = samples_after(*chunks, 8000, 16000);
  capture->stop_capture(1);
  double quiet = tone_power(samples, 700);
  EXPECT_GT(decibels(tone_power(samples, 440), quiet), 40);
  EXPECT_GT(decibels(tone_power(samples, 1000), quiet), 40);
}

TEST(PulseCapture, AnAppThatRecreatesItsStreamStaysHeard) {
  auto capture = new_capture();
  auto app = play({"--id", "org.test.restart", "--name", "Restart", "--freq", "440",
                   "--recreate-after-ms", "700"});
  ASSERT_TRUE(wait_listed(*capture, 1));
  auto chunks = new_probe();
  ASSERT_EQ(capture->start_capture("org.test.restart", chunks->sink()).value(), 1u);
  // Well past the new stream's start: 1.5 s in, then 0.5 s of sound.
  auto samples = samples_after(*chunks, 24000, 8000);
  capture->stop_capture(1);
  EXPECT_GT(decibels(tone_power(samples, 440), tone_power(samples, 700)), 40);
}

TEST(PulseCapture, TwoStreamsOfOneAppAreBothHeard) {
  auto capture = new_capture();
  auto app =
      play({"--id", "org.test.twice", "--name", "Twice", "--freq", "440", "--second-freq", "1000"});
  platform::LinuxCaptureBackend backend;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Both streams are up once the second one is listed (consecutive ids are
  // listed once).
  while (std::chrono::steady_clock::now() < deadline) {
    auto content = backend.audio_content();
    ASSERT_TRUE(content.ok()) << content.error();
    auto n = std::count_if(content.value().apps.begin(), content.value().apps.end(),
                           [](const auto& a) { return a.bundle == "org.test.twice"; });
    // Waits until audio_content lists two streams under the same id; after 10 s it goes on
    // regardless.
    if (n == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  auto chunks = new_probe();
  ASSERT_EQ(capture->start_capture("org.test.twice", chunks->sink()).value(), 1u);
  auto samples = samples_after(*chunks, 3200, 16000);
  capture->stop_capture(1);
  double quiet = tone_power(samples, 700);
  EXPECT_GT(decibels(tone_power(samples, 440), quiet), 40);
  EXPECT_GT(decibels(tone_power(samples, 1000), quiet), 40);
  // Mixing the two streams must not push any sample past full scale.
  for (float s : samples) ASSERT_LE(std::abs(s), 1.0f);
}

TEST(PulseCapture, WhenTheAppExitsChunksStopAndTheNextStartWorks) {
  auto capture = new_capture();
  auto brief = play(
      {"--id", "org.test.brief", "--name", "Brief", "--freq", "440", "--exit-after-ms", "3000"});
  auto other = play({"--id", "org.test.other", "--name", "Other", "--freq", "1000"});
  ASSERT_TRUE(wait_listed(*capture, 2));
  auto chunks = new_probe();
  ASSERT_EQ(capture->start_capture("org.test.brief", chunks->sink()).value(), 1u);
  // Three chunks show the capture is running before the app quits at 3 s.
  ASSERT_TRUE(chunks->wait_for_chunks(3));
  ASSERT_TRUE(brief->wait_for_exit(10s));
  // 300 ms lets chunks already in flight arrive; 400 ms more with no new chunk shows the stream
  // has stopped.
  std::this_thread::sleep_for(300ms);
  std::size_t after_exit = chunks->count();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(chunks->count(), after_exit) << "chunks went on after the app ended";

  auto next = new_probe();
  // Handles keep counting, so the next start gets 2 even though the first capture ended by itself.
  ASSERT_EQ(capture->start_capture("org.test.other", next->sink()).value(), 2u);
  // The first probe's sink must be released once the next capture has started.
  EXPECT_TRUE(chunks->wait_until_dropped());
  auto samples = samples_after(*next, 3200, 8000);
  EXPECT_GT(decibels(tone_power(samples, 1000), tone_power(samples, 440)), 40);
}

}  // namespace
}  // namespace harlowmere::app
