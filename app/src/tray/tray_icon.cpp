/*
 * Image helpers for the tray. One stamps a listening dot onto an RGBA icon in place, one decodes
 * PNG bytes to RGBA through libpng's simplified API, and one builds the overlay tooltip.
 */
#include "tray/tray_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace harlowmere::app {

void paint_listening_dot(platform::Pixels& image) {
  const int w = static_cast<int>(image.width);
  const int h = static_cast<int>(image.height);
  if (w <= 0 || h <= 0) return;
  // A buffer smaller than width × height × 4 is left untouched.
  if (image.rgba.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) return;
  // For a 32×32 icon, r = 7.68 and cx = cy = 23.32, so the dot ends one pixel short of the
  // bottom-right corner. ri = 5.99: pixel centres within it turn opaque red, and those between ri
  // and r turn opaque white as a ring.
  const float r = 0.24f * static_cast<float>(std::min(w, h));
  const float cx = static_cast<float>(w) - r - 1.0f;
  const float cy = static_cast<float>(h) - r - 1.0f;
  const float ri = 0.78f * r;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Adding 0.5 measures from the pixel's centre, not its corner.
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      char* px = &image.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4];
      if (d <= ri) {
        px[0] = static_cast<char>(239), px[1] = 68, px[2] = 68, px[3] = static_cast<char>(255);
      } else if (d <= r) {
        std::fill(px, px + 4, static_cast<char>(255));
      }
    }
  }
}

std::optional<platform::Pixels> decode_png(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  platform::Pixels out;
  out.width = image.width;
  out.height = image.height;
  // With the format set to RGBA, this is width × height × 4 bytes at the default row stride.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::string overlay_tooltip(bool listening, std::string_view what) {
  if (!listening) return "Harlowmere Local";
  // base::cut_chars shortens the text to 120, so the tooltip's length stays bounded.
  const std::string_view text = base::cut_chars(what, 120);
  if (text.empty()) return "Harlowmere Local - subtitles listening";
  return "Harlowmere Local - subtitles: " + std::string(text);
}

}  // namespace harlowmere::app
