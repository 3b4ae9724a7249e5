#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_backend.h"

namespace harlowmere::platform {

struct SyntheticApp {
  RunningApp app;
  double tone_hz = 440;
};

struct SyntheticWindow {
  ScreenWindow info;
  uint32_t rgba = 0xff0000ff;  // the colour of every pixel, red in the high byte
};

// The kinds of buffer a synthetic stream delivers, in a cycle.
enum class SyntheticBuffer {
  kTone,           // the target's tone, `channels` interleaved
  kUnreadable,     // a list that cannot be read
  kNotAudio,       // a buffer that is not audio
  kOddSize,        // the tone with 3 stray bytes at the end
  kCountMismatch,  // a list claiming one buffer more than it carries
};

// What the synthetic backend shows and how it behaves. Change it with
// SyntheticCaptureBackend::update; a running stream keeps the script it
// started with.
struct SyntheticScript {
  std::vector<SyntheticApp> apps = {
      {{1001, "Tone Player", "com.example.TonePlayer"}, 440},
      {{1002, "Second App", "org.example.second-app_2"}, 1000},
  };
  bool has_display = true;
  std::optional<ScreenInfo> screen = ScreenInfo{{0, 0, 1280, 800}, 1};
  uint32_t screen_rgba = 0x202020ff;
  std::vector<SyntheticWindow> windows = {
      {{1, "com.example.TonePlayer", "Tone Player", {10, 10, 640, 400}, true, 0}, 0x3366ccff},
  };

  uint32_t channels = 2;
  std::size_t frames_per_buffer = 320;
  std::chrono::microseconds buffer_interval{20000};
  std::vector<SyntheticBuffer> pattern = {SyntheticBuffer::kTone};

  // Where the sound server is missing (no socket there); unset: one may run.
  std::optional<std::string> missing_server;
  // The cause an operation fails with instead of its result.
  std::optional<std::string> content_error, start_error, picture_content_error, picture_error;
  std::chrono::milliseconds content_delay{0}, start_delay{0}, picture_delay{0};
};

// A CaptureBackend for tests: scripted applications and windows, a sine tone
// per application (all of them summed without a bundle) on a thread per
// stream, solid-colour pictures, odd buffers, failures and delays on demand.
class SyntheticCaptureBackend : public CaptureBackend {
 public:
  explicit SyntheticCaptureBackend(SyntheticScript script = {});
  ~SyntheticCaptureBackend() override;

  void update(const std::function<void(SyntheticScript&)>& change);

  Result<AudioContent> audio_content() override;
  std::optional<std::string> missing_sound_server() override;
  Result<std::unique_ptr<AudioStream>> start_audio(const AudioTarget& target,
                                                   BufferHandler handler) override;
  Result<PictureContent> picture_content() override;
  Result<Pixels> take_picture(const PictureTarget& target, uint32_t width,
                              uint32_t height) override;

  // Streams started and not yet destroyed.
  int running_streams() const;
  // take_picture calls that have returned, and waits for a number of them.
  int pictures_finished() const;
  bool wait_for_pictures(int count, std::chrono::milliseconds limit) const;
  // The target of every start_audio call, in order.
  std::vector<AudioTarget> starts() const;

 private:
  class Stream;
  SyntheticScript script() const;
  void stream_ended();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SyntheticScript script_;
  int running_streams_ = 0;
  int pictures_finished_ = 0;
  std::vector<AudioTarget> starts_;
};

// Interleaved float samples of the tones at 16 kHz, `channels` copies each,
// starting at frame `first`.
std::vector<float> synthetic_tone(const std::vector<double>& tones_hz, uint64_t first,
                                  std::size_t frames, uint32_t channels);

}  // namespace harlowmere::platform
