/*
 * Reads and clears a CaptureState's one running capture, each under its mutex so neither overlaps
 * a start.
 */
#include "capture/capture_state.h"

namespace harlowmere::app {

std::optional<uint64_t> CaptureState::running_session() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return active_->session;
}

void stop_running_capture(CaptureState& state) {
  std::lock_guard lock(state.mutex_);
  state.active_.reset();
}

}  // namespace harlowmere::app
