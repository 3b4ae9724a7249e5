#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/sample_buffer.h"

namespace harlowmere::platform {

template <typename T>
using Result = base::Result<T>;

// An application that plays sound now. Fields may be empty or 0 when the
// sound server does not know them.
struct RunningApp {
  int32_t pid = 0;
  std::string name;
  std::string bundle;  // the application id
};

// What audio can be taken from: the applications in the server's order and
// whether a display (a place where sound is played) exists at all.
struct AudioContent {
  bool has_display = false;
  std::vector<RunningApp> apps;
};

// A rectangle in screen points, origin at the top left of the screen.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

// A window that a picture can be taken of, in the window system's order
// (bottom to top).
struct ScreenWindow {
  uint64_t id = 0;
  std::string bundle;  // the application id of the owning process, or empty
  std::string title;   // empty when the window has none
  Frame frame;
  bool on_screen = false;
  int layer = 0;  // 0 for ordinary application windows
};

struct ScreenInfo {
  Frame frame;
  double scale = 1;  // pixels per point
};

// What pictures can be taken of. `screen` is empty when there is no screen.
struct PictureContent {
  std::optional<ScreenInfo> screen;
  std::vector<ScreenWindow> windows;
};

// 8-bit RGBA pixels, rows top to bottom, 4 * width * height bytes.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;
};

// Receives each buffer of a running capture on the backend's own capture
// thread, one at a time and in order. Must not block and must not call back
// into the backend.
using BufferHandler = std::function<void(const SampleBuffer& buffer)>;

// A running capture. Destroying it stops it: once the destructor returns the
// handler is never called again and has been destroyed.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

// What to capture: one application's sound, or everything the display plays.
struct AudioTarget {
  std::optional<std::string> bundle;
};

// What to take a picture of: a window, or the whole screen.
struct PictureTarget {
  std::optional<uint64_t> window;
};

// The platform's capture binding: sound of other applications and pictures of
// their windows. Every method may be called from any thread, concurrently. A
// failure's text is the binding's own cause (for example the sound server's
// error), not a sentence: callers wrap it in theirs.
class CaptureBackend {
 public:
  CaptureBackend() = default;
  CaptureBackend(const CaptureBackend&) = delete;
  CaptureBackend& operator=(const CaptureBackend&) = delete;
  virtual ~CaptureBackend() = default;

  // The applications that play sound now and whether a display exists. May
  // block while the sound server answers.
  virtual Result<AudioContent> audio_content() = 0;

  // Where no sound server can be: the place the binding would reach it at,
  // known to hold none (no socket there). Unset when one may be there, even
  // if it then refuses. Quick: it asks no server.
  virtual std::optional<std::string> missing_sound_server() { return std::nullopt; }

  // Starts capturing `target` and calls `handler` with each buffer until the
  // returned stream is destroyed. An application that is not running gives
  // a stream that stays silent until it plays. A failure drops the handler
  // before returning. May block.
  virtual Result<std::unique_ptr<AudioStream>> start_audio(const AudioTarget& target,
                                                           BufferHandler handler) = 0;

  // The screen and the windows on it, fresh on every call. May block.
  virtual Result<PictureContent> picture_content() = 0;

  // A picture of `target` scaled to exactly `width` by `height` pixels. May
  // block for long; callers bound the wait themselves.
  virtual Result<Pixels> take_picture(const PictureTarget& target, uint32_t width,
                                      uint32_t height) = 0;
};

}  // namespace harlowmere::platform
