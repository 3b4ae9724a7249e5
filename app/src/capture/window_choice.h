#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/capture_backend.h"

namespace harlowmere::app {

// Smallest window worth a picture, in points.
inline constexpr double kMinWindowWidth = 120;
inline constexpr double kMinWindowHeight = 80;

// The index of the application's window to picture: on screen, on layer 0,
// owned by `bundle`, at least 120 by 80 points; the largest by area, the
// later one on equal areas. None when no window qualifies.
std::optional<std::size_t> choose_window(const std::vector<platform::ScreenWindow>& windows,
                                         std::string_view bundle);

// Longest side of a picture, in pixels.
inline constexpr uint32_t kMaxPictureSide = 8192;

// The part of `window` inside `screen`; none when nothing of it is.
std::optional<platform::Frame> on_screen_part(const platform::Frame& window,
                                              const platform::Frame& screen);

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The picture's pixel size for a rectangle of points at `scale` pixels per
// point (at least 1), shrunk to `max_width` but never enlarged, and shrunk
// further, keeping its shape, until no side is over kMaxPictureSide; halves
// round away from zero and no side is below 1.
PictureSize picture_size(const platform::Frame& rect, double scale,
                         std::optional<uint32_t> max_width);

}  // namespace harlowmere::app
