/*
 * Drives the desktop app through the DesktopTest fixture, which supplies fake engines, a headless
 * shell and a background clock the test steps by hand. Start-up tests check the order: services,
 * then engines, then the tray menu. They also check the menu's rows and its refresher, the
 * first-run marker, the overlay opened from the environment, taken hot keys, menu clicks and the
 * LAN restart. Overlay tests check placement, shortcut registration and release, and where
 * shortcut events go. Toast tests step the clock through its stay, leave and close, including how
 * it makes room for the panel and gives it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_test_support.h"
#include "windows/toast_window.h"

namespace harlowmere::app::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ms = std::chrono::milliseconds;

// A file that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SetupApp : public DesktopTest {};

// Services before the engines, the engines before the menu; a service whose
// port answers is not started and writes nothing; a failed start writes its
// line; the speech engine is never started here.
TEST_F(SetupApp, StartsServicesThenEnginesThenTheMenu) {
  // Four engines are installed, but only voz and vibevoice show up among the recorded starts.
  // Phonon writes nothing to stderr.
  engines_->installed = {EngineKind::speech, EngineKind::voz, EngineKind::vibevoice,
                         EngineKind::phonon};
  engines_->answering = {8770};
  engines_->start_errors[EngineKind::vibevoice] = "the model is missing.";
  // Each start records whether the services handle and the tray already exist, which shows the
  // order start-up keeps.
  engines_->on_start = [this](EngineKind kind) {
    engines_->record(std::string(engine_log_prefix(kind)) +
                     (backend_->services.services.get() ? " after services" : " before services") +
                     (shell_->tray() ? " after menu" : " before menu"));
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Every start yields two entries: the hook's line, then the fake's own "start ... service" line.
  // Vibevoice is recorded even though its start fails.
  EXPECT_EQ(engines_->recorded(),
            (std::vector<std::string>{"voz service after services before menu", "start voz service",
                                      "vibevoice service after services before menu",
                                      "start vibevoice service"}));
  EXPECT_THAT(out, HasSubstr("Harlowmere local services listen on http://127.0.0.1:"));
  EXPECT_THAT(err, HasSubstr("vibevoice service: the model is missing.\n"));
  EXPECT_THAT(err, Not(HasSubstr("phonon service")));
  // Only the hot key is registered at start-up. The overlay's shortcuts wait for the overlay.
  EXPECT_THAT(shell_->shortcuts(), ::testing::ElementsAre("<Ctrl><Alt>z"));
  // The toast is shown without taking focus.
  auto toast = shell_->window("toast");
  ASSERT_TRUE(toast);
  EXPECT_TRUE(toast->visible);
  EXPECT_FALSE(toast->focused);
}

TEST_F(SetupApp, BuildsTheMenuOfTheTable) {
  start();
  auto tray = shell_->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Harlowmere Local");
  EXPECT_EQ(tray->title, "");
  struct Row {
    std::string id, text;
    bool enabled;
    std::optional<bool> checked;
    std::string accelerator;
  };
  // Separators have an empty id and text. The status row is the only disabled one. Only lan has a
  // checked state, unchecked at first. Only setup shows an accelerator, and its "Ctrl+Alt+Z" is
  // the display form of "<Ctrl><Alt>z".
  const std::vector<Row> expected = {
      {"status", "Harlowmere Local", false, {}, ""},
      {"", "", true, {}, ""},
      {"open", "Open Harlowmere", true, {}, ""},
      {"setup", "Harlowmere Local - Setup and Checks...", true, {}, "Ctrl+Alt+Z"},
      {"subtitles", "Subtitles on screen", true, {}, ""},
      {"lan", "Let phones on my network follow", true, false, ""},
      {"", "", true, {}, ""},
      {"engine", "Start the speech engine", true, {}, ""},
      {"voz", "Start Vaz + Iru", true, {}, ""},
      {"", "", true, {}, ""},
      {"quit", "Quit Harlowmere Local", true, {}, ""},
  };
  // As created: the refresher has not been looked at yet.
  const auto menu = tray_menu_items();
  // Row by row, each failure reports its index.
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].id, expected[i].id) << i;
    EXPECT_EQ(menu[i].text, expected[i].text) << i;
    EXPECT_EQ(menu[i].enabled, expected[i].enabled) << i;
    EXPECT_EQ(menu[i].checked, expected[i].checked) << i;
    EXPECT_EQ(menu[i].accelerator, expected[i].accelerator) << i;
  }
  // The menu installed on the tray has the same number of rows as the table.
  ASSERT_EQ(tray->menu.size(), expected.size());
}

TEST_F(SetupApp, RefresherRewritesTheStatusAndEngineItems) {
  // Speech is installed but stopped, and voz is ready with two engine names. So the status says
  // the speech engine is off and both voz names are on.
  engines_->installed = {EngineKind::speech};
  engines_->voz_engines = {"voz", "granite"};
  engines_->runs[EngineKind::voz] = EngineRun::ready;
  start();
  // The first refresh runs at once; it is done when the refresher pauses.
  ASSERT_TRUE(background_->await_pause_until(ms(3000)));
  // The status line names the port the services really got.
  const auto port = backend_->services.services.get()->state().config->port;
  EXPECT_EQ(item("status")->text, "Services on port " + std::to_string(port) +
                                      " - speech engine off, Vaz + Iru and Granite on");
  EXPECT_FALSE(item("status")->enabled);
  EXPECT_EQ(item("engine")->text, "Start the speech engine");
  EXPECT_EQ(item("voz")->text, "Stop Vaz + Iru and Granite");

  {
    // The refresher thread reads these fields, so they change under the fake's mutex.
    std::lock_guard lock(engines_->mutex);
    engines_->runs[EngineKind::voz] = EngineRun::stopped;
    // With 8765 answering, the next refresh reports the speech engine as started elsewhere and
    // disables its item. Voz is stopped and not installed, so its item turns disabled too.
    engines_->answering = {8765};
  }
  // The toast's closer pauses until 6 s: the refresher's next pause is told
  // apart by its own deadline.
  background_->advance_to(ms(4000));
  // The refresher pauses 3 s after each run. Stepped to 4000, it pauses until 4000 + 3000 = 7000,
  // which tells it apart from the toast's pause until 6000.
  ASSERT_TRUE(background_->await_pause_until(ms(7000)));
  EXPECT_EQ(item("status")->text, "Services on port " + std::to_string(port) +
                                      " - speech engine running (started elsewhere)");
  EXPECT_EQ(item("engine")->text, "Speech engine started elsewhere");
  EXPECT_FALSE(item("engine")->enabled);
  EXPECT_EQ(item("voz")->text, "Vaz + Iru not installed (Setup and checks)");
  EXPECT_FALSE(item("voz")->enabled);
}

TEST_F(SetupApp, FirstRunWritesTheMarkerAndShowsThePanelOnce) {
  start();
  // The marker file holds "1". The second start below finds it and leaves the panel hidden.
  EXPECT_EQ(read(data_folder() / "first-run-done"), "1");
  EXPECT_TRUE(shell_->window("panel")->visible);
  finish();

  start();
  EXPECT_FALSE(shell_->window("panel")->visible);
}

TEST_F(SetupApp, UnwritableDataFolderShowsThePanelEveryTime) {
  // A file where the data folder's parent should be: nothing can be made.
  const auto blocker = folder_.write("blocker", "x");
  // Nothing can be written, so no marker survives and both runs show the panel.
  for (int run = 0; run < 2; ++run) {
    start({{"HARLOWMERE_DATA_DIR", (blocker / "data").string()}});
    EXPECT_TRUE(shell_->window("panel")->visible) << run;
    finish();
  }
}

TEST_F(SetupApp, OpensTheOverlayOnlyForTheExactWord) {
  // Only the exact lowercase word opens the overlay. A capital letter, a trailing blank or an
  // empty value do not.
  const std::pair<const char*, bool> cases[] = {
      {"subtitles", true}, {"Subtitles", false}, {"subtitles ", false}, {"", false}};
  for (const auto& [value, opens] : cases) {
    start({{"HARLOWMERE_OPEN", value}});
    EXPECT_EQ(shell_->window("overlay").has_value(), opens) << "\"" << value << "\"";
    finish();
  }
}

TEST_F(SetupApp, TakenHotKeyWritesItsLineAndSetupGoesOn) {
  // The fake shell refuses this shortcut, yet start-up goes on to show the toast.
  taken_ = {"<Ctrl><Alt>z"};
  ::testing::internal::CaptureStderr();
  start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The message uses the display form of the key, followed by the shell's own reason after ": ".
  EXPECT_THAT(err, HasSubstr("the hot key Ctrl+Alt+Z is taken by another app: "));
  EXPECT_TRUE(shell_->window("toast"));
}

TEST_F(SetupApp, MenuClicksByTheirIds) {
  engines_->installed = {EngineKind::speech};
  start();
  (void)shell_->hide("panel");

  shell_->click_menu_item("setup");
  EXPECT_TRUE(shell_->window("panel")->visible);

  shell_->click_menu_item("subtitles");
  EXPECT_TRUE(shell_->window("overlay"));

  // The engine item stops an engine that is still starting.
  {
    std::lock_guard lock(engines_->mutex);
    // An engine that is still starting counts as running, so the first click stops it and the
    // second starts it again.
    engines_->runs[EngineKind::speech] = EngineRun::starting;
  }
  shell_->click_menu_item("engine");
  // await waits until the fake has recorded that line.
  EXPECT_TRUE(engines_->await("stop speech engine"));
  shell_->click_menu_item("engine");
  EXPECT_TRUE(engines_->await("start speech engine"));

  // Ids compare exactly; unknown ones and the status line do nothing.
  const auto windows_before = shell_->windows().size();
  // Called directly with ids that differ only by case, that name the disabled status row, or that
  // are unknown, and none of them opens a window.
  on_menu_event(*app_, "Setup");
  on_menu_event(*app_, "status");
  on_menu_event(*app_, "nothing");
  EXPECT_EQ(shell_->windows().size(), windows_before);

  shell_->click_menu_item("quit");
  // Quit ends the shell's run with exit code 0.
  EXPECT_EQ(exit_code_.get(), 0);
}

TEST_F(SetupApp, LanClickStoresTheMarkThenRestartsOnAllInterfaces) {
  start();
  const auto before = backend_->services.services.get();
  ASSERT_TRUE(before);
  // Without the LAN mark the services listen on loopback only.
  EXPECT_EQ(before->state().config->host, "127.0.0.1");

  // Clicking lan stores the mark and replaces the services handle with a new one bound to all
  // interfaces.
  shell_->click_menu_item("lan");
  (void)shell_->windows();
  EXPECT_TRUE(backend_->services.lan.get());
  EXPECT_EQ(item("lan")->checked, true);
  auto after = backend_->services.services.get();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->state().config->host, "0.0.0.0");

  // A second click clears the mark and the services go back to loopback.
  shell_->click_menu_item("lan");
  (void)shell_->windows();
  EXPECT_FALSE(backend_->services.lan.get());
  EXPECT_EQ(backend_->services.services.get()->state().config->host, "127.0.0.1");
}

class OverlayWindow : public DesktopTest {};

TEST_F(OverlayWindow, OpenedTwiceRegistersItsShortcutsOnceAndClosingFreesThem) {
  start();
  // One monitor of 3840 by 2160 pixels at scale 2.
  shell_->set_monitors({{0, 0, 3840, 2160, 2}});
  ASSERT_TRUE(open_overlay(*app_));
  auto overlay = shell_->window("overlay");
  ASSERT_TRUE(overlay);
  // 1000 by 260 points on a 2x display: an outer size of 2000 by 520.
  EXPECT_EQ(overlay->x, 920);
  // Centred: (3840 - 2000) / 2 = 920. Vertically, 2160 - 520 - 1480 leaves 160 pixels below the
  // overlay.
  EXPECT_EQ(overlay->y, 1480);
  // The panel hot key plus the overlay's four shortcuts.
  const std::vector<std::string> all = {"<Ctrl><Alt>z", "<Super><Shift>b", "<Super><Shift>h",
                                        "<Super><Shift>l", "<Super><Shift>s"};
  EXPECT_EQ(shell_->shortcuts(), all);

  (void)shell_->hide("overlay");
  // Opening an existing overlay shows and focuses it without registering its shortcuts a second
  // time.
  ASSERT_TRUE(open_overlay(*app_));
  EXPECT_TRUE(shell_->window("overlay")->visible);
  EXPECT_TRUE(shell_->window("overlay")->focused);
  EXPECT_EQ(shell_->shortcuts(), all);

  shell_->request_close("overlay");
  EXPECT_FALSE(shell_->window("overlay"));
  // Closing frees the overlay's four shortcuts, and the hot key stays.
  EXPECT_EQ(shell_->shortcuts(), std::vector<std::string>{"<Ctrl><Alt>z"});
}

TEST_F(OverlayWindow, ATakenShortcutIsReportedAndTheOthersWork) {
  taken_ = {"<Super><Shift>s"};
  start();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open_overlay(*app_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A taken shortcut is reported and left out, and the other three are still registered.
  EXPECT_THAT(err, HasSubstr("subtitles shortcut Super+Shift+S is taken by another app: "));
  EXPECT_EQ(shell_->shortcuts(), (std::vector<std::string>{"<Ctrl><Alt>z", "<Super><Shift>b",
                                                           "<Super><Shift>h", "<Super><Shift>l"}));
}

TEST_F(OverlayWindow, ShortcutsDriveOnlyTheOverlay) {
  start();
  // The start-up's word on where the menu is, to every page, is not the overlay's.
  auto events = [this] {
    // Each call takes a fresh copy of the events seen so far, without "menu-place".
    auto all = DesktopTest::events();
    std::erase_if(all, [](const platform::PageEvent& e) { return e.event == "menu-place"; });
    return all;
  };
  // Without an overlay its shortcuts are not registered and do nothing.
  shell_->press_shortcut("<Super><Shift>l");
  on_global_shortcut(*app_, "<Super><Shift>l");
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(open_overlay(*app_));
  // In press order, l, s and b reach only the overlay, with no payload, as toggle-lock,
  // toggle-listen and toggle-bar.
  for (const char* key : {"<Super><Shift>l", "<Super><Shift>s", "<Super><Shift>b"}) {
    shell_->press_shortcut(key);
  }
  std::vector<std::string> got;
  for (const auto& event : events()) {
    EXPECT_EQ(event.window, "overlay") << event.event;
    EXPECT_TRUE(event.payload.is_null());
    got.push_back(event.event);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"toggle-lock", "toggle-listen", "toggle-bar"}));

  // h hides and shows the overlay window itself rather than sending it an event.
  shell_->press_shortcut("<Super><Shift>h");
  EXPECT_FALSE(shell_->window("overlay")->visible);
  shell_->press_shortcut("<Super><Shift>h");
  EXPECT_TRUE(shell_->window("overlay")->visible);
  // An unknown shortcut adds no event, so the count stays at the earlier three.
  on_global_shortcut(*app_, "<Super><Shift>x");
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(OverlayWindow, HotKeyHidesAFrontPanelAndBringsUpAnyOther) {
  // The hot key hides a focused panel and shows a hidden one with focus.
  start();
  show_panel(*shell_);
  ASSERT_TRUE(shell_->window("panel")->focused);
  shell_->press_shortcut("<Ctrl><Alt>z");
  EXPECT_FALSE(shell_->window("panel")->visible);
  shell_->press_shortcut("<Ctrl><Alt>z");
  EXPECT_TRUE(shell_->window("panel")->visible);
  EXPECT_TRUE(shell_->window("panel")->focused);
  // Visible behind another window: brought to the front, not hidden.
  ASSERT_TRUE(open_overlay(*app_));
  // Once the overlay has taken focus, the panel is visible but behind it.
  ASSERT_FALSE(shell_->window("panel")->focused);
  shell_->press_shortcut("<Ctrl><Alt>z");
  EXPECT_TRUE(shell_->window("panel")->visible);
  EXPECT_TRUE(shell_->window("panel")->focused);
}

TEST_F(OverlayWindow, ListeningMarksAndClosingWhileCapturing) {
  start();
  ASSERT_TRUE(open_overlay(*app_));
  // The tooltip names what is being listened to.
  EXPECT_EQ(
      invoke("overlay", "overlay_listening", {{"listening", true}, {"what", "Room 7"}}).value(),
      nullptr);
  auto tray = shell_->tray();
  EXPECT_EQ(tray->tooltip, "Harlowmere Local - subtitles: Room 7");
  // The tray icon must be the window icon with the listening dot painted on, compared pixel by
  // pixel.
  auto dotted = decode_png(tray->icon_png);
  ASSERT_TRUE(dotted);
  auto plain = decode_png(app_->window_icon_png);
  paint_listening_dot(*plain);
  EXPECT_EQ(dotted->rgba, plain->rgba);

  // Closing while capturing stops the capture. It also puts back the plain tooltip and the empty
  // icon, and releases the overlay's shortcuts.
  EXPECT_EQ(invoke("overlay", "overlay_close").value(), nullptr);
  EXPECT_FALSE(shell_->window("overlay"));
  EXPECT_THAT(engines_->recorded(), ::testing::Contains("stop overlay capture"));
  tray = shell_->tray();
  EXPECT_EQ(tray->tooltip, "Harlowmere Local");
  EXPECT_EQ(tray->icon_png, "");
  EXPECT_EQ(shell_->shortcuts(), std::vector<std::string>{"<Ctrl><Alt>z"});
}

TEST_F(OverlayWindow, ClickThroughAppliesToTheCallingWindow) {
  start();
  // The call fails while no window with the caller's label exists.
  EXPECT_FALSE(invoke("overlay", "set_click_through", {{"enabled", true}}))
      << "no overlay window yet";
  ASSERT_TRUE(open_overlay(*app_));
  EXPECT_EQ(invoke("overlay", "set_click_through", {{"enabled", true}}).value(), nullptr);
  EXPECT_TRUE(shell_->window("overlay")->click_through);
  EXPECT_EQ(invoke("overlay", "set_click_through", {{"enabled", false}}).value(), nullptr);
  EXPECT_FALSE(shell_->window("overlay")->click_through);
}

class Toast : public DesktopTest {};

TEST_F(Toast, LeavesAtSixSecondsAndGoesAfterItsAnimation) {
  start();
  auto leaving = [this] {
    int n = 0;
    for (const auto& event : events()) {
      if (event.event == "toast-leaving") {
        EXPECT_EQ(event.window, "toast");
        ++n;
      }
    }
    return n;
  };
  // Trace: the toast stays until kToastStays (6000), then sends toast-leaving and closes at 6350.
  // At 5999 the closer is still pausing until 6000 with no event. At 6000 the event comes and the
  // next pause ends at 6350. At 6350 no pause follows.
  ASSERT_TRUE(background_->await_pause_until(kToastStays));
  background_->advance_to(ms(5999));
  ASSERT_TRUE(background_->await_pause_until(kToastStays));
  EXPECT_EQ(leaving(), 0);

  background_->advance_to(ms(6000));
  ASSERT_TRUE(background_->await_pause_until(ms(6350)));
  EXPECT_EQ(leaving(), 1);
  background_->advance_to(ms(6349));
  ASSERT_TRUE(background_->await_pause_until(ms(6350)));
  EXPECT_TRUE(shell_->window("toast"));

  background_->advance_to(ms(6350));
  ASSERT_TRUE(background_->await_no_pause_until(ms(6350)));
  background_->stop();  // joins the closer after its close
  EXPECT_FALSE(shell_->window("toast"));
}

// On a busy machine the toast's page may load late or never: its stay is
// counted from the load, and a page that never loads still goes.
TEST_F(Toast, StaysSixSecondsFromItsPagesLoadAndGoesWhenItNeverLoads) {
  struct Case {
    std::optional<ms> loads_at;
    ms leaves_at;
  };
  // A page that loads at 9000 leaves 6 s later, at 15000. A page that never loads leaves
  // kToastStays after the kToastLoads deadline.
  for (const Case& c : {Case{ms(9000), ms(15000)}, Case{std::nullopt, kToastLoads + kToastStays}}) {
    // -1 marks the case where the page never loads.
    SCOPED_TRACE(c.loads_at ? c.loads_at->count() : -1);
    // With pages_load_ false, no page finishes loading unless the test calls finish_page_load.
    pages_load_ = false;
    start();
    auto leaving = [this] {
      int n = 0;
      for (const auto& event : events()) n += event.event == "toast-leaving";
      return n;
    };
    ASSERT_TRUE(background_->await_pause_until(kToastLoads));
    EXPECT_TRUE(shell_->window("toast")->visible);
    if (c.loads_at) {
      background_->advance_to(*c.loads_at);
      // At 9000 the closer is still waiting on its load deadline, and only the finished load moves
      // it on.
      ASSERT_TRUE(background_->await_pause_until(kToastLoads));
      shell_->finish_page_load("toast");
    } else {
      background_->advance_to(kToastLoads);
    }
    ASSERT_TRUE(background_->await_pause_until(c.leaves_at));
    background_->advance_to(c.leaves_at - ms(1));
    ASSERT_TRUE(background_->await_pause_until(c.leaves_at));
    EXPECT_EQ(leaving(), 0);
    background_->advance_to(c.leaves_at);
    ASSERT_TRUE(background_->await_pause_until(c.leaves_at + kToastLeaves));
    EXPECT_EQ(leaving(), 1);
    background_->advance_to(c.leaves_at + kToastLeaves);
    ASSERT_TRUE(background_->await_no_pause_until(c.leaves_at + kToastLeaves));
    background_->stop();
    EXPECT_FALSE(shell_->window("toast"));
    finish();
  }
}

// On a small screen a panel shown with the toast makes room for it (here
// below it, shorter), and a panel shown while the toast is up sends it away.
TEST_F(Toast, NeverCoversThePanel) {
  // One 1024 by 768 monitor at scale 1.
  monitors_ = {{0, 0, 1024, 768, 1}};
  start();  // the first run shows the panel
  auto panel = shell_->window("panel");
  ASSERT_TRUE(panel->visible);
  auto toast = shell_->window("toast");
  ASSERT_TRUE(toast);
  // Here the toast sits at (624, 30), and the panel shown with it starts at y 132, below the
  // toast.
  EXPECT_EQ(std::make_pair(toast->x, toast->y), std::make_pair(624, 30));
  EXPECT_EQ(std::make_tuple(panel->x, panel->y, panel->width, panel->height),
            std::make_tuple(0, 132, 800.0, 600.0));
  finish();

  start();
  ASSERT_FALSE(shell_->window("panel")->visible);
  toast = shell_->window("toast");
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::make_pair(toast->x, toast->y), std::make_pair(624, 30));
  // Showing the panel while the toast is up sends the toast away.
  shell_->press_shortcut("<Ctrl><Alt>z");
  EXPECT_TRUE(shell_->window("panel")->visible);
  EXPECT_FALSE(shell_->window("toast"));
}

// The panel made room for the toast only while the toast is up: once it has
// gone (on its own or clicked) the panel is back where it was, unless the
// user has moved it meanwhile, which stands.
TEST_F(Toast, APanelMovedForItReturnsOnceItHasGone) {
  // Three endings: the toast leaves on its own, it is clicked, or the user moves the panel before
  // it leaves.
  enum class Then { leaves, clicked, user_moves };
  for (Then then : {Then::leaves, Then::clicked, Then::user_moves}) {
    SCOPED_TRACE(static_cast<int>(then));
    monitors_ = {{0, 0, 1024, 768, 1}};
    start();  // the first run shows the panel
    auto frame = [this] {
      auto panel = shell_->window("panel");
      return std::make_tuple(panel->x, panel->y, panel->width, panel->height);
    };
    ASSERT_TRUE(shell_->window("toast"));
    ASSERT_EQ(frame(), std::make_tuple(0, 132, 800.0, 600.0));
    if (then == Then::clicked) {
      EXPECT_EQ(invoke("toast", "toast_open").value(), nullptr);
    } else {
      if (then == Then::user_moves) {
        // A move made while the toast is up is the one the panel keeps.
        ASSERT_TRUE(shell_->set_position("panel", 40, 150).ok());
      }
      ASSERT_TRUE(background_->await_pause_until(kToastStays));
      background_->advance_to(kToastStays);
      ASSERT_TRUE(background_->await_pause_until(kToastStays + kToastLeaves));
      background_->advance_to(kToastStays + kToastLeaves);
      ASSERT_TRUE(background_->await_no_pause_until(kToastStays + kToastLeaves));
      background_->stop();  // joins the closer after its close
    }
    EXPECT_FALSE(shell_->window("toast"));
    // Otherwise the panel returns to (0, 0) at the same size.
    EXPECT_EQ(frame(), then == Then::user_moves ? std::make_tuple(40, 150, 800.0, 600.0)
                                                : std::make_tuple(0, 0, 800.0, 600.0));
    finish();
    // Removing the data folder makes the next round a first run again, so the panel is shown with
    // the toast.
    std::filesystem::remove_all(data_folder());
  }
}

TEST_F(Toast, AClickShowsThePanelAndTheLateCloseDoesNothing) {
  start({{"HARLOWMERE_DATA_DIR", data_folder().string()}});
  (void)shell_->hide("panel");
  ASSERT_TRUE(background_->await_pause_until(kToastStays));
  background_->advance_to(ms(2000));
  // A click at 2000 closes the toast at once and shows the panel.
  EXPECT_EQ(invoke("toast", "toast_open").value(), nullptr);
  EXPECT_FALSE(shell_->window("toast"));
  EXPECT_TRUE(shell_->window("panel")->visible);

  // The closer's timeline still runs to 6350 afterwards. It leaves the panel visible and finds no
  // toast to close.
  background_->advance_to(ms(6000));
  ASSERT_TRUE(background_->await_pause_until(ms(6350)));
  background_->advance_to(ms(6350));
  ASSERT_TRUE(background_->await_no_pause_until(ms(6350)));
  background_->stop();
  EXPECT_TRUE(shell_->window("panel")->visible);
  EXPECT_FALSE(shell_->window("toast"));
}

}  // namespace
}  // namespace harlowmere::app::testing
