/*
 * Tests box_filter on grey images whose red, green and blue are equal and whose alpha is 255, with
 * the values listed row by row; reds reads back the red channel and checks that alpha stays 255.
 */
#include <gtest/gtest.h>

#include "capture/x11_window_pictures.h"

namespace harlowmere::platform {
namespace {

Pixels grey(uint32_t width, uint32_t height, std::initializer_list<int> values) {
  Pixels p{width, height, {}};
  for (int v : values) {
    for (int c = 0; c < 3; ++c) p.rgba.push_back(static_cast<char>(v));
    p.rgba.push_back(static_cast<char>(255));
  }
  return p;
}

std::vector<int> reds(const Pixels& p) {
  std::vector<int> out;
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
    out.push_back(static_cast<unsigned char>(p.rgba[i]));
    EXPECT_EQ(static_cast<unsigned char>(p.rgba[i + 3]), 255);
  }
  return out;
}

TEST(BoxFilter, EachOutputPixelIsTheMeanOfItsBox) {
  Pixels out = box_filter(grey(4, 2, {0, 100, 200, 255, 10, 20, 30, 40}), 2, 1);
  EXPECT_EQ(out.width, 2u);
  EXPECT_EQ(out.height, 1u);
  EXPECT_EQ(reds(out), (std::vector<int>{33, 131}));  // (0+100+10+20)/4, (200+255+30+40)/4
}

TEST(BoxFilter, UnevenBoxesCoverEveryInputPixel) {
  Pixels out = box_filter(grey(3, 1, {30, 60, 90}), 2, 1);
  // Three columns go into two: 30 stays alone, and 60 and 90 average to 75.
  EXPECT_EQ(reds(out), (std::vector<int>{30, 75}));
}

TEST(BoxFilter, TheSameSizeKeepsThePixels) {
  Pixels in = grey(2, 2, {1, 2, 3, 4});
  EXPECT_EQ(box_filter(in, 2, 2).rgba, in.rgba);
}

TEST(BoxFilter, ShrinksToOnePixel) {
  // (0+0+255+255)/4 is 127.5, which comes out as 128.
  EXPECT_EQ(reds(box_filter(grey(2, 2, {0, 0, 255, 255}), 1, 1)), (std::vector<int>{128}));
}

}  // namespace
}  // namespace harlowmere::platform
