/*
 * Implements the scripted test provider. Each call first copies the current script under
 * record_mutex_ and then acts on the copy, so update() changes later calls but not one already in
 * progress. capture_mutex_ serializes captures: start_capture ends any running capture, then
 * either fails or takes the next session number and launches a jthread that feeds a sine tone into
 * the sink. Stopping or starting again requests that thread's stop and joins it, and the sink is
 * destroyed along with it. Calls, stops and chunks are also recorded under record_mutex_, and
 * recorded_ is notified so that the wait_for_ methods wake.
 */
#include "fake_capture_provider.h"

#include <bit>
#include <cmath>
#include <stdexcept>

namespace harlowmere::core::testing {

namespace {

constexpr double kSampleRate = 16000.0;
constexpr std::string_view kNotRunning = "That app is not running. Start it, then try again.";

// Writes the float's bits least significant byte first, whatever the host byte order; 1.0f, whose
// bits are 0x3f800000, becomes 00 00 80 3f.
void append_float_le(std::string& out, float sample) {
  auto bits = std::bit_cast<uint32_t>(sample);
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

}  // namespace

std::string tiny_png() {
  static constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0xda, 0x63, 0x64, 0x60, 0xf8, 0x5f, 0x0f, 0x00, 0x02, 0x87, 0x01, 0x80, 0xeb, 0x47,
      0xba, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length form of the constructor keeps embedded zero bytes, where a C-string construction
  // would stop at the first one.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

FakeCaptureProvider::FakeCaptureProvider(FakeCaptureScript script) : script_(std::move(script)) {}

FakeCaptureProvider::~FakeCaptureProvider() {
  // Joins any running tone thread before the members it uses are destroyed.
  std::lock_guard lock(capture_mutex_);
  end_capture_locked();
}

void FakeCaptureProvider::update(const std::function<void(FakeCaptureScript&)>& change) {
  std::lock_guard lock(record_mutex_);
  change(script_);
}

void FakeCaptureProvider::note_thread() {
  std::lock_guard lock(record_mutex_);
  // Counted only when a predicate is installed and it answers true on the calling thread.
  if (is_forbidden_ && is_forbidden_()) ++forbidden_calls_;
}

base::Result<nlohmann::ordered_json> FakeCaptureProvider::list_apps() {
  note_thread();
  FakeCaptureScript script;
  {
    std::lock_guard lock(record_mutex_);
    ++list_calls_;
    script = script_;
  }
  // The delay comes first, then the throw, then the error, so a delay applies before either
  // failure; list_calls_ was already counted either way.
  std::this_thread::sleep_for(script.list_delay);
  if (script.list_throws) throw std::runtime_error(*script.list_throws);
  if (script.list_error) return base::Result<nlohmann::ordered_json>::failure(*script.list_error);
  auto list = nlohmann::ordered_json::array();
  for (const auto& app : script.apps) list.push_back(to_json(app));
  return list;
}

base::Result<uint64_t> FakeCaptureProvider::start_capture(std::optional<std::string> bundle,
                                                          AudioSink sink) {
  note_thread();
  FakeCaptureScript script;
  {
    std::lock_guard lock(record_mutex_);
    // Recorded before any outcome, so failed starts also appear in start_bundles.
    start_bundles_.push_back(bundle);
    script = script_;
  }
  std::lock_guard lock(capture_mutex_);
  // The previous capture ends first, even when this start then fails or throws, and its sink is
  // dropped with its thread. The capture lock is held through the delay, so a concurrent stop
  // waits for it.
  end_capture_locked();
  std::this_thread::sleep_for(script.start_delay);
  if (script.start_throws) throw std::runtime_error(*script.start_throws);
  if (script.start_error) return base::Result<uint64_t>::failure(*script.start_error);
  if (bundle) {
    bool listed = false;
    // A bundle is accepted only when some scripted app has exactly that id; nullopt skips the
    // check.
    for (const auto& app : script.apps) listed = listed || app.bundle == *bundle;
    if (!listed) return base::Result<uint64_t>::failure(std::string(kNotRunning));
  }
  // A number is taken only after every failure path, so a failed start leaves the counter
  // unchanged; chunks_ grows so that index session - 1 exists.
  uint64_t session = ++last_session_;
  {
    std::lock_guard record(record_mutex_);
    chunks_.resize(session);
  }
  capture_.emplace();
  capture_->session = session;
  capture_->tone =
      std::jthread([this, session, sink = std::move(sink), script](std::stop_token stop) mutable {
        run_tone(stop, session, std::move(sink), std::move(script));
      });
  return session;
}

void FakeCaptureProvider::stop_capture(uint64_t session) {
  note_thread();
  {
    std::lock_guard lock(capture_mutex_);
    // Only the latest number issued stops anything; 0 and older numbers are recorded but ignored.
    // Example: after starts 1 and 2, stop(1) leaves session 2 running.
    if (session != 0 && session == last_session_) end_capture_locked();
  }
  // Recorded once done, so a test that saw the stop sees its effect too.
  {
    std::lock_guard lock(record_mutex_);
    stops_.push_back(session);
  }
  recorded_.notify_all();
}

base::Result<WindowPicture> FakeCaptureProvider::window_picture(std::optional<std::string> bundle,
                                                                std::optional<uint32_t> max_width) {
  note_thread();
  FakeCaptureScript script;
  {
    std::lock_guard lock(record_mutex_);
    picture_calls_.push_back({bundle, max_width});
    script = script_;
  }
  std::this_thread::sleep_for(script.picture_delay);
  if (script.picture_throws) throw std::runtime_error(*script.picture_throws);
  if (script.picture_error) return base::Result<WindowPicture>::failure(*script.picture_error);
  return WindowPicture{script.png, script.title};
}

void FakeCaptureProvider::end_capture_locked() {
  // request_stop ends the tone thread's interruptible waits, and join then waits for run_tone to
  // return, so the sink is gone before this returns.
  if (!capture_) return;
  capture_->tone.request_stop();
  if (capture_->tone.joinable()) capture_->tone.join();
  capture_.reset();
}

void FakeCaptureProvider::run_tone(std::stop_token stop, uint64_t session, AudioSink sink,
                                   FakeCaptureScript script) {
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  uint64_t sample = 0;
  for (std::size_t n = 0; !stop.stop_requested(); ++n) {
    // After max_chunks the thread stays idle until stopped, so it still holds the sink and the
    // capture still counts as running.
    if (script.max_chunks != 0 && n >= script.max_chunks) {
      std::unique_lock lock(pause_mutex);
      // The predicate never holds, so only a stop request ends this wait.
      pause.wait(lock, stop, [] { return false; });
      break;
    }
    std::string chunk;
    chunk.reserve(script.chunk_samples * 4);
    for (std::size_t i = 0; i < script.chunk_samples; ++i, ++sample) {
      // The sample index carries on across chunks, so the sine is continuous. With 320 samples per
      // chunk at 16 kHz, the second chunk starts at t = 320 / 16000 = 0.02 s.
      double t = static_cast<double>(sample) / kSampleRate;
      // An amplitude of 0.5 keeps every sample within [-1, 1].
      append_float_le(chunk, static_cast<float>(0.5 * std::sin(2.0 * M_PI * script.tone_hz * t)));
    }
    if (script.record_chunks) {
      std::lock_guard lock(record_mutex_);
      chunks_[session - 1].push_back(chunk);
    }
    recorded_.notify_all();
    // Called with no provider mutex held; if the sink blocks, a stop waits in join until it
    // returns.
    sink(std::move(chunk));
    if (script.chunk_interval.count() > 0) {
      std::unique_lock lock(pause_mutex);
      // This wait is interruptible, so a stop request ends it at once rather than after the full
      // interval.
      pause.wait_for(lock, stop, script.chunk_interval, [] { return false; });
    }
  }
  // The sink goes with the thread: that is how a caller sees its capture end.
}

uint64_t FakeCaptureProvider::running_session() const {
  std::lock_guard lock(capture_mutex_);
  return capture_ ? capture_->session : 0;
}

std::vector<std::optional<std::string>> FakeCaptureProvider::start_bundles() const {
  std::lock_guard lock(record_mutex_);
  return start_bundles_;
}

std::vector<uint64_t> FakeCaptureProvider::stops() const {
  std::lock_guard lock(record_mutex_);
  return stops_;
}

bool FakeCaptureProvider::wait_for_stops(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(record_mutex_);
  return recorded_.wait_for(lock, limit, [&] { return stops_.size() >= count; });
}

std::vector<std::string> FakeCaptureProvider::chunks_of(uint64_t session) const {
  std::lock_guard lock(record_mutex_);
  // Session numbers start at 1, so 0 and numbers beyond any start give an empty list.
  if (session == 0 || session > chunks_.size()) return {};
  return chunks_[session - 1];
}

bool FakeCaptureProvider::wait_for_chunks(uint64_t session, std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(record_mutex_);
  return recorded_.wait_for(lock, limit, [&] {
    // Rechecked on each notification of recorded_; false until that session exists and has at
    // least count chunks.
    return session != 0 && session <= chunks_.size() && chunks_[session - 1].size() >= count;
  });
}

std::vector<FakeCaptureProvider::PictureCall> FakeCaptureProvider::picture_calls() const {
  std::lock_guard lock(record_mutex_);
  return picture_calls_;
}

int FakeCaptureProvider::list_calls() const {
  std::lock_guard lock(record_mutex_);
  return list_calls_;
}

void FakeCaptureProvider::forbid_threads(std::function<bool()> is_forbidden) {
  std::lock_guard lock(record_mutex_);
  is_forbidden_ = std::move(is_forbidden);
}

int FakeCaptureProvider::forbidden_calls() const {
  std::lock_guard lock(record_mutex_);
  return forbidden_calls_;
}

}  // namespace harlowmere::core::testing
