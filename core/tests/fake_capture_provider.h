#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_provider.h"

namespace harlowmere::core::testing {

// A valid 1x1 PNG.
std::string tiny_png();

// What the fake answers. Change it with FakeCaptureProvider::update.
struct FakeCaptureScript {
  std::vector<AudioApp> apps = {{4242, "Tone Player", "com.example.TonePlayer"},
                                {4343, "Second App", "org.example.second-app_2"}};
  // A sentence the operation answers with instead of its result.
  std::optional<std::string> list_error, start_error, picture_error;
  // The text of an exception the operation throws instead.
  std::optional<std::string> list_throws, start_throws, picture_throws;
  std::chrono::milliseconds list_delay{0}, start_delay{0}, picture_delay{0};

  // The tone: chunks of `chunk_samples` at 16 kHz, one every `chunk_interval`
  // (zero: as fast as the sink takes them), at most `max_chunks` (zero: no
  // limit). After the last one the capture keeps running, silent.
  std::size_t chunk_samples = 320;
  std::chrono::microseconds chunk_interval{20000};
  std::size_t max_chunks = 0;
  double tone_hz = 440.0;
  // Keep a copy of every chunk for chunks_of().
  bool record_chunks = true;

  std::string png = tiny_png();
  std::string title = "Tone Player";
};

// A capture provider for tests: a scripted app list, a tone generator thread
// per capture, a fixed picture, injectable errors and delays, and a record of
// what it was asked. Keeps the provider contract: a start ends the previous
// capture and drops its sink; only the latest session number stops; a bundle
// that no listed app has fails to start.
class FakeCaptureProvider : public CaptureProvider {
 public:
  explicit FakeCaptureProvider(FakeCaptureScript script = {});
  ~FakeCaptureProvider() override;
  FakeCaptureProvider(const FakeCaptureProvider&) = delete;
  FakeCaptureProvider& operator=(const FakeCaptureProvider&) = delete;

  void update(const std::function<void(FakeCaptureScript&)>& change);

  base::Result<nlohmann::ordered_json> list_apps() override;
  base::Result<uint64_t> start_capture(std::optional<std::string> bundle, AudioSink sink) override;
  void stop_capture(uint64_t session) override;
  base::Result<WindowPicture> window_picture(std::optional<std::string> bundle,
                                             std::optional<uint32_t> max_width) override;

  // The running capture's session number, 0 when none runs.
  uint64_t running_session() const;
  // The bundle of every start_capture call, in order.
  std::vector<std::optional<std::string>> start_bundles() const;
  // The number of every stop_capture call, in order.
  std::vector<uint64_t> stops() const;
  bool wait_for_stops(std::size_t count, std::chrono::milliseconds limit) const;
  // The chunks handed to the sink of `session`, in order.
  std::vector<std::string> chunks_of(uint64_t session) const;
  bool wait_for_chunks(uint64_t session, std::size_t count, std::chrono::milliseconds limit) const;
  struct PictureCall {
    std::optional<std::string> bundle;
    std::optional<uint32_t> max_width;
  };
  std::vector<PictureCall> picture_calls() const;
  int list_calls() const;

  // Counts calls made on threads where `is_forbidden` answers true (a
  // runtime thread, say), which must never block on the provider.
  void forbid_threads(std::function<bool()> is_forbidden);
  int forbidden_calls() const;

 private:
  struct Capture {
    uint64_t session = 0;
    std::jthread tone;
  };
  void note_thread();
  void end_capture_locked();
  void run_tone(std::stop_token stop, uint64_t session, AudioSink sink, FakeCaptureScript script);

  // Held across a start or stop, as a real provider's lock is; never taken by
  // the tone thread, so joining it here cannot deadlock.
  mutable std::mutex capture_mutex_;
  std::optional<Capture> capture_;
  uint64_t last_session_ = 0;

  mutable std::mutex record_mutex_;
  mutable std::condition_variable recorded_;
  FakeCaptureScript script_;
  std::vector<std::optional<std::string>> start_bundles_;
  std::vector<uint64_t> stops_;
  std::vector<std::vector<std::string>> chunks_;  // by session - 1
  std::vector<PictureCall> picture_calls_;
  int list_calls_ = 0;
  std::function<bool()> is_forbidden_;
  int forbidden_calls_ = 0;
};

}  // namespace harlowmere::core::testing
