/*
 * Tests ShellCapture over a SyntheticCaptureBackend whose SyntheticScript sets the apps, windows,
 * screen, delays and injected errors the backend reports. The Fixture builds both, and tests that
 * change conditions after a capture has begun call backend->update with a function that edits the
 * script. Audio tests start a capture into a probe's sink, wait for chunks or samples, then stop
 * it by its session number. Picture tests call window_picture and decode the PNG it returns.
 * Failure tables pair a script change with the exact sentence from capture_texts, often joined to
 * its cause by with_cause. The last group drives the overlay's command functions, which keep their
 * own CaptureState apart from the provider's session numbers.
 */
#include "capture/shell_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/capture_commands.h"
#include "capture/capture_texts.h"
#include "capture/synthetic_capture_backend.h"
#include "capture_provider_contract.h"
#include "capture_test_support.h"

namespace harlowmere::app {
namespace {

using namespace std::chrono_literals;
using core::testing::CaptureProviderContract;
using platform::SyntheticBuffer;
using platform::SyntheticCaptureBackend;
using platform::SyntheticScript;
using testing::new_probe;

// Runs the shared provider contract against ShellCapture, giving it one bundle the synthetic
// backend does not list and one it does.
INSTANTIATE_TEST_SUITE_P(
    ShellCaptureOverSynthetic, CaptureProviderContract,
    ::testing::Values(core::testing::CaptureProviderContractCase{
        "Synthetic",
        [] { return std::make_shared<ShellCapture>(std::make_shared<SyntheticCaptureBackend>()); },
        "com.example.NoSuchApp", "com.example.TonePlayer"}),
    core::testing::contract_case_name);

std::string sentence_of(const base::Result<uint64_t>& result) {
  // Folds a result into one string, so an unexpected success shows as a readable mismatch against
  // the expected sentence instead of a crash on error().
  return result.ok() ? "(it started)" : result.error();
}

struct Fixture {
  // The default arguments give the backend its stock script and ShellCapture its default options;
  // picture tests pass a script and options to change either.
  explicit Fixture(SyntheticScript script = {}, ShellCapture::Options options = {})
      : backend(std::make_shared<SyntheticCaptureBackend>(std::move(script))),
        capture(backend, options) {}
  std::shared_ptr<SyntheticCaptureBackend> backend;
  ShellCapture capture;
};

// A start that fails, for each reason, ends the capture that ran before.
struct StartFailure {
  std::string name;
  std::function<void(SyntheticScript&)> script;
  std::optional<std::string> bundle;
  std::string sentence;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

// Each case edits the script after a first capture is already running; only AppNotRunning and
// StreamRefused name a bundle, the rest start without one.
const StartFailure kStartFailures[] = {
    {"AppNotRunning", [](SyntheticScript&) {}, "org.example.gone", std::string(kAppNotRunning)},
    {"NoDisplay", [](SyntheticScript& s) { s.has_display = false; }, std::nullopt,
     std::string(kNoDisplay)},
    {"ContentRefused", [](SyntheticScript& s) { s.content_error = "Connection refused"; },
     std::nullopt, with_cause(kSoundServerUnreachable, "Connection refused")},
    // libpulse says "Connection refused" where no socket exists too.
    {"NoServer",
     [](SyntheticScript& s) {
       s.content_error = "Connection refused";
       // The same refusal text plus a missing_server path turns the sentence from an unreachable
       // server into no server at all, with the path as the cause.
       s.missing_server = "/run/user/1000/pulse/native";
     },
     std::nullopt, with_cause(kNoSoundServer, "nothing at /run/user/1000/pulse/native")},
    {"StreamRefused", [](SyntheticScript& s) { s.start_error = "No such entity"; },
     "com.example.TonePlayer", with_cause(kAudioRefused, "No such entity")},
};

class ShellCaptureStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ShellCaptureStartFailure, SaysWhyAndLeavesNothingRunning) {
  Fixture f;
  auto running = new_probe();
  // The first start takes session 1; after the failed second start both sinks must be dropped and
  // no session recorded, so a failure also ends the capture that ran before it.
  ASSERT_EQ(f.capture.start_capture(std::nullopt, running->sink()).value(), 1u);
  f.backend->update(GetParam().script);

  auto failed = new_probe();
  auto result = f.capture.start_capture(GetParam().bundle, failed->sink());
  EXPECT_EQ(sentence_of(result), GetParam().sentence);
  EXPECT_TRUE(failed->dropped());
  EXPECT_TRUE(running->dropped());
  EXPECT_EQ(f.backend->running_streams(), 0);
  EXPECT_FALSE(f.capture.state().running_session().has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellCaptureStartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return info.param.name; });

TEST(ShellCapture, CapturesOnlyTheChosenApplication) {
  Fixture f;
  auto chunks = new_probe();
  ASSERT_EQ(f.capture.start_capture("com.example.TonePlayer", chunks->sink()).value(), 1u);
  ASSERT_TRUE(chunks->wait_for_samples(3200));
  f.capture.stop_capture(1);
  auto samples = chunks->samples();
  // The samples must hold over 40 dB more power at 440 than at 1000, so what arrives is the chosen
  // app's sound and not a mix.
  EXPECT_GT(
      testing::decibels(testing::tone_power(samples, 440), testing::tone_power(samples, 1000)), 40);
  ASSERT_EQ(f.backend->starts().size(), 1u);
  EXPECT_EQ(f.backend->starts()[0].bundle, "com.example.TonePlayer");
}

TEST(ShellCapture, MixesEachBufferToOneChunkOfMonoSamples) {
  SyntheticScript script;
  // Two channels of 160 frames each mix down to one chunk of 160 mono samples, 4 bytes a sample,
  // so each chunk is 640 bytes.
  script.channels = 2;
  script.frames_per_buffer = 160;
  Fixture f(script);
  auto chunks = new_probe();
  ASSERT_EQ(f.capture.start_capture(std::nullopt, chunks->sink()).value(), 1u);
  ASSERT_TRUE(chunks->wait_for_chunks(3));
  f.capture.stop_capture(1);
  for (const std::string& chunk : chunks->chunks()) EXPECT_EQ(chunk.size(), 160u * 4);
}

TEST(ShellCapture, OddBuffersGiveNoChunkAndTheStreamGoesOn) {
  SyntheticScript script;
  // The pattern repeats; the unreadable, not-audio and count-mismatch buffers are skipped without
  // ending the stream.
  script.pattern = {SyntheticBuffer::kUnreadable, SyntheticBuffer::kNotAudio,
                    SyntheticBuffer::kCountMismatch, SyntheticBuffer::kOddSize,
                    SyntheticBuffer::kTone};
  script.buffer_interval = 2ms;
  Fixture f(script);
  auto chunks = new_probe();
  ASSERT_EQ(f.capture.start_capture(std::nullopt, chunks->sink()).value(), 1u);
  // Two cycles of the pattern: the odd-sized buffer and the tone give a chunk each.
  ASSERT_TRUE(chunks->wait_for_chunks(4));
  f.capture.stop_capture(1);
  // Every chunk, the one from the odd-sized buffer included, holds 320 samples of 4 bytes.
  for (const std::string& chunk : chunks->chunks()) EXPECT_EQ(chunk.size(), 320u * 4);
}

TEST(ShellCapture, ListsAppsWithoutItselfSortedByName) {
  SyntheticScript script;
  script.apps = {{{1, "zoom", "us.zoom"}, 440},
                 {{2, "Zed", "dev.zed"}, 440},
                 {{99, "Harlowmere", "harlowmere"}, 440}};
  // own_pid 99 drops the entry with that pid from the listing; the rest come out sorted by name,
  // each as pid, name and bundle.
  Fixture f(script, {.own_pid = 99});
  auto result = f.capture.list_apps();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(
      result.value().dump(),
      R"([{"pid":2,"name":"Zed","bundle":"dev.zed"},{"pid":1,"name":"zoom","bundle":"us.zoom"}])");
}

TEST(ShellCapture, AListingThatFailsGivesTheSoundServerSentenceWithTheCause) {
  SyntheticScript script;
  script.content_error = "Connection refused";
  Fixture f(script);
  auto result = f.capture.list_apps();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), with_cause(kSoundServerUnreachable, "Connection refused"));
  // A refusal means a server answered, so audio_available stays true even though the listing
  // failed.
  EXPECT_TRUE(f.capture.audio_available()) << "a server is there, if refusing";
}

// A server that is not there at all is told as such, and the provider says
// it has no sound to give (/health reads that).
TEST(ShellCapture, NoSoundServerIsToldApartFromARefusingOne) {
  SyntheticScript script;
  script.content_error = "Connection refused";
  script.missing_server = "/run/user/1000/pulse/native";
  Fixture f(script);
  auto result = f.capture.list_apps();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), with_cause(kNoSoundServer, "nothing at /run/user/1000/pulse/native"));
  EXPECT_FALSE(f.capture.audio_available());
}

// Pictures.

SyntheticScript two_times_screen() {
  SyntheticScript s;
  // A screen of 1440 by 900 points at scale 2, so pixel sizes are twice the point sizes.
  s.screen = platform::ScreenInfo{{0, 0, 1440, 900}, 2};
  // The tooltip is larger than the main window but sits on layer 1, so the main window of 1280 by
  // 800 points is the one chosen.
  s.windows = {
      {{1, "com.example.TonePlayer", "Small", {0, 0, 300, 200}, true, 0}, 0xff0000ff},
      {{2, "com.example.TonePlayer", "Main — window", {20, 20, 1280, 800}, true, 0}, 0x00ff00ff},
      {{3, "com.example.TonePlayer", "Tooltip", {0, 0, 1400, 880}, true, 1}, 0x0000ffff},
  };
  return s;
}

struct PictureCase {
  std::string name;
  std::optional<std::string> bundle;
  std::optional<uint32_t> max_width;
  uint32_t width, height;
  uint32_t colour;
  std::string title;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

const PictureCase kPictureCases[] = {
    {"WindowAtTwiceItsPoints", "com.example.TonePlayer", std::nullopt, 2560, 1600, 0x00ff00ff,
     "Main — window"},
    {"WindowShrunkToTheWidth", "com.example.TonePlayer", 640, 640, 400, 0x00ff00ff,
     "Main — window"},
    {"WindowNeverEnlarged", "com.example.TonePlayer", 4000, 2560, 1600, 0x00ff00ff,
     "Main — window"},
    {"WholeScreenWithoutABundle", std::nullopt, std::nullopt, 2880, 1800, 0x202020ff, ""},
};

class ShellCapturePicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(ShellCapturePicture, IsAPngOfTheChosenSize) {
  const PictureCase& c = GetParam();
  // Painting five million pixels took over ten seconds under the sanitizer on
  // a busy machine; the limit itself is tested below.
  ShellCapture::Options patient;
  // Only the wait is lengthened; every other option keeps its default.
  patient.picture_wait = std::chrono::minutes(3);
  Fixture f(two_times_screen(), patient);
  auto result = f.capture.window_picture(c.bundle, c.max_width);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& picture = result.value();
  EXPECT_EQ(picture.title, c.title);
  auto png = testing::decode_png(picture.png);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, c.width);
  EXPECT_EQ(png->height, c.height);
  // The centre pixel must have the colour listed in the case, showing which window, or the screen,
  // was painted.
  EXPECT_EQ(png->at(png->width / 2, png->height / 2), c.colour);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellCapturePicture, ::testing::ValuesIn(kPictureCases),
                         [](const auto& info) { return info.param.name; });

struct PictureFailure {
  std::string name;
  std::function<void(SyntheticScript&)> script;
  std::optional<std::string> bundle;
  std::string sentence;
};

void PrintTo(const PictureFailure& c, std::ostream* os) { *os << c.name; }

const PictureFailure kPictureFailures[] = {
    {"OnlySmallOrHiddenWindows",
     [](SyntheticScript& s) {
       // The first window is 119 points wide, one below the narrowest accepted, and the second is
       // not on screen, so neither qualifies.
       s.windows = {{{1, "com.example.TonePlayer", "", {0, 0, 119, 800}, true, 0}},
                    {{2, "com.example.TonePlayer", "", {0, 0, 800, 600}, false, 0}}};
     },
     "com.example.TonePlayer", std::string(kNoWindow)},
    {"AnotherAppsWindowOnly", [](SyntheticScript&) {}, "org.example.second-app_2",
     std::string(kNoWindow)},
    {"NoScreen", [](SyntheticScript& s) { s.screen.reset(); }, std::nullopt,
     std::string(kNoScreen)},
    {"NoScreenForAWindowEither", [](SyntheticScript& s) { s.screen.reset(); },
     "com.example.TonePlayer", std::string(kNoScreen)},
    {"ContentRefused", [](SyntheticScript& s) { s.picture_content_error = "X says no"; },
     "com.example.TonePlayer", with_cause(kPictureRefused, "X says no")},
    {"PictureRefused", [](SyntheticScript& s) { s.picture_error = "the window is gone"; },
     "com.example.TonePlayer", with_cause(kPictureRefused, "the window is gone")},
};

class ShellCapturePictureFailure : public ::testing::TestWithParam<PictureFailure> {};

TEST_P(ShellCapturePictureFailure, SaysWhy) {
  Fixture f;
  f.backend->update(GetParam().script);
  auto result = f.capture.window_picture(GetParam().bundle, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellCapturePictureFailure, ::testing::ValuesIn(kPictureFailures),
                         [](const auto& info) { return info.param.name; });

TEST(ShellCapture, APictureTooLateGivesTheTimeOutAndItsAnswerIsDropped) {
  // The picture comes far later than the wait, so the answer's time shows
  // which one it waited for even on a machine that runs the test slowly.
  SyntheticScript script;
  script.picture_delay = 3s;
  // The wait of 50 ms is far below the picture's delay of 3 s.
  Fixture f(script, {.picture_wait = 50ms});
  auto started = std::chrono::steady_clock::now();
  auto result = f.capture.window_picture("com.example.TonePlayer", std::nullopt);
  // Returning well under 1.5 s, against a picture that takes 3 s, shows the answer came from the
  // wait limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), with_cause(kPictureRefused, kPictureTimeout));
  // The late picture still arrives, to nobody.
  EXPECT_TRUE(f.backend->wait_for_pictures(1, 30s));
}

// Only the part of a window on the screen is pictured: a window far larger
// than the screen, or partly beside it, never gives a picture bigger than
// what can be seen.
TEST(ShellCapture, AWindowIsPicturedOnlyWhereItIsOnTheScreen) {
  struct Case {
    platform::Frame frame;
    uint32_t width, height;
  };
  // On a 1280 by 800 screen at scale 1: a 16000-point square is cut to 1280 by 800; a frame at
  // -200,100 of 1000 by 1000 keeps x 0 to 800 and y 100 to 800, giving 800 by 700; one at 1000,-50
  // of 600 by 400 keeps x 1000 to 1280 and y 0 to 350, giving 280 by 350.
  for (const Case& c :
       {Case{{0, 0, 16000, 16000}, 1280, 800}, Case{{-200, 100, 1000, 1000}, 800, 700},
        Case{{1000, -50, 600, 400}, 280, 350}}) {
    SyntheticScript script;
    script.screen = platform::ScreenInfo{{0, 0, 1280, 800}, 1};
    script.windows = {{{1, "com.example.TonePlayer", "Huge", c.frame, true, 0}, 0x00ff00ff}};
    Fixture f(script);
    auto result = f.capture.window_picture("com.example.TonePlayer", std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    auto png = testing::decode_png(result.value().png);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, c.width) << c.frame.x << "," << c.frame.y;
    EXPECT_EQ(png->height, c.height) << c.frame.x << "," << c.frame.y;
  }

  SyntheticScript beside;
  beside.screen = platform::ScreenInfo{{0, 0, 1280, 800}, 1};
  // This frame starts at x 1400, wholly right of the 1280-wide screen, so nothing of it is visible
  // and no window qualifies.
  beside.windows = {
      {{1, "com.example.TonePlayer", "Beside", {1400, 0, 600, 400}, true, 0}, 0x00ff00ff}};
  Fixture f(beside);
  auto result = f.capture.window_picture("com.example.TonePlayer", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNoWindow);
}

// Pictures that outlive their wait still count: a client asking again and
// again while the display is slow is refused at once instead of piling up
// threads and pixels.
TEST(ShellCapture, PicturesUnderWayAreBounded) {
  SyntheticScript script;
  script.picture_delay = 400ms;
  // Two pictures may be under way at once; each late one keeps its place until the backend returns
  // it about 400 ms later.
  Fixture f(script, {.picture_wait = 20ms, .pictures_at_once = 2});
  for (int i = 0; i < 2; ++i) {
    auto late = f.capture.window_picture("com.example.TonePlayer", std::nullopt);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), with_cause(kPictureRefused, kPictureTimeout));
  }
  // Both places are still held by the late pictures, so this call is refused at once with
  // kPicturesBusy instead of waiting.
  auto refused = f.capture.window_picture("com.example.TonePlayer", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kPicturesBusy);

  // Once the late ones have returned, pictures are taken again.
  ASSERT_TRUE(f.backend->wait_for_pictures(2, 5s));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto again = f.capture.window_picture("com.example.TonePlayer", std::nullopt);
  // Places free only once the late calls finish inside ShellCapture, which can lag the backend's
  // count, so the call is retried while busy for up to 5 s; the call that gets through then times
  // out on its own, since the delay still exceeds the wait.
  while (!again.ok() && again.error() == kPicturesBusy &&
         std::chrono::steady_clock::now() < deadline) {
    again = f.capture.window_picture("com.example.TonePlayer", std::nullopt);
  }
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), with_cause(kPictureRefused, kPictureTimeout));
}

// The overlay's commands.

TEST(CaptureCommands, SupportedIsTrue) {
  auto answer = audio_capture_supported();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), nlohmann::json(true));
}

TEST(CaptureCommands, ListAnswersJsonTextOfPidNameBundle) {
  Fixture f;
  auto answer = list_audio_apps(f.capture);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(answer.value().is_string());
  // The answer is the stock script's two apps as JSON text, sorted by name, rather than a JSON
  // array.
  EXPECT_EQ(answer.value().get<std::string>(),
            R"([{"pid":1002,"name":"Second App","bundle":"org.example.second-app_2"},)"
            R"({"pid":1001,"name":"Tone Player","bundle":"com.example.TonePlayer"}])");
}

TEST(CaptureCommands, ListFailsWithTheSoundServerSentence) {
  Fixture f;
  f.backend->update([](SyntheticScript& s) { s.content_error = "Access denied"; });
  auto answer = list_audio_apps(f.capture);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), with_cause(kSoundServerUnreachable, "Access denied"));
}

TEST(CaptureCommands, StartSendsChunksOnTheChannelAndStopEndsThem) {
  Fixture f;
  CaptureState overlay;
  auto channel = new_probe();
  // The overlay's capture is recorded in its own CaptureState, and success answers JSON null.
  auto answer = start_audio_capture(f.capture, overlay, "com.example.TonePlayer", channel->sink());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value().is_null());
  // The backend's 320-sample chunks go to the page in pieces of 4096
  // samples, in order: 12.8 chunks to a piece.
  ASSERT_TRUE(channel->wait_for_chunks(2));
  auto pieces = channel->chunks();
  ASSERT_GE(pieces.size(), 2u);
  // Each piece is 4096 samples of 4 bytes.
  EXPECT_EQ(pieces[0].size(), 4096u * 4);
  EXPECT_EQ(pieces[1].size(), 4096u * 4);

  auto stopped = stop_audio_capture(overlay);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped.value().is_null());
  // Stopping through the overlay's state drops the channel and leaves no backend stream running.
  EXPECT_TRUE(channel->dropped());
  EXPECT_EQ(f.backend->running_streams(), 0);
}

TEST(CaptureCommands, TheOverlayAndTheProviderCaptureIndependently) {
  Fixture f;
  CaptureState overlay;
  auto channel = new_probe();
  auto page = new_probe();
  ASSERT_TRUE(start_audio_capture(f.capture, overlay, std::nullopt, channel->sink()).ok());
  ASSERT_EQ(f.capture.start_capture(std::nullopt, page->sink()).value(), 1u);
  // The overlay's capture and the provider's capture each run a backend stream of their own.
  EXPECT_EQ(f.backend->running_streams(), 2);

  ASSERT_TRUE(stop_audio_capture(overlay).ok());
  EXPECT_TRUE(channel->dropped());
  std::size_t before = page->count();
  // The page keeps receiving at least two more chunks after the overlay's capture is stopped.
  EXPECT_TRUE(page->wait_for_chunks(before + 2));
  EXPECT_FALSE(page->dropped());
  // The overlay's start takes no session number.
  auto next = new_probe();
  EXPECT_EQ(f.capture.start_capture(std::nullopt, next->sink()).value(), 2u);
}

TEST(CaptureCommands, StartingAnAppThatIsNotRunningLeavesNothingRunning) {
  Fixture f;
  CaptureState overlay;
  auto first = new_probe();
  ASSERT_TRUE(start_audio_capture(f.capture, overlay, std::nullopt, first->sink()).ok());
  auto second = new_probe();
  // A failed second start ends the overlay's first capture too, as a failed provider start does.
  auto answer = start_audio_capture(f.capture, overlay, "org.example.gone", second->sink());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kAppNotRunning);
  EXPECT_TRUE(first->dropped());
  EXPECT_TRUE(second->dropped());
  EXPECT_FALSE(overlay.running_session().has_value());
  EXPECT_EQ(f.backend->running_streams(), 0);
}

}  // namespace
}  // namespace harlowmere::app
