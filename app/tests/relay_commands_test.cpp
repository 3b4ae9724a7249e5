/*
 * Tests two things. overlay_room_summaries turns room listings into JSON summaries, newest first,
 * and drops the test room. The "overlay_rooms" command body answers from whatever services are
 * running. The command is checked in three states: services not started, only the test room open,
 * and two presenters admitted, one local and one not.
 */
#include "commands/relay_commands.h"

#include <gtest/gtest.h>

#include "app/services.h"
#include "net/runtime.h"
#include "relay/relay.h"
#include "temp_folder.h"

namespace harlowmere::app {
namespace {

using nlohmann::json;

// Each listing's opened_at is an offset in milliseconds from a default MonoTime, so the tests
// order rooms by opened_ms alone. State is fixed at "stopped", and pin and title stay at their
// defaults.
core::RoomListing listing(std::string room, int opened_ms, bool presenter, bool local) {
  core::RoomListing l;
  l.opened_at = base::MonoTime{} + std::chrono::milliseconds(opened_ms);
  l.room = std::move(room);
  l.state = "stopped";
  l.presenter = presenter;
  l.local = local;
  return l;
}

std::vector<std::string> ids_of(const json& summaries) {
  std::vector<std::string> ids;
  // Each summary's "room" field converts straight to a string, so the expectations compare plain
  // id lists.
  for (const auto& s : summaries) ids.push_back(s["room"]);
  return ids;
}

TEST(OverlayRoomSummaries, NewestFirstWithoutTheTestRoom) {
  std::vector<core::RoomListing> rooms = {
      listing("old-room-1", 100, true, true),
      listing(std::string(core::kTestRoomId), 900, false, false),
      listing("new-room-1", 500, true, false),
      listing("same-time-a", 300, false, false),
      listing("same-time-b", 300, true, true),
  };
  // Trace: the test room is dropped even though it is the newest (900). Then 500, 300, 300 and 100
  // follow. The two rooms at 300 keep their input order, a before b.
  json out = overlay_room_summaries(rooms, 8787);
  EXPECT_EQ(ids_of(out),
            (std::vector<std::string>{"new-room-1", "same-time-a", "same-time-b", "old-room-1"}));
  // The dump lists keys alphabetically. Pin and title come out as empty strings, and port is the
  // value passed in, not one kept in the listing.
  EXPECT_EQ(out[0].dump(),
            R"({"local":false,"pin":"","port":8787,"presenter":true,"room":"new-room-1",)"
            R"("state":"stopped","title":""})");
  EXPECT_EQ(out[2]["local"], true);

  // A list holding only the test room yields an empty array, not null.
  EXPECT_EQ(overlay_room_summaries({listing(std::string(core::kTestRoomId), 1, false, false)}, 1),
            json::array());
}

// A presenter that only has to exist: the command reads the rooms, never
// their sockets.
class SilentSender final : public core::Sender {
 public:
  void send(core::OutgoingMessage) override {}
};

TEST(OverlayRoomsCommand, AnswersFromTheRunningServicesOnly) {
  testing::TempFolder data;
  auto env = base::Environment::from_map(
      {{"HARLOWMERE_DATA_DIR", data.path().string()}, {"HARLOWMERE_PORT", "0"}});
  AppHandle app;
  app.backend = make_backend(data.path(), env);
  // at() throws if the command is not registered, which fails the test at once.
  const CommandBody body = relay_command_bodies().at("overlay_rooms");
  // The answer callback does nothing, because the body's return value is read directly.
  platform::IpcCall call("overlay_rooms", json::object(), "overlay", [](platform::IpcAnswer) {});
  // On an error the lambda fails the expectation with the error text and yields a null JSON value.
  auto rooms = [&] {
    auto answer = body(app, call);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer.value() : json();
  };
  // Before start_services there is no services handle, and the command still succeeds with no
  // rooms.
  EXPECT_EQ(rooms(), json::array()) << "services down";

  core::Runtime runtime{2, 1};
  core::ServicesOptions options;
  options.runtime = &runtime;
  options.env = &env;
  core::start_services(app.backend->services, options);
  auto handle = app.backend->services.services.get();
  // When the start failed, services_error carries the reason shown in the assertion.
  ASSERT_TRUE(handle) << app.backend->services.services_error.get();
  core::Relay& relay = *handle->state().relay;

  ASSERT_TRUE(relay.open_test_room().ok());
  EXPECT_EQ(rooms(), json::array()) << "only the test room";

  auto sender = std::make_shared<SilentSender>();
  const std::string key = "0123456789abcdef";
  // A false return from admit_presenter is taken as a successful admission.
  ASSERT_FALSE(relay.admit_presenter("room-from-here", key, "", 1, sender, {}, true));
  ASSERT_FALSE(relay.admit_presenter("room-from-there", key, "42", 2, sender, {}, false));
  json out = rooms();
  // room-from-there, admitted second, is listed first.
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"room-from-there", "room-from-here"}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["local"], false);
  EXPECT_EQ(out[0]["pin"], "42");
  EXPECT_EQ(out[1]["local"], true);
  // The local room carries the port from the running server's config, not a fixed number.
  EXPECT_EQ(out[1]["port"], handle->state().config->port);

  // Shutdown is asked first, then the handle gets up to five seconds to finish.
  handle->shutdown();
  EXPECT_TRUE(handle->wait(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace harlowmere::app
