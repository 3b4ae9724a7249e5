/*
 * Serves the overlay's room list. overlay_rooms_body collects the relay's room listings through a
 * copied services handle, and overlay_room_summaries sorts them newest first and leaves out the
 * test room. relay_command_bodies hands out only that body.
 */
#include "main/relay_commands.h"

#include <algorithm>

#include "app/services.h"
#include "relay/relay.h"

namespace harlowmere::app {

using platform::IpcAnswer;
using platform::IpcCall;

nlohmann::json overlay_room_summaries(std::vector<core::RoomListing> rooms, uint16_t port) {
  // Ties on opened_at keep the relay's order, as stable_sort preserves it.
  std::stable_sort(rooms.begin(), rooms.end(),
                   [](const core::RoomListing& a, const core::RoomListing& b) {
                     return a.opened_at > b.opened_at;
                   });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& room : rooms) {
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

IpcAnswer overlay_rooms_body(const CommandContext& context, const IpcCall&) {
  // The handle copied out of the slot keeps these services alive while the
  // rooms are read, without holding the slot's lock across the relay's.
  std::shared_ptr<core::ServicesHandle> handle = context.backend->services.services.get();
  // With the services stopped the overlay gets an empty list, not a failure.
  if (!handle) return nlohmann::json::array();
  const core::ServicesState& state = handle->state();
  std::vector<core::RoomListing> rooms;
  // The callback copies each listing as the relay reports it; sorting happens afterwards, so the
  // relay's order matters only for ties.
  state.relay->next_room_summary([&](const core::RoomListing& room) { rooms.push_back(room); });
  return overlay_room_summaries(std::move(rooms), state.config->port);
}

}  // namespace

std::map<std::string, CommandBody> relay_command_bodies() {
  return {{"overlay_rooms", overlay_rooms_body}};
}

}  // namespace harlowmere::app
