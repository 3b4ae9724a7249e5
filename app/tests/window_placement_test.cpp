/*
 * Checks the geometry and text helpers behind the app's windows and tray icon. It covers where the
 * overlay, toast and a first-run panel land on a monitor, and how the listening dot is painted
 * into an RGBA icon and survives PNG encoding. It also covers how the tooltip is cut and which
 * properties and start-up script the overlay and toast windows get. Monitors carry a scale factor,
 * and the expected margins grow with it. The placement helpers give nothing when the monitor or
 * window size is unknown.
 */
#include <gtest/gtest.h>

#include "capture/png_encoder.h"
#include "tray/tray_icon.h"
#include "windows/overlay_window.h"
#include "windows/toast_window.h"

namespace harlowmere::app {
namespace {

using platform::MonitorInfo;
using platform::PixelSize;

TEST(Placement, OverlaySitsCentredAboveTheBottom) {
  struct Case {
    const char* name;
    std::optional<MonitorInfo> monitor;
    std::optional<PixelSize> outer;
    std::optional<Point> expected;
  };
  // x centres the window and y leaves 80 per unit of scale below it. At 2x that is (3840 - 2000) /
  // 2 = 920 and 2160 - 520 - 160 = 1480. At 1.5 it is 1800 - 390 - 120 = 1290. At negative x,
  // -1920 + 460 = -1460 shows the monitor origin is added.
  const Case cases[] = {
      {"2x display", MonitorInfo{0, 0, 3840, 2160, 2}, PixelSize{2000, 520}, Point{920, 1480}},
      {"1x display", MonitorInfo{0, 0, 1920, 1080, 1}, PixelSize{1000, 260}, Point{460, 740}},
      // (1001 - 1000) / 2 and (999 - 1000) / 2 both round toward zero.
      {"odd difference", MonitorInfo{0, 0, 1001, 800, 1}, PixelSize{1000, 260}, Point{0, 460}},
      {"wider than the display", MonitorInfo{0, 0, 999, 800, 1}, PixelSize{1000, 260},
       Point{0, 460}},
      {"display at negative x", MonitorInfo{-1920, 0, 1920, 1080, 1}, PixelSize{1000, 260},
       Point{-1460, 740}},
      {"fractional scale", MonitorInfo{0, 0, 2880, 1800, 1.5}, PixelSize{1500, 390},
       Point{690, 1290}},
      {"no display", std::nullopt, PixelSize{1000, 260}, std::nullopt},
      {"no size", MonitorInfo{0, 0, 1920, 1080, 1}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_position(c.monitor, c.outer), c.expected) << c.name;
  }
}

// The toast's left edge sits 400 per unit of scale in from the monitor's right edge and its top 30
// per unit down. That gives 1440 - 400 = 1040 and 2880 - 800 = 2080. With an origin of (100, 50)
// it gives 100 + 1440 - 400 = 1140 and 50 + 30 = 80.
TEST(Placement, ToastSitsAtTheTopRight) {
  EXPECT_EQ(toast_position(MonitorInfo{0, 0, 1440, 900, 1}), (Point{1040, 30}));
  EXPECT_EQ(toast_position(MonitorInfo{0, 0, 2880, 1800, 2}), (Point{2080, 60}));
  EXPECT_EQ(toast_position(MonitorInfo{100, 50, 1440, 900, 1}), (Point{1140, 80}));
  EXPECT_EQ(toast_position(std::nullopt), std::nullopt);
}

// The centred panel of a first run, as at 1280x800 and 1024x768, is kept out
// from under the toast: the toast covers none of the panel's content.
TEST(Placement, AShownPanelMakesRoomForTheToast) {
  struct Case {
    const char* name;
    MonitorInfo monitor;
    Frame panel;
    Frame expected;
  };
  // On 1280x800 the toast is at x 880, so the 760-wide panel fits to its left at x 55, ending at
  // 815. On 1024x768 the toast starts at 624, leaving too little room. The panel instead drops to
  // y 132, the toast's 30 plus its 92 height plus 10, and shrinks to 768 - 132 = 636. The scale 2
  // row doubles each number.
  const Case cases[] = {
      {"1280x800: moved left at its size, centred in the room",
       {0, 0, 1280, 800, 1},
       {260, 20, 760, 760},
       {55, 20, 760, 760}},
      {"1024x768: moved below the toast, shorter",
       {0, 0, 1024, 768, 1},
       {132, 4, 760, 760},
       {132, 132, 760, 636}},
      {"1024x768 at scale 2", {0, 0, 2048, 1536, 2}, {264, 8, 1520, 1520}, {264, 264, 1520, 1272}},
      {"a display at an offset", {100, 50, 1280, 800, 1}, {360, 70, 760, 760}, {155, 70, 760, 760}},
      {"too low for it below: narrower at the left edge",
       {0, 0, 1000, 560, 1},
       {120, 10, 760, 540},
       {0, 10, 590, 540}},
      {"already clear of the toast",
       {0, 0, 1920, 1080, 1},
       {580, 160, 760, 760},
       {580, 160, 760, 760}},
      {"a display too small for both", {0, 0, 800, 600, 1}, {20, 0, 760, 600}, {20, 0, 760, 600}},
  };
  for (const auto& c : cases) {
    // Every row has a monitor, so the optional toast position is always present here.
    const Point toast = *toast_position(c.monitor);
    // 560 and 480 act as the least width and height the panel may shrink to. On 1000x560, going
    // below the toast would leave 428 of height, so the panel is cut to 590 wide at x 0 instead.
    // On 800x600, neither 390 of width nor 468 of height is enough, so the panel is unchanged.
    const Frame placed = panel_clear_of_toast(c.monitor, c.panel, toast, 560, 480);
    EXPECT_EQ(placed, c.expected) << c.name;
  }
}

// Every pixel gets kKept's bytes, so any pixel the painter leaves alone is recognisable.
platform::Pixels filled(std::uint32_t width, std::uint32_t height) {
  platform::Pixels image{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) image.rgba.append({10, 20, 30, 40});
  return image;
}

std::array<std::uint8_t, 4> pixel(const platform::Pixels& image, std::uint32_t x, std::uint32_t y) {
  // Widened to size_t before multiplying so the 32-bit product cannot overflow; each pixel takes
  // four bytes.
  const char* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  // Each char is cast so bytes above 127 compare as unsigned values whatever the signedness of
  // char.
  return {static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]),
          static_cast<std::uint8_t>(p[2]), static_cast<std::uint8_t>(p[3])};
}

constexpr std::array<std::uint8_t, 4> kRed{239, 68, 68, 255};
constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kKept{10, 20, 30, 40};

TEST(ListeningDot, PaintsRedInsideWhiteRingAndKeepsTheRest) {
  platform::Pixels icon = filled(16, 16);
  paint_listening_dot(icon);
  // r = 3.84 around (11.16, 11.16); the inner radius is 2.9952.
  EXPECT_EQ(pixel(icon, 11, 11), kRed);
  EXPECT_EQ(pixel(icon, 14, 11), kWhite);
  EXPECT_EQ(pixel(icon, 15, 15), kKept);
  EXPECT_EQ(pixel(icon, 0, 0), kKept);
  // (7, 11) and (6, 11) straddle the ring's outer edge on the left side.
  EXPECT_EQ(pixel(icon, 7, 11), kWhite);
  EXPECT_EQ(pixel(icon, 6, 11), kKept);

  // Not square: the radius follows the shorter side and the corner the
  // image's own width and height.
  platform::Pixels wide = filled(32, 16);
  paint_listening_dot(wide);
  // On 32x16 the radius still comes from 16 while the dot moves right with the width, so x 27 is
  // red and x 11 untouched.
  EXPECT_EQ(pixel(wide, 27, 11), kRed);
  EXPECT_EQ(pixel(wide, 11, 11), kKept);

  // A zero width means no pixels; painting must leave the buffer empty rather than write into it.
  platform::Pixels empty{0, 16, {}};
  paint_listening_dot(empty);
  EXPECT_TRUE(empty.rgba.empty());
}

TEST(ListeningDot, SurvivesAPngRoundTrip) {
  platform::Pixels icon = filled(16, 16);
  paint_listening_dot(icon);
  auto png = encode_png(icon);
  ASSERT_TRUE(png);
  auto back = decode_png(png.value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 16u);
  // Comparing raw bytes shows the dot colours and the untouched alpha of 40 come back exactly.
  EXPECT_EQ(back->rgba, icon.rgba);
  // Bytes that are not a PNG give a false result instead of an image.
  EXPECT_FALSE(decode_png("not a png"));
}

TEST(Tooltip, CutsTheStatusTextAt120ScalarValues) {
  // When not listening, the status text is dropped; when it is empty, the word listening stands in
  // for it.
  EXPECT_EQ(overlay_tooltip(false, "ignored"), "Harlowmere Local");
  EXPECT_EQ(overlay_tooltip(true, ""), "Harlowmere Local - subtitles listening");
  EXPECT_EQ(overlay_tooltip(true, "Room 7"), "Harlowmere Local - subtitles: Room 7");
  EXPECT_EQ(overlay_tooltip(true, std::string(200, 'a')),
            "Harlowmere Local - subtitles: " + std::string(120, 'a'));
  // Two- and four-byte characters count once each, and none is cut apart.
  std::string accents;
  // Each é is two bytes in UTF-8, so 130 of them are 260 bytes, and the cut keeps 120 characters,
  // or 240 bytes.
  for (int i = 0; i < 130; ++i) accents += "é";
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "é";
  EXPECT_EQ(overlay_tooltip(true, accents), "Harlowmere Local - subtitles: " + expected);
  // 119 x plus the four-byte emoji make exactly 120 scalar values, so the emoji is kept whole and
  // tail is dropped.
  std::string mixed = std::string(119, 'x') + "\U0001F600" + "tail";
  EXPECT_EQ(overlay_tooltip(true, mixed),
            "Harlowmere Local - subtitles: " + std::string(119, 'x') + "\U0001F600");
}

// The overlay is told which of the app's engines run here, as a script of
// two statements the page reads at load.
TEST(WindowSpecs, TheOverlayIsToldWhichEnginesRunHere) {
  // Engines appear as engine, phonon, vibevoice, voz. On linux x86_64 the two Mac-only engines get
  // runsHere false and a whyNot sentence.
  EXPECT_EQ(overlay_init_script({"linux", "x86_64"}),
            "window.__HARLOWMERE_APP__ = true;\n"
            "window.__HARLOWMERE_ENGINES__ = {\"engine\":{\"runsHere\":true},\"phonon\":{"
            "\"runsHere\":false,\"whyNot\":\"Phonon needs a Mac with Apple silicon; it cannot run "
            "on this computer.\"},\"vibevoice\":{\"runsHere\":false,\"whyNot\":\"VibeVoice "
            "needs a Mac with Apple silicon; it cannot run on this computer.\"},\"voz\":{"
            "\"runsHere\":true}};");
  const std::string mac = overlay_init_script({"macos", "aarch64"});
  // On an aarch64 Mac no false appears anywhere, so every engine runs there.
  EXPECT_EQ(mac.find("false"), std::string::npos) << mac;
}

TEST(WindowSpecs, OverlayAndToastCarryTheirProperties) {
  const auto overlay = overlay_window_spec();
  EXPECT_EQ(overlay.label, "overlay");
  EXPECT_EQ(overlay.page, "overlay/index.html");
  EXPECT_EQ(overlay.title, "Harlowmere subtitles");
  // The script is built for the machine running the test, so the check holds on any platform.
  EXPECT_EQ(overlay.init_script, overlay_init_script(engine::this_machine()));
  EXPECT_EQ(overlay.width, 1000);
  EXPECT_EQ(overlay.height, 260);
  EXPECT_TRUE(overlay.resizable && overlay.transparent && overlay.always_on_top &&
              overlay.all_workspaces && overlay.visible && overlay.focused);
  EXPECT_FALSE(overlay.decorations || overlay.shadow);

  const auto toast = toast_window_spec();
  EXPECT_EQ(toast.label, "toast");
  EXPECT_EQ(toast.page, "toast.html");
  EXPECT_EQ(toast.title, "Harlowmere Local");
  // 92 is the same height the panel placement clears below the toast.
  EXPECT_EQ(toast.width, 390);
  EXPECT_EQ(toast.height, 92);
  EXPECT_TRUE(toast.transparent && toast.always_on_top && toast.all_workspaces);
  EXPECT_FALSE(toast.resizable || toast.visible || toast.focused || toast.decorations ||
               toast.shadow);
}

}  // namespace
}  // namespace harlowmere::app
