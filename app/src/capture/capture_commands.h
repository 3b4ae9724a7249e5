#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "capture/capture_state.h"
#include "capture/shell_capture.h"

namespace harlowmere::app {

// Sends raw bytes on a window's IPC channel. Called on the capture thread;
// must not block; a failed send is the channel's own business.
using ChannelSend = std::function<void(std::string bytes)>;

// The overlay's capture commands, as the dispatcher registers them. Each
// answers JSON or a sentence; none holds a lock across its return.

// Always true: capture exists on this platform.
base::Result<nlohmann::json> audio_capture_supported();

// The applications a person may pick, as JSON text of [{pid, name, bundle}].
base::Result<nlohmann::json> list_audio_apps(ShellCapture& capture);

// Starts `bundle`'s sound (all of it without one) into `overlay`, ending its
// previous capture, and sends it on `on_audio` in pieces of 4096 samples
// (what is left at the stop is dropped). Answers null.
base::Result<nlohmann::json> start_audio_capture(ShellCapture& capture, CaptureState& overlay,
                                                 std::optional<std::string> bundle,
                                                 ChannelSend on_audio);

// Stops the overlay's capture. Answers null; never fails.
base::Result<nlohmann::json> stop_audio_capture(CaptureState& overlay);

}  // namespace harlowmere::app
