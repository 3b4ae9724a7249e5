/*
 * A scripted capture backend whose sounds, content lists, errors, delays and pictures come from a
 * SyntheticScript that update changes under a mutex. Each public call copies the script first, so
 * a change applies to later calls, not to one in progress. start_audio records the target, counts
 * a running stream and starts a Stream whose jthread feeds sine buffers, shaped by the script's
 * pattern, to the handler until the Stream is destroyed. Destruction stops and joins the thread,
 * then lowers the count. take_picture fills one solid color and signals waiters that count
 * finished pictures.
 */
#include "capture/synthetic_capture_backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stop_token>
#include <thread>

namespace harlowmere::platform {

namespace {

constexpr double kSampleRate = 16000;

void pause(std::chrono::milliseconds delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

}  // namespace

std::vector<float> synthetic_tone(const std::vector<double>& tones_hz, uint64_t first,
                                  std::size_t frames, uint32_t channels) {
  // Zero channels is treated as one, so every frame still gets a sample.
  uint32_t n = channels == 0 ? 1 : channels;
  std::vector<float> out(frames * n, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    // Time comes from the absolute frame index, so consecutive buffers continue the same waveform
    // without a phase jump.
    double t = static_cast<double>(first + f) / kSampleRate;
    double value = 0;
    // Each tone adds at amplitude 0.25, so up to four tones stay within ±1 and any more are
    // clamped below.
    for (double hz : tones_hz) value += 0.25 * std::sin(2 * std::numbers::pi * hz * t);
    value = std::clamp(value, -1.0, 1.0);
    for (uint32_t c = 0; c < n; ++c) out[f * n + c] = static_cast<float>(value);
  }
  return out;
}

class SyntheticCaptureBackend::Stream : public AudioStream {
 public:
  Stream(SyntheticCaptureBackend& owner, SyntheticScript script, std::vector<double> tones,
         BufferHandler handler)
      : owner_(owner),
        thread_([this, script = std::move(script), tones = std::move(tones),
                 handler = std::move(handler)](std::stop_token stop) mutable {
          // run takes the handler by reference, so the reset below drops the lambda's own copy.
          run(stop, script, tones, handler);
          // The handler goes with the thread, before the stream says it ended.
          handler = nullptr;
        }) {}
  ~Stream() override {
    // Stop, join, and only then report the end, so running_streams never falls while the thread
    // may still call the handler.
    thread_.request_stop();
    thread_.join();
    owner_.stream_ended();
  }

 private:
  void run(std::stop_token stop, const SyntheticScript& script, const std::vector<double>& tones,
           BufferHandler& handler) {
    std::mutex mutex;
    std::condition_variable_any wake;
    uint64_t frame = 0;
    std::size_t step = 0;
    while (!stop.stop_requested()) {
      // Pattern steps cycle: a pattern of three kinds repeats every third buffer, and an empty
      // pattern always gives plain tones.
      SyntheticBuffer kind = script.pattern.empty()
                                 ? SyntheticBuffer::kTone
                                 : script.pattern[step++ % script.pattern.size()];
      std::vector<float> samples =
          synthetic_tone(tones, frame, script.frames_per_buffer, script.channels);
      frame += script.frames_per_buffer;
      std::size_t size = samples.size() * 4;
      // Three spare bytes, filled with 0x7f, back the odd-size case, so the enlarged size still
      // lies inside the allocation.
      std::vector<char> bytes(size + 3, '\x7f');
      if (size > 0) std::memcpy(bytes.data(), samples.data(), size);
      // The size is then no multiple of 4, so a reader taking size/4 floats ignores the three
      // extra bytes.
      if (kind == SyntheticBuffer::kOddSize) size += 3;
      AudioBufferRef ref{script.channels, bytes.data(), size};
      SampleBuffer buffer;
      buffer.audio = kind != SyntheticBuffer::kNotAudio;
      if (kind != SyntheticBuffer::kUnreadable) {
        // A claimed count of 2 beside one real buffer makes the list's count disagree with what it
        // carries.
        uint32_t count = kind == SyntheticBuffer::kCountMismatch ? 2 : 1;
        // The list points at ref and bytes on this stack frame, which stay valid only during the
        // handler call below.
        buffer.list = AudioBufferList{count, std::span<const AudioBufferRef>(&ref, 1)};
      }
      handler(buffer);
      std::unique_lock lock(mutex);
      // The predicate never holds, so the wait ends only when the interval passes or a stop is
      // requested, which wakes it at once.
      wake.wait_for(lock, stop, script.buffer_interval, [] { return false; });
    }
  }

  SyntheticCaptureBackend& owner_;
  std::jthread thread_;
};

SyntheticCaptureBackend::SyntheticCaptureBackend(SyntheticScript script)
    : script_(std::move(script)) {}

SyntheticCaptureBackend::~SyntheticCaptureBackend() = default;

void SyntheticCaptureBackend::update(const std::function<void(SyntheticScript&)>& change) {
  std::lock_guard lock(mutex_);
  change(script_);
}

SyntheticScript SyntheticCaptureBackend::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

Result<AudioContent> SyntheticCaptureBackend::audio_content() {
  SyntheticScript s = script();
  pause(s.content_delay);
  if (s.content_error) return Result<AudioContent>::failure(*s.content_error);
  AudioContent content;
  content.has_display = s.has_display;
  for (const SyntheticApp& app : s.apps) content.apps.push_back(app.app);
  return content;
}

std::optional<std::string> SyntheticCaptureBackend::missing_sound_server() {
  return script().missing_server;
}

Result<std::unique_ptr<AudioStream>> SyntheticCaptureBackend::start_audio(const AudioTarget& target,
                                                                          BufferHandler handler) {
  // The target is recorded before the delay and the error check, so a start that fails still
  // appears in starts().
  SyntheticScript s = script();
  {
    std::lock_guard lock(mutex_);
    starts_.push_back(target);
  }
  pause(s.start_delay);
  if (s.start_error) return Result<std::unique_ptr<AudioStream>>::failure(*s.start_error);
  std::vector<double> tones;
  for (const SyntheticApp& app : s.apps) {
    // Without a bundle every app's tone is mixed; with one, only the tones of apps with that
    // bundle.
    if (!target.bundle || app.app.bundle == *target.bundle) tones.push_back(app.tone_hz);
  }
  {
    std::lock_guard lock(mutex_);
    // Counted before the Stream exists; the Stream's destructor undoes it through stream_ended.
    ++running_streams_;
  }
  std::unique_ptr<AudioStream> stream =
      std::make_unique<Stream>(*this, std::move(s), std::move(tones), std::move(handler));
  return stream;
}

Result<PictureContent> SyntheticCaptureBackend::picture_content() {
  SyntheticScript s = script();
  if (s.picture_content_error) return Result<PictureContent>::failure(*s.picture_content_error);
  PictureContent content;
  content.screen = s.screen;
  for (const SyntheticWindow& w : s.windows) content.windows.push_back(w.info);
  return content;
}

Result<Pixels> SyntheticCaptureBackend::take_picture(const PictureTarget& target, uint32_t width,
                                                     uint32_t height) {
  SyntheticScript s = script();
  pause(s.picture_delay);
  // Every outcome, error or not, counts as finished, so wait_for_pictures also sees failures.
  auto finish = [this] {
    {
      std::lock_guard lock(mutex_);
      ++pictures_finished_;
    }
    // Notified after the lock is released, so woken waiters can take the mutex at once.
    changed_.notify_all();
  };
  if (s.picture_error) {
    finish();
    return Result<Pixels>::failure(*s.picture_error);
  }
  uint32_t rgba = s.screen_rgba;
  if (target.window) {
    for (const SyntheticWindow& w : s.windows) {
      // The last window with the id wins, and an unknown id keeps the screen color.
      if (w.info.id == *target.window) rgba = w.rgba;
    }
  }
  Pixels pixels{width, height, {}};
  pixels.rgba.reserve(std::size_t{4} * width * height);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    // Bytes go out most significant first: 0x11223344 is written as 0x11, 0x22, 0x33, 0x44 for
    // every pixel.
    for (int shift = 24; shift >= 0; shift -= 8) {
      pixels.rgba.push_back(static_cast<char>((rgba >> shift) & 0xff));
    }
  }
  finish();
  return pixels;
}

int SyntheticCaptureBackend::running_streams() const {
  std::lock_guard lock(mutex_);
  return running_streams_;
}

int SyntheticCaptureBackend::pictures_finished() const {
  std::lock_guard lock(mutex_);
  return pictures_finished_;
}

bool SyntheticCaptureBackend::wait_for_pictures(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns false if the limit passes before count pictures have finished; a count already reached
  // returns true at once.
  return changed_.wait_for(lock, limit, [&] { return pictures_finished_ >= count; });
}

std::vector<AudioTarget> SyntheticCaptureBackend::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

void SyntheticCaptureBackend::stream_ended() {
  std::lock_guard lock(mutex_);
  --running_streams_;
}

}  // namespace harlowmere::platform
