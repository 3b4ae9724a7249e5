#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "capture/capture_backend.h"

namespace harlowmere::platform {

// Pictures of windows on the X11 display named by DISPLAY. One thread of its
// own holds the one connection and serves every request in turn, so that no
// Xlib connection is ever used, opened or closed on two threads at once
// (which ends the process). Callers on any thread wait for their turn; they
// bound how many wait themselves. The connection opens on first use and
// again after the display went away, so a display that appears later is
// found.
class X11WindowPictures {
 public:
  // Process id to application id, asked once per listing of windows so that
  // a window's id matches the one its sound is listed under. Null or missing
  // ids: the base name of the process's executable. Called on the
  // connection's thread.
  using AppIds = std::function<std::map<int32_t, std::string>()>;

  // Pictures larger than this many pixels are refused before any is read.
  static constexpr uint64_t kMaxPixels = uint64_t{8192} * 8192;

  explicit X11WindowPictures(AppIds app_ids = nullptr);
  // Serves the requests still waiting, then closes the connection.
  ~X11WindowPictures();
  X11WindowPictures(const X11WindowPictures&) = delete;
  X11WindowPictures& operator=(const X11WindowPictures&) = delete;

  // The default screen (scale 1) and its top-level windows from bottom to
  // top: under a window manager the client windows inside the frames, frames
  // in root coordinates; override-redirect windows on layer 1; titles from
  // _NET_WM_NAME, else WM_NAME. No screen when no display can be opened.
  Result<PictureContent> picture_content();

  // The window's (or without one the root's) pixels inside the screen,
  // box-filtered to `width` by `height`, alpha 255. Fails with a cause when
  // the window is gone, off screen or cannot be read, or when `width` by
  // `height` is over kMaxPixels.
  Result<Pixels> take_picture(const PictureTarget& target, uint32_t width, uint32_t height);

 private:
  class Connection;
  std::unique_ptr<Connection> connection_;
};

// Shrinks (or, never needed by callers, stretches) RGBA pixels to exactly
// `width` by `height`, each output pixel the mean of the input pixels under it.
Pixels box_filter(const Pixels& source, uint32_t width, uint32_t height);

}  // namespace harlowmere::platform
