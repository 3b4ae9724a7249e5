#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/capture_backend.h"

namespace harlowmere::app {

// A running capture. Destroying it stops the stream and drops its sink.
struct ActiveCapture {
  // The session number it was started with; 0 for captures that carry none
  // (the overlay's).
  uint64_t session = 0;
  std::unique_ptr<platform::AudioStream> stream;
};

// One place where at most one capture runs: the provider holds one, the
// window shell another for the overlay's commands. They are independent.
class CaptureState {
 public:
  CaptureState() = default;
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;

  // The session number of the running capture, or none when nothing runs.
  std::optional<uint64_t> running_session() const;

 private:
  friend class ShellCapture;
  friend void stop_running_capture(CaptureState& state);

  // Held across a whole start, so starts on one state run one after another.
  // Never taken by a capture thread, so a stream may be destroyed under it.
  mutable std::mutex mutex_;
  std::optional<ActiveCapture> active_;
};

// Stops and drops the state's capture, if any. Never fails. When it returns,
// the capture's sink has been dropped and is never called again.
void stop_running_capture(CaptureState& state);

}  // namespace harlowmere::app
