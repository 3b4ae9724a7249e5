/*
 * Encodes checked RGBA pixels to PNG with libpng's simplified API in two passes: the first learns
 * the byte count, the second writes into a buffer of that size.
 */
#include "capture/png_encoder.h"

#include <png.h>

namespace harlowmere::app {

base::Result<std::string> encode_png(const platform::Pixels& pixels) {
  using R = base::Result<std::string>;
  if (pixels.width == 0 || pixels.height == 0) return R::failure("the picture has no pixels");
  // Starting the product from size_t{4} makes it size_t-wide.
  if (pixels.rgba.size() != std::size_t{4} * pixels.width * pixels.height) {
    return R::failure("the picture's pixels do not match its size");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels.width;
  image.height = pixels.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer asks only for the needed byte count, returned in size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return R::failure(message);
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return R::failure(message);
  }
  // The second pass sets size to the bytes actually written, so the string is trimmed to them.
  png.resize(size);
  return png;
}

}  // namespace harlowmere::app
