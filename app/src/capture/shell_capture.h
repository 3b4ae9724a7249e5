#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_provider.h"
#include "base/result.h"
#include "capture/capture_backend.h"
#include "capture/capture_state.h"

namespace harlowmere::app {

// The shell's CaptureProvider: other applications' sound and window pictures
// through a CaptureBackend. Shared across threads; every method may be called
// from any thread.
class ShellCapture : public core::CaptureProvider {
 public:
  struct Options {
    // How long a picture is awaited; a later answer is dropped.
    std::chrono::milliseconds picture_wait = std::chrono::seconds(10);
    // This process, never listed.
    int32_t own_pid = 0;  // 0: the running process
    // Pictures under way at once, counting those whose wait ran out but whose
    // backend call has not returned; more are refused at once.
    int pictures_at_once = 4;
  };

  explicit ShellCapture(std::shared_ptr<platform::CaptureBackend> backend);
  ShellCapture(std::shared_ptr<platform::CaptureBackend> backend, Options options);
  ShellCapture(const ShellCapture&) = delete;
  ShellCapture& operator=(const ShellCapture&) = delete;
  ~ShellCapture() override;

  base::Result<nlohmann::ordered_json> list_apps() override;
  // Assigns the session number and stores the capture under the state's lock,
  // so the running capture always carries the latest number handed out.
  base::Result<uint64_t> start_capture(std::optional<std::string> bundle,
                                       core::AudioSink sink) override;
  // Stops the running capture only when it carries `session`, checked under
  // the state's lock.
  void stop_capture(uint64_t session) override;
  // False where the backend knows no sound server runs.
  bool audio_available() override;
  // The window's part inside the screen, or the screen; refused with a
  // sentence while Options::pictures_at_once are under way.
  base::Result<core::WindowPicture> window_picture(std::optional<std::string> bundle,
                                                   std::optional<uint32_t> max_width) override;

  // The applications a person may pick, or the audio permission sentence
  // with the binding's cause. May block.
  base::Result<std::vector<core::AudioApp>> list_running_apps();

  // Ends `state`'s capture, then starts `bundle`'s (everything the display
  // plays without one) and hands each chunk to `sink` on the capture thread.
  // On failure the sentence comes back, the sink is dropped and `state` is
  // empty. Used for captures that carry no session number (the overlay's).
  base::Status start_unnumbered(CaptureState& state, std::optional<std::string> bundle,
                                core::AudioSink sink);

  // The provider's own state, for tests and status.
  const CaptureState& state() const { return state_; }

 private:
  base::Result<uint64_t> start(CaptureState& state, std::optional<std::string> bundle,
                               core::AudioSink sink, bool numbered);

  std::shared_ptr<platform::CaptureBackend> backend_;
  Options options_;
  // Pictures under way; shared with the threads that take them, which may
  // outlive this object.
  std::shared_ptr<std::atomic<int>> pictures_ = std::make_shared<std::atomic<int>>(0);
  CaptureState state_;
  uint64_t session_ = 0;  // guarded by state_'s lock; only grows
};

}  // namespace harlowmere::app
