#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlowmere::app {

// An image as 8-bit RGBA, rows top to bottom, 4 bytes per pixel.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Paints the listening dot into the bottom-right corner: radius
// r = 0.24 x min(w, h) around (w - r - 1, h - r - 1); pixels whose centre
// lies within 0.78 r turn red (239, 68, 68, 255), the others within r white.
// A zero width or height paints nothing.
void paint_listening_dot(RgbaImage& image);

std::optional<RgbaImage> decode_png(std::string_view png);
std::optional<std::string> encode_png(const RgbaImage& image);

// The tray's tooltip: "Harlowmere Local" when not listening; while
// listening, "Harlowmere Local - subtitles: " and the first 120 Unicode
// scalar values of `what`, or "Harlowmere Local - subtitles listening" when
// `what` is empty.
std::string overlay_tooltip(bool listening, std::string_view what);

}  // namespace harlowmere::app
