// Window pictures on a real X display, without a sound server. Run under
// platform/tests/capture/with_xvfb.sh, which starts a private 1280x800 Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capture/capture_texts.h"
#include "capture/linux_capture_backend.h"
#include "capture/shell_capture.h"
#include "capture_test_support.h"
#include "child_process.h"
#include "services_fixture.h"
#include "temp_folder.h"
#include "test_http_client.h"

namespace harlowmere::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Pictures must work where no sound server answers: every test here runs
// with PULSE_SERVER naming a socket that does not exist.
class NeedsDisplayWithoutSound : public ::testing::Environment {
 public:
  // Fails the whole run at once when no X display is named, then points the sound client at a
  // socket path that cannot exist, so every test below finds no sound server.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display != nullptr && *display != '\0')
        << "DISPLAY is not set: run these tests through platform/tests/capture/with_xvfb.sh "
           "(ctest does), which starts a private Xvfb.";
    // The path lies in the environment's own temporary folder, which lives as long as the
    // environment; nothing is ever created there.
    std::string nowhere = "unix:" + folder_.path().string() + "/no-sound-server";
    // The final 1 overwrites any PULSE_SERVER already set by the calling shell.
    setenv("PULSE_SERVER", nowhere.c_str(), 1);
  }

 private:
  harlowmere::testing::TempFolder folder_;
};
// The call runs during static initialisation, before the tests; googletest owns the environment
// from then on, and the pointer is kept only so the call is made.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NeedsDisplayWithoutSound);

// Runs the test X client under a name of its own: the name of its executable
// is the application id of its windows.
class XClient {
 public:
  // The executable is copied under the given name into a private folder, so each client's windows
  // carry their own id.
  XClient(const std::string& name, std::vector<std::string> windows) : bundle_(name) {
    auto program = folder_.path() / name;
    std::filesystem::copy_file(CAPTURE_X_CLIENT_PROGRAM, program);
    // The copy's path becomes the first argument, ahead of the window specs in order.
    windows.insert(windows.begin(), program.string());
    child_ = std::make_unique<ChildProcess>(std::move(windows));
    EXPECT_TRUE(child_->started()) << "could not start " << program;
  }
  const std::string& bundle() const { return bundle_; }
  pid_t pid() const { return child_->pid(); }

  // Waits until the display lists `count` windows of this client, `mapped`
  // of them on screen.
  bool wait_for_windows(std::size_t count, std::size_t mapped) {
    // A fresh backend, so each pass reads the display's current window list.
    platform::LinuxCaptureBackend backend;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = 0, shown = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      auto content = backend.picture_content();
      // Counts restart on every pass, so a failed listing counts as zero windows rather than
      // keeping the previous pass's numbers.
      seen = 0;
      shown = 0;
      if (content.ok()) {
        for (const auto& w : content.value().windows) {
          if (w.bundle != bundle_) continue;
          ++seen;
          if (w.on_screen) ++shown;
        }
      }
      // Both counts must match exactly: a client showing more windows than expected keeps waiting
      // too, polled every 100 ms until the 10 s deadline.
      if (seen == count && shown == mapped) return true;
      std::this_thread::sleep_for(100ms);
    }
    // Reports the last pass's counts, which tell a client whose windows never appeared from one
    // whose windows never mapped.
    ADD_FAILURE() << bundle_ << ": " << seen << " windows listed, " << shown << " on screen";
    return false;
  }

 private:
  std::string bundle_;
  harlowmere::testing::TempFolder folder_;
  // Declared last, so it is released before the folder holding the copied executable is removed.
  std::unique_ptr<ChildProcess> child_;
};

// Each spec gives size, position, colour and title; kBig is 640x480 at 100,50, and its colour
// comes back in pictures as the RGBA word 0x00ff00ff.
constexpr const char* kSmall = "300x200+10+10:ff0000:Small one";
constexpr const char* kBig = "640x480+100+50:00ff00:Big \u2014 window";
constexpr const char* kTiny = "100x60+700+10:0000ff:Tiny";

ShellCapture new_capture() {
  return ShellCapture(std::make_shared<platform::LinuxCaptureBackend>());
}

// On a failed capture or an undecodable PNG it records the failure and returns an empty picture,
// which is why callers assert rgba is non-empty before reading pixels.
testing::DecodedPng picture_of(ShellCapture& capture, std::optional<std::string> bundle,
                               std::optional<uint32_t> max_width, std::string* title = nullptr) {
  auto result = capture.window_picture(std::move(bundle), max_width);
  if (!result) {
    ADD_FAILURE() << result.error();
    return {};
  }
  const auto& picture = result.value();
  if (title != nullptr) *title = picture.title;
  auto png = testing::decode_png(picture.png);
  EXPECT_TRUE(png.has_value()) << "not a PNG";
  return png.value_or(testing::DecodedPng{});
}

TEST(X11Capture, TheLargestWindowsPictureHasItsSizeColourAndTitle) {
  XClient client("x_client_largest", {kSmall, kBig, kTiny});
  ASSERT_TRUE(client.wait_for_windows(3, 3));
  auto capture = new_capture();
  std::string title;
  // Of 300x200, 640x480 and 100x60, the 640x480 window is the largest, so its size, colour and
  // title are expected.
  auto png = picture_of(capture, client.bundle(), std::nullopt, &title);
  EXPECT_EQ(png.width, 640u);
  EXPECT_EQ(png.height, 480u);
  ASSERT_FALSE(png.rgba.empty());
  // Both opposite corners carry the window's colour, so the picture holds the window alone, with
  // no desktop around it.
  EXPECT_EQ(png.at(0, 0), 0x00ff00ffu);
  EXPECT_EQ(png.at(639, 479), 0x00ff00ffu);
  EXPECT_EQ(title, "Big \u2014 window");
}

TEST(X11Capture, AGreatestWidthShrinksThePicture) {
  XClient client("x_client_shrunk", {kSmall, kBig});
  ASSERT_TRUE(client.wait_for_windows(2, 2));
  auto capture = new_capture();
  // A greatest width of 320 halves the 640-wide window and keeps its shape: 480 * 320 / 640 = 240.
  auto png = picture_of(capture, client.bundle(), 320);
  EXPECT_EQ(png.width, 320u);
  EXPECT_EQ(png.height, 240u);
  ASSERT_FALSE(png.rgba.empty());
  EXPECT_EQ(png.at(160, 120), 0x00ff00ffu);
}

TEST(X11Capture, OnlySmallHiddenOrOverrideWindowsGiveTheNoWindowSentence) {
  XClient client("x_client_hidden",
                 {"110x300+10+10:ff0000:Narrow", "640x480+100+50:00ff00:Hidden:unmapped",
                  "800x600+0+0:0000ff:Menu:override"});
  // Three listed but two on screen: the unmapped window is listed yet hidden, while the override
  // window counts as shown and is still not chosen.
  ASSERT_TRUE(client.wait_for_windows(3, 2));
  auto capture = new_capture();
  auto result = capture.window_picture(client.bundle(), std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNoWindow);
}

TEST(X11Capture, WithoutABundleThePictureIsTheWholeScreen) {
  XClient client("x_client_screen", {kBig});
  ASSERT_TRUE(client.wait_for_windows(1, 1));
  auto capture = new_capture();
  std::string title = "unset";
  // No bundle asks for the whole screen, 1280x800 as the run script sets up the Xvfb display.
  auto png = picture_of(capture, std::nullopt, std::nullopt, &title);
  EXPECT_EQ(png.width, 1280u);
  EXPECT_EQ(png.height, 800u);
  ASSERT_FALSE(png.rgba.empty());
  // The big window's centre on the screen: its position 100,50 plus half its size, 320,240.
  EXPECT_EQ(png.at(100 + 320, 50 + 240), 0x00ff00ffu);
  // A whole-screen picture carries no title, so the "unset" value is overwritten with an empty
  // one.
  EXPECT_EQ(title, "");
}

TEST(X11Capture, WithoutASoundServerListingSaysWhyAndPicturesStillWork) {
  XClient client("x_client_silent", {kBig});
  ASSERT_TRUE(client.wait_for_windows(1, 1));
  auto capture = new_capture();
  auto listed = capture.list_apps();
  ASSERT_FALSE(listed.ok());
  const std::string& sentence = listed.error();
  // No server's socket exists: that is said, not libpulse's "Connection refused".
  EXPECT_TRUE(sentence.starts_with(std::string(kNoSoundServer) + " (nothing at /")) << sentence;
  EXPECT_TRUE(sentence.ends_with(")")) << sentence;
  // Listing fails and audio is reported unavailable, yet a window picture from the same capture
  // still succeeds.
  EXPECT_FALSE(capture.audio_available());

  auto png = picture_of(capture, client.bundle(), std::nullopt);
  EXPECT_EQ(png.width, 640u);
}

TEST(X11Capture, AWindowTakesTheIdThatItsProcessPlaysSoundUnder) {
  XClient client("x_client_sounding", {kBig});
  ASSERT_TRUE(client.wait_for_windows(1, 1));
  // Given a map from process id to sound id, windows of that process take the mapped id instead of
  // their executable's name.
  platform::X11WindowPictures pictures([&] {
    return std::map<int32_t, std::string>{{client.pid(), "org.example.Sounding"}};
  });
  auto content = pictures.picture_content();
  ASSERT_TRUE(content.ok()) << content.error();
  auto windows = content.value().windows;
  auto found = std::find_if(windows.begin(), windows.end(),
                            [](const auto& w) { return w.title == "Big \u2014 window"; });
  ASSERT_NE(found, windows.end());
  EXPECT_EQ(found->bundle, "org.example.Sounding");
}

class X11CaptureServices : public core::testing::ServicesFixture {};

TEST_F(X11CaptureServices, TheTitleReachesTheHeaderPercentEncoded) {
  XClient client("x_client_title", {kBig});
  ASSERT_TRUE(client.wait_for_windows(1, 1));
  vars_["HARLOWMERE_HOST"] = "127.0.0.1";
  // Port 0 lets the services take a free port, which port() then reads back.
  vars_["HARLOWMERE_PORT"] = "0";
  options_.capture =
      std::make_shared<ShellCapture>(std::make_shared<platform::LinuxCaptureBackend>());
  start();
  ASSERT_EQ(slots_.services_error.get(), "");
  auto res = core::testing::send_raw(
      "127.0.0.1", port(),
      core::testing::make_request("GET", "/audio/picture?app=" + client.bundle() + "&width=320"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->headers["content-type"], "image/png");
  // The em dash U+2014 is the UTF-8 bytes E2 80 94, percent-encoded so the header stays ASCII.
  EXPECT_EQ(res->headers["x-window-title"], "Big %E2%80%94 window");
  auto png = testing::decode_png(res->body);
  ASSERT_TRUE(png.has_value());
  // The width parameter reaches the capture as a greatest width, shrinking 640 to 320.
  EXPECT_EQ(png->width, 320u);
}

}  // namespace
}  // namespace harlowmere::app
