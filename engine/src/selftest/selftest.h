#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace harlowmere::engine {

using base::Result;
using base::Status;

// What every self-test says and listens for.
inline constexpr std::string_view kSelftestSentence = "Hello. This is a test of the speech engine.";

// One self-test's answer.
struct SelftestResult {
  // The pass rule was met.
  bool ok = false;
  // What the engine heard, joined by single spaces; empty when `error` is set.
  std::string text;
  // Distinct speaker labels in order of first appearance; empty with `error`.
  std::vector<std::string> speakers;
  // From just before the connection or the upload to the end.
  float seconds = 0;
  // Why the test could not run to its end; none when the engine answered.
  std::optional<std::string> error;
  // The live engine's word: how many seconds after its end it shows a word on
  // this computer, as it measured its own passes; none when it did not say.
  std::optional<float> lag;
};

// The keys ok, text, speakers, seconds (null when not finite), error and lag
// (null when not said).
nlohmann::json to_json(const SelftestResult& result);

// The sentence's words that a heard text should contain: split at white
// space, trimmed of everything but Unicode letters and digits at both ends,
// lower-cased, longer than 3 bytes.
std::vector<std::string> expected_words(std::string_view sentence);

// The pass rule: with n expected words, at least n / 2 (rounded down) of them
// occur in the lower-cased heard text when n > 3, else at least one.
bool passes(std::string_view heard, const std::vector<std::string>& expected);

// ---------------------------------------------------------------------------
// The test clip

// The two system tools the clip needs; tests stand in for them.
struct ClipTools {
  // Speaks the text into a sound file.
  std::function<Status(const std::filesystem::path& out, const std::string& text)> speak;
  // Converts that file to a 16 kHz, one-channel, 16-bit WAVE file.
  std::function<Status(const std::filesystem::path& in, const std::filesystem::path& out)> convert;
};

// espeak-ng and sox (platform/src/system).
ClipTools default_clip_tools();

struct TestClip {
  // 16 kHz, one channel, signed 16-bit little-endian samples.
  std::string audio;
  std::string sentence;
};

// Speaks kSelftestSentence into `folder` and converts it; the tools'
// sentences on failure, the system's error text when the file cannot be read,
// and read_wave_samples's sentences.
Result<TestClip> make_test_clip(const std::filesystem::path& folder,
                                const ClipTools& tools = default_clip_tools());

inline constexpr std::string_view kClipHasNoSound = "The test clip has no sound in it.";
inline constexpr std::string_view kClipWrongFormat =
    "The test clip is not 16 kHz, one-channel, 16-bit sound. Check that sox works, then run "
    "the test again.";

// The samples of a WAVE file: walks its chunks from byte 12 (each padded to
// an even size), checks that its format chunk says PCM, 16 kHz, one channel,
// 16 bits (else kClipWrongFormat, also for a file that is not RIFF WAVE), and
// gives the data chunk's own bytes, cut at the end of the file. No data
// chunk: kClipHasNoSound.
Result<std::string> read_wave_samples(std::string_view file);

// A 44-byte PCM WAVE header (16 kHz, one channel, 16 bits) and the samples.
std::string make_wave_file(std::string_view samples);

// ---------------------------------------------------------------------------
// Scratch folders

// "harlowmere-selftest" in the system's temporary folder.
std::filesystem::path default_scratch_root();

// A folder of one self-test run inside the scratch folder, removed with
// everything in it when the value goes. Two runs never share one.
class SelftestRunFolder {
 public:
  // Makes the scratch folder (kept afterwards) and a fresh folder inside it.
  // Failure: the system's error text.
  static Result<SelftestRunFolder> make(const std::filesystem::path& scratch_root);

  SelftestRunFolder(SelftestRunFolder&& other) noexcept;
  SelftestRunFolder& operator=(SelftestRunFolder&&) = delete;
  SelftestRunFolder(const SelftestRunFolder&) = delete;
  ~SelftestRunFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SelftestRunFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// The live test over the speech engine's /asr socket

struct LiveLimits {
  // One connection attempt (TCP and WebSocket handshake).
  std::chrono::milliseconds connect{std::chrono::seconds(120)};
  // Everything after the connection.
  std::chrono::milliseconds exchange{std::chrono::seconds(180)};
  // After every 6400-byte chunk.
  std::chrono::milliseconds chunk_pause{50};
};

// Connects once to ws://127.0.0.1:{port}/asr?diarize=1, waits for "ready",
// streams `audio` in 6400-byte chunks, then 10 silent chunks and "stop", and
// collects the finals until "done". Errors end up in the result. Blocks.
SelftestResult run_live_selftest(std::uint16_t port, const std::string& audio,
                                 const std::string& sentence, const LiveLimits& limits = {});

// ---------------------------------------------------------------------------
// The whole-file test over a /jobs service

struct FileLimits {
  std::chrono::milliseconds poll_pause{500};
  std::chrono::milliseconds total{std::chrono::seconds(600)};
  std::chrono::milliseconds request{std::chrono::seconds(30)};
};

inline constexpr std::string_view kJobForgotten =
    "The service no longer knows the test job (it may have restarted). Try the test again.";

// Uploads `audio` as a WAVE file to "{address}/jobs?{query}&name=test.wav",
// polls the job until it is done, deletes it and checks what it heard. `name`
// is the service as messages name it. Errors end up in the result. Blocks.
SelftestResult selftest_file_service(const std::string& address, const std::string& query,
                                     const std::string& name, const std::string& audio,
                                     const std::string& sentence, const FileLimits& limits = {});

// ---------------------------------------------------------------------------
// The local model server probe

inline constexpr std::string_view kOllamaAddress = "http://127.0.0.1:11434";

// GET {address}/api/tags within `limit`: {"ok": true, "models": [names]} or,
// when nothing usable answers, {"ok": false, "models": []}. Never fails.
nlohmann::json ollama_check(const std::string& address = std::string(kOllamaAddress),
                            std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace harlowmere::engine
