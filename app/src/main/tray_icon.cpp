/*
 * Builds the tray's image and tooltip: decode_png turns PNG bytes into an RgbaImage,
 * paint_listening_dot marks it in place, and encode_png turns it back into PNG bytes, while
 * overlay_tooltip picks the text.
 */
#include "main/tray_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace harlowmere::app {

void paint_listening_dot(RgbaImage& image) {
  const int w = image.width;
  const int h = image.height;
  if (w <= 0 || h <= 0) return;
  // A pixel buffer shorter than w x h x 4 bytes is left untouched, so the writes below stay inside
  // it.
  if (image.pixels.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) return;
  // For a 32x32 icon: r = 7.68, the centre is at (23.32, 23.32) and the red part reaches 5.99.
  const float r = 0.24f * static_cast<float>(std::min(w, h));
  const float cx = static_cast<float>(w) - r - 1.0f;
  const float cy = static_cast<float>(h) - r - 1.0f;
  const float ri = 0.78f * r;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Distances are measured from each pixel's centre, hence the 0.5; pixels farther than r keep
      // their colour.
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* px =
          &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4];
      if (d <= ri) {
        px[0] = 239, px[1] = 68, px[2] = 68, px[3] = 255;
      } else if (d <= r) {
        px[0] = 255, px[1] = 255, px[2] = 255, px[3] = 255;
      }
    }
  }
}

std::optional<RgbaImage> decode_png(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // The format is set after begin_read, so finish_read converts whatever the file holds to 8-bit
  // RGBA, and PNG_IMAGE_SIZE then gives width x height x 4 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> encode_png(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  info.width = static_cast<png_uint_32>(image.width);
  info.height = static_cast<png_uint_32>(image.height);
  info.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // First asks libpng how many bytes the PNG needs, then writes into a buffer of that size and
  // trims it to what was written.
  if (!png_image_write_get_memory_size(info, size, 0, image.pixels.data(), 0, nullptr)) {
    return std::nullopt;
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&info, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string overlay_tooltip(bool listening, std::string_view what) {
  if (!listening) return "Harlowmere Local";
  const std::string_view text = base::cut_chars(what, 120);
  if (text.empty()) return "Harlowmere Local - subtitles listening";
  return "Harlowmere Local - subtitles: " + std::string(text);
}

}  // namespace harlowmere::app
