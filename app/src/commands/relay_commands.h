#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "relay/room.h"

namespace harlowmere::app {

inline constexpr std::string_view kServicesNotRunning = "The services are not running.";

// The overlay's room list: one summary per room (room, pin, title, state,
// presenter, local, port), newest first, rooms opened at the same instant in
// the relay's order, the setup test room left out.
nlohmann::json overlay_room_summaries(std::vector<core::RoomListing> rooms, uint16_t port);

// The bodies of phone_test, phone_viewers, set_lan and overlay_rooms, by
// command name.
std::map<std::string, CommandBody> relay_command_bodies();

}  // namespace harlowmere::app
