/*
 * Answers the relay IPC commands from the app's windows: opening a phone test room, counting its
 * remote viewers, switching LAN access with a services restart, and listing rooms for the overlay.
 * Each body reads the shared services slot. phone_test and phone_viewers run inside the slot's
 * lock, while overlay_rooms copies the handle out and reads the relay without that lock.
 * relay_command_bodies hands out the four bodies by command name.
 */
#include "commands/relay_commands.h"

#include <algorithm>

#include "app/services.h"
#include "policy/request_guard.h"
#include "relay/relay.h"
#include "startup/shell_app.h"

namespace harlowmere::app {

using platform::IpcAnswer;
using platform::IpcCall;

// The listings are taken by value so this sorts its own copy; stable_sort keeps the relay's order
// among equal opened_at values, e.g. rooms opened at 5, 9, 9 come out 9, 9, 5 with the two 9s in
// their input order.
nlohmann::json overlay_room_summaries(std::vector<core::RoomListing> rooms, uint16_t port) {
  std::stable_sort(rooms.begin(), rooms.end(),
                   [](const core::RoomListing& a, const core::RoomListing& b) {
                     return a.opened_at > b.opened_at;
                   });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& room : rooms) {
    // The test room is dropped after sorting, so it never reaches the overlay, even when it is the
    // newest room.
    if (room.room == core::kTestRoomId) continue;
    out.push_back({{"room", room.room},
                   {"pin", room.pin},
                   {"title", room.title},
                   {"state", room.state},
                   {"presenter", room.presenter},
                   {"local", room.local},
                   {"port", port}});
  }
  return out;
}

namespace {

using ServicesPtr = std::shared_ptr<core::ServicesHandle>;

// The services slot stays locked while the relay is used (services first,
// relay second), so a restart cannot swap the relay out half-way.
IpcAnswer phone_test_body(const AppHandle& app, const IpcCall&) {
  return app.backend->services.services.with([](const ServicesPtr& handle) -> IpcAnswer {
    // With the services stopped the command fails with the fixed sentence instead of returning an
    // empty answer.
    if (!handle) return IpcAnswer::failure(std::string(kServicesNotRunning));
    core::Relay& relay = *handle->state().relay;
    // The test room must be open before anything is published to it; a refusal becomes the
    // command's failure text.
    if (auto opened = relay.open_test_room(); !opened) return IpcAnswer::failure(opened.error());
    // The meta message goes first so the room has a title and a live state before the sample
    // bubble arrives.
    relay.publish_to_test_room({{"t", "meta"}, {"title", "Harlowmere test"}, {"state", "live"}});
    relay.publish_to_test_room(
        {{"t", "bubble"},
         {"id", "t1"},
         {"speaker", "1"},
         {"name", "Harlowmere"},
         {"color", 1},
         {"text", "If you can read this on your phone, following along works."},
         {"time", "now"}});
    const core::ServicesConfig& config = *handle->state().config;
    // A local-only host skips the LAN address lookup and uses an empty LanAddress, so the lambda
    // below then supplies an empty ip.
    const bool local_only = core::is_local_host(config.host);
    const core::LanAddress lan = local_only ? core::LanAddress{} : core::find_lan_address();
    return nlohmann::json{{"room", core::kTestRoomId},
                          {"urls", core::follow_urls(config.port, core::kTestRoomId, local_only,
                                                     [&] { return lan.ip; })},
                          {"lan", !local_only},
                          // The page names such an address for what it is: phones reach it only
                          // on that same link.
                          {"directLink", lan.direct}};
  });
}

IpcAnswer phone_viewers_body(const AppHandle& app, const IpcCall&) {
  return app.backend->services.services.with([](const ServicesPtr& handle) -> IpcAnswer {
    // No services means no viewers, so the answer is 0 rather than a failure.
    if (!handle) return nlohmann::json(0);
    return nlohmann::json(handle->state().relay->test_room_remote_viewers());
  });
}

IpcAnswer set_lan_body(const AppHandle& app, const IpcCall& call) {
  // at() throws when the call has no "on" argument, and get<bool> throws when it is not a boolean.
  const bool on = call.args().at("on").get<bool>();
  Backend& backend = *app.backend;
  // The LAN choice is stored before the restart so that start_services reads the new value;
  // without a runtime it is only recorded.
  backend.services.lan.set(on);
  if (app.runtime) {
    core::start_services(backend.services, services_options(backend, *app.runtime, *app.env));
  }
  // The result is read from the services error slot after the restart attempt; an empty string
  // counts as success.
  const std::string error = backend.services.services_error.get();
  if (error.empty()) return nlohmann::json{{"ok", true}, {"error", nullptr}};
  return nlohmann::json{{"ok", false}, {"error", error}};
}

IpcAnswer overlay_rooms_body(const AppHandle& app, const IpcCall&) {
  // The handle copied out of the slot keeps these services alive while the
  // rooms are read, without holding the slot's lock across the relay's.
  std::shared_ptr<core::ServicesHandle> handle = app.backend->services.services.get();
  if (!handle) return nlohmann::json::array();
  const core::ServicesState& state = handle->state();
  std::vector<core::RoomListing> rooms;
  state.relay->next_room_summary([&](const core::RoomListing& room) { rooms.push_back(room); });
  return overlay_room_summaries(std::move(rooms), state.config->port);
}

}  // namespace

// Each call builds a new map; the bodies are plain functions, so the entries carry no state.
std::map<std::string, CommandBody> relay_command_bodies() {
  return {
      {"phone_test", phone_test_body},
      {"phone_viewers", phone_viewers_body},
      {"set_lan", set_lan_body},
      {"overlay_rooms", overlay_rooms_body},
  };
}

}  // namespace harlowmere::app
