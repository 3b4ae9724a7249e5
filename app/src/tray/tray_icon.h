#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_backend.h"

namespace harlowmere::app {

// Paints the listening dot into the bottom-right corner: radius
// r = 0.24 x min(w, h) around (w - r - 1, h - r - 1); pixels whose centre
// lies within 0.78 r turn red (239, 68, 68, 255), the others within r white.
// A zero width or height, or pixels short of the size, paint nothing.
void paint_listening_dot(platform::Pixels& image);

// The PNG's pixels as 8-bit RGBA; none when it is not a PNG that decodes.
// (capture/png_encoder.h writes them back.)
std::optional<platform::Pixels> decode_png(std::string_view png);

// The tray's tooltip: "Harlowmere Local" when not listening; while
// listening, "Harlowmere Local - subtitles: " and the first 120 Unicode
// scalar values of `what`, or "Harlowmere Local - subtitles listening" when
// `what` is empty.
std::string overlay_tooltip(bool listening, std::string_view what);

}  // namespace harlowmere::app
