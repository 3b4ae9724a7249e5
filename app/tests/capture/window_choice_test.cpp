/*
 * Tests choose_window and picture_size from window_choice through parameterised tables.
 * choose_window takes a list of windows and a bundle and gives back the index of the chosen one;
 * the table checks that only on-screen, layer-0 windows of that bundle at least 120 by 80 qualify,
 * and that the largest area wins, the later window on a tie. picture_size turns a frame in points,
 * a screen scale and an optional largest width into whole pixel sizes, and its table shows the
 * rounding and the limits.
 */
#include "capture/window_choice.h"

#include <gtest/gtest.h>

namespace harlowmere::app {
namespace {

using platform::Frame;
using platform::ScreenWindow;

ScreenWindow window(uint64_t id, double width, double height, std::string bundle = "org.player",
                    bool on_screen = true, int layer = 0) {
  // Every window sits at the origin with the same title, so only size, bundle, visibility and
  // layer decide the choice.
  return {id, std::move(bundle), "title", {0, 0, width, height}, on_screen, layer};
}

struct ChoiceCase {
  std::string name;
  std::vector<ScreenWindow> windows;
  std::optional<uint64_t> expected_id;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// 400 by 300 and 300 by 400 both have an area of 120000, so the tie goes to the later window, id
// 2.
const ChoiceCase kChoiceCases[] = {
    {"TakesTheLargest", {window(1, 300, 200), window(2, 800, 600), window(3, 400, 300)}, 2},
    {"TakesTheLaterOfEqualAreas", {window(1, 400, 300), window(2, 300, 400)}, 2},
    {"AcceptsExactlyTheSmallestSize", {window(1, 120, 80)}, 1},
    {"RefusesANarrowWindow", {window(1, 119, 800)}, std::nullopt},
    {"RefusesALowWindow", {window(1, 800, 79)}, std::nullopt},
    {"RefusesAWindowOffScreen", {window(1, 800, 600, "org.player", false)}, std::nullopt},
    {"RefusesAnotherLayer", {window(1, 800, 600, "org.player", true, 1)}, std::nullopt},
    {"RefusesAnotherApplication", {window(1, 800, 600, "org.other")}, std::nullopt},
    {"PassesOverWindowsThatDoNotQualify",
     {window(1, 300, 200), window(2, 2000, 1000, "org.player", false),
      window(3, 2000, 1000, "org.player", true, 1), window(4, 2000, 1000, "org.other")},
     1},
    {"NoWindowsAtAll", {}, std::nullopt},
};

class ChooseWindow : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseWindow, PicksTheApplicationsLargestVisibleWindow) {
  const ChoiceCase& c = GetParam();
  auto chosen = choose_window(c.windows, "org.player");
  if (!c.expected_id) {
    EXPECT_FALSE(chosen.has_value());
    return;
  }
  ASSERT_TRUE(chosen.has_value());
  // choose_window returns an index into the list, so the chosen window's id is read back through
  // it.
  EXPECT_EQ(c.windows[*chosen].id, *c.expected_id);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChooseWindow, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return info.param.name; });

struct SizeCase {
  std::string name;
  Frame rect;
  double scale;
  std::optional<uint32_t> max_width;
  uint32_t width, height;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// Worked values: 100.5 by 50.5 rounds to 101 by 51; 4 by 5 shrunk to width 2 halves to 2 by 2.5,
// giving 3; a scale of 0.5 counts as 1; 8000 by 10 shrunk to width 16 leaves a height of 0.02,
// kept at 1; 10000 by 20000 is cut so the longest side is 8192, giving 4096; 5000 by 2500 at scale
// 2 becomes 10000 by 5000 and then 8192 by 4096.
const SizeCase kSizeCases[] = {
    {"DoublesOnATwoTimesScreen", {0, 0, 1280, 800}, 2, std::nullopt, 2560, 1600},
    {"ShrinksToTheLargestWidth", {0, 0, 1280, 800}, 2, 640, 640, 400},
    {"NeverEnlarges", {0, 0, 1280, 800}, 2, 4000, 2560, 1600},
    {"RoundsHalvesAwayFromZero", {0, 0, 100.5, 50.5}, 1, std::nullopt, 101, 51},
    {"RoundsShrunkHalvesAwayFromZero", {0, 0, 4, 5}, 1, 2, 2, 3},
    {"TakesAScaleBelowOneAsOne", {0, 0, 300, 200}, 0.5, std::nullopt, 300, 200},
    {"KeepsATinyRectangleAtOnePixel", {0, 0, 0.2, 0.4}, 1, std::nullopt, 1, 1},
    {"KeepsAFlatShrunkPictureAtOnePixelHigh", {0, 0, 8000, 10}, 1, 16, 16, 1},
    {"ShrinksTheLongestSideTo8192", {0, 0, 10000, 20000}, 1, std::nullopt, 4096, 8192},
    {"ShrinksTo8192AfterTheScale", {0, 0, 5000, 2500}, 2, std::nullopt, 8192, 4096},
};

class PictureSizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PictureSizeTable, ScalesRoundsAndShrinks) {
  const SizeCase& c = GetParam();
  PictureSize size = picture_size(c.rect, c.scale, c.max_width);
  EXPECT_EQ(size.width, c.width);
  EXPECT_EQ(size.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureSizeTable, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace harlowmere::app
