#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace harlowmere::core {

// One application that can be captured.
struct AudioApp {
  int32_t pid = 0;
  std::string name;
  std::string bundle;
};

// {"pid", "name", "bundle"} in that order, as the application list shows them.
nlohmann::ordered_json to_json(const AudioApp& app);

struct WindowPicture {
  std::string png;
  std::string title;  // empty when the window has none
};

// Receives one audio chunk: mono little-endian float32 samples at 16 kHz, never
// empty. Called from the provider's capture thread, in order; must not block.
using AudioSink = std::function<void(std::string chunk)>;

// How the services reach the sound and windows of other applications. The
// shell implements it; every method may be called from any thread.
class CaptureProvider {
 public:
  virtual ~CaptureProvider() = default;

  // The applications that can be captured, as a JSON array of AudioApp
  // objects, or a sentence. May block.
  virtual base::Result<nlohmann::ordered_json> list_apps() = 0;

  // Ends any capture this provider runs, then starts one for `bundle` (the
  // whole display without one). Returns the session number, one more than the
  // previous successful start's (the first is 1), or a sentence; a failed
  // start drops the sink and leaves nothing running. May block.
  virtual base::Result<uint64_t> start_capture(std::optional<std::string> bundle,
                                               AudioSink sink) = 0;

  // Ends the running capture only when `session` is the latest successful
  // start's number; an older number does nothing.
  virtual void stop_capture(uint64_t session) = 0;

  // Whether other applications' sound can be had at all: false when the
  // provider knows no sound server runs. Quick: /health asks it.
  virtual bool audio_available() { return true; }

  // A PNG of the application's window and its title, or a sentence. May block
  // for up to 10 s.
  virtual base::Result<WindowPicture> window_picture(std::optional<std::string> bundle,
                                                     std::optional<uint32_t> max_width) = 0;
};

}  // namespace harlowmere::core
