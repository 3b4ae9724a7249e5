/*
 * Works out what a window picture covers. It picks an application's largest eligible window, clips
 * a window to the screen, and turns a rectangle of points into a pixel size with bounded sides.
 */
#include "capture/window_choice.h"

#include <algorithm>
#include <cmath>

namespace harlowmere::app {

namespace {

// Rounds to whole pixels, clamped to 1..4294967295; the negated test also sends NaN to 1.
uint32_t at_least_one(double value) {
  double rounded = std::round(value);
  if (!(rounded >= 1)) return 1;
  if (rounded > 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(rounded);
}

}  // namespace

std::optional<std::size_t> choose_window(const std::vector<platform::ScreenWindow>& windows,
                                         std::string_view bundle) {
  std::optional<std::size_t> best;
  double best_area = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const platform::ScreenWindow& w = windows[i];
    if (!w.on_screen || w.layer != 0 || w.bundle != bundle) continue;
    if (w.frame.width < kMinWindowWidth || w.frame.height < kMinWindowHeight) continue;
    double area = w.frame.width * w.frame.height;
    // Using >= lets a later window of equal area replace an earlier one.
    if (!best || area >= best_area) {
      best = i;
      best_area = area;
    }
  }
  return best;
}

std::optional<platform::Frame> on_screen_part(const platform::Frame& window,
                                              const platform::Frame& screen) {
  double left = std::max(window.x, screen.x);
  double top = std::max(window.y, screen.y);
  double right = std::min(window.x + window.width, screen.x + screen.width);
  double bottom = std::min(window.y + window.height, screen.y + screen.height);
  // The negation makes NaN coordinates give none, and an overlap of zero width or height, such as
  // a window only touching the screen's edge, is refused.
  if (!(right > left && bottom > top)) return std::nullopt;
  return platform::Frame{left, top, right - left, bottom - top};
}

PictureSize picture_size(const platform::Frame& rect, double scale,
                         std::optional<uint32_t> max_width) {
  // For example, a 1000x500 rectangle at scale 2 gives 2000x1000; a max_width of 800 gives factor
  // 0.4 and so 800x400; the 8192 cap then leaves it unchanged.
  double s = std::max(scale, 1.0);
  PictureSize size{at_least_one(rect.width * s), at_least_one(rect.height * s)};
  auto shrink = [&size](double factor) {
    if (factor < 1) size = {at_least_one(size.width * factor), at_least_one(size.height * factor)};
  };
  if (max_width) shrink(static_cast<double>(*max_width) / size.width);
  shrink(static_cast<double>(kMaxPictureSide) / std::max(size.width, size.height));
  return size;
}

}  // namespace harlowmere::app
