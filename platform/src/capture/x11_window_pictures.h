#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "capture/capture_backend.h"

namespace harlowmere::platform {

// Pictures of windows on the X11 display named by DISPLAY. Every call opens
// its own connection, so calls may run on any thread at once and a display
// that appears later is found.
class X11WindowPictures {
 public:
  // Process id to application id, asked once per listing of windows so that
  // a window's id matches the one its sound is listed under. Null or missing
  // ids: the base name of the process's executable.
  using AppIds = std::function<std::map<int32_t, std::string>()>;

  explicit X11WindowPictures(AppIds app_ids = nullptr);

  // The default screen (scale 1) and its top-level windows from bottom to
  // top: under a window manager the client windows inside the frames, frames
  // in root coordinates; override-redirect windows on layer 1; titles from
  // _NET_WM_NAME, else WM_NAME. No screen when no display can be opened.
  Result<PictureContent> picture_content();

  // The window's (or without one the root's) visible pixels, box-filtered to
  // `width` by `height`, alpha 255. Fails with a cause when the window is
  // gone or cannot be read.
  Result<Pixels> take_picture(const PictureTarget& target, uint32_t width, uint32_t height);

 private:
  AppIds app_ids_;
};

// Shrinks (or, never needed by callers, stretches) RGBA pixels to exactly
// `width` by `height`, each output pixel the mean of the input pixels under it.
Pixels box_filter(const Pixels& source, uint32_t width, uint32_t height);

}  // namespace harlowmere::platform
