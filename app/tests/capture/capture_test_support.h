/*
 * Helpers for the capture tests: decode_png turns PNG bytes into RGBA pixels through libpng's
 * simplified API, tone_power measures the strength of one frequency in 16 kHz samples, and
 * decibels compares two powers. The tests pass tone_power results to decibels to check that a
 * wanted tone stands far above the others.
 */
#pragma once

#include <png.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "sink_probe.h"

namespace harlowmere::app::testing {

using core::testing::new_probe;
using core::testing::SinkProbe;

struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<unsigned char> rgba;
  // The pixel at (x, y) as 0xRRGGBBAA.
  uint32_t at(uint32_t x, uint32_t y) const {
    // Rows are stored one after another with four bytes per pixel; x and y must lie inside the
    // image.
    const unsigned char* p = &rgba[(std::size_t{y} * width + x) * 4];
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
};

inline std::optional<DecodedPng> decode_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // The format is set after the header is read, so finish_read converts whatever the file holds to
  // RGBA; a stride of 0 means tightly packed rows.
  image.format = PNG_FORMAT_RGBA;
  DecodedPng out{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// The power of one frequency in 16 kHz samples (Goertzel), per sample.
inline double tone_power(const std::vector<float>& samples, double hz) {
  double coeff = 2 * std::cos(2 * std::numbers::pi * hz / 16000.0);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Squared magnitude at the target frequency; dividing by the count makes different lengths
  // comparable, and an empty input gives 0.
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return samples.empty() ? 0 : power / static_cast<double>(samples.size());
}

// The 1e-12 keeps the log finite when either power is 0; a ratio of 100 is 20 dB, so the tests' 40
// dB means 10000 times the power.
inline double decibels(double a, double b) { return 10 * std::log10((a + 1e-12) / (b + 1e-12)); }

}  // namespace harlowmere::app::testing
